// The curve helpers of the spline runs: slopes, the distance to a chord and
// adaptive splitting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "flatten/curves.hpp"

namespace fl = kelvane::flatten;

TEST(FlattenCurves, SlopesReproduceLinesAndParabolas) {
  const std::vector<double> t{0, 1, 3, 4, 7};
  std::vector<double> line, para;
  for (double v : t) {
    line.push_back(2 * v + 1);
    para.push_back(v * v);
  }
  for (double s : fl::akima_slopes(t, line)) EXPECT_NEAR(s, 2.0, 1e-12);
  for (double s : fl::natural_cubic_slopes(t, line)) EXPECT_NEAR(s, 2.0, 1e-12);
  // Akima is exact on a parabola at interior points with equal spacing
  const std::vector<double> te{0, 1, 2, 3, 4}, pe{0, 1, 4, 9, 16};
  auto ak = fl::akima_slopes(te, pe);
  EXPECT_NEAR(ak[2], 4.0, 1e-12);
  // two points: the chord slope for both
  const std::vector<double> t2{0, 2}, y2{1, 5};
  EXPECT_EQ(fl::akima_slopes(t2, y2), (std::vector<double>{2, 2}));
  EXPECT_EQ(fl::natural_cubic_slopes(t2, y2), (std::vector<double>{2, 2}));
}

TEST(FlattenCurves, DeviationIsDistanceToTheSegment) {
  const std::vector<double> a{0, 0, 0}, b{10, 0, 0};
  const std::vector<std::size_t> xy{0, 1}, none{};
  EXPECT_DOUBLE_EQ(fl::deviation(std::vector<double>{5, 3, 9}, a, b, xy), 3.0);
  EXPECT_DOUBLE_EQ(fl::deviation(std::vector<double>{-4, 3, 0}, a, b, xy), 5.0);
  EXPECT_DOUBLE_EQ(fl::deviation(std::vector<double>{14, 3, 0}, a, b, xy), 5.0);
  EXPECT_DOUBLE_EQ(fl::deviation(std::vector<double>{3, 4, 0}, a, a, xy), 5.0);
  EXPECT_EQ(fl::deviation(std::vector<double>{5, 3, 9}, a, b, none), 0.0);
}

TEST(FlattenCurves, AdaptiveFlattenStopsAtDepthLimit) {
  // a curve that never fits its chords is split 20 levels deep: each
  // midpoint rises 10 above both ends of its interval
  std::size_t emitted = 0;
  const fl::CurveEval wild = [](double t) {
    int digits = 0;
    while (digits < 60 && std::ldexp(t, digits) != std::floor(std::ldexp(t, digits))) ++digits;
    return std::vector<double>{t, 10.0 * digits};
  };
  const std::vector<std::size_t> dims{0, 1};
  fl::adaptive_flatten(wild, {0, 0}, {1, 0}, dims, 0, 1, 0.1, 0,
                       [&](double, const std::vector<double>&) { ++emitted; });
  EXPECT_EQ(emitted, std::size_t{1} << 20);

  // a non-finite curve is not split at all
  emitted = 0;
  const fl::CurveEval broken = [](double t) { return std::vector<double>{t, std::nan("")}; };
  fl::adaptive_flatten(broken, {0, 0}, {1, 0}, dims, 0, 1, 0.1, 0,
                       [&](double, const std::vector<double>&) { ++emitted; });
  EXPECT_EQ(emitted, 1u);
}
