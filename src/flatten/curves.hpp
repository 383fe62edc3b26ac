#pragma once
// The curve mathematics of the spline runs, apart from rows and columns: the
// distance of a point from a chord, the slopes of Akima and natural cubic
// splines, the rational B-spline, and the splitting of a curve interval into
// chords that stay within a tolerance. Exposed for tests.
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace kelvane::flatten {

// Distance from `x` to the segment a-b, measured on the coordinates in `dims`
// (0 without dims).
double deviation(std::span<const double> x, std::span<const double> a, std::span<const double> b,
                 std::span<const std::size_t> dims);

// Slopes at the points of one coordinate: Akima, and natural cubic spline.
// `t` (increasing) and `y` have the same length of at least 2.
std::vector<double> akima_slopes(std::span<const double> t, std::span<const double> y);
std::vector<double> natural_cubic_slopes(std::span<const double> t, std::span<const double> y);

// A curve point at a parameter.
using CurveEval = std::function<std::vector<double>(double)>;

// Splits [t0, t1] (with curve points a and b at its ends) until the curve's
// midpoint and quarter points lie within `tolerance` of each chord, at most
// 20 levels deep; emits the interval ends after t0 in increasing order.
void adaptive_flatten(const CurveEval& eval, const std::vector<double>& a,
                      const std::vector<double>& b, std::span<const std::size_t> dims, double t0,
                      double t1, double tolerance, unsigned depth,
                      const std::function<void(double, const std::vector<double>&)>& emit);

// The samples of one spline interval: those of adaptive_flatten when there
// are at most limits::kMaxSplineSegments of them; otherwise that many equal
// parameter steps, with a warning naming `line`. The last sample is (t1, b).
void flatten_interval(const CurveEval& eval, const std::vector<double>& a,
                      const std::vector<double>& b, std::span<const std::size_t> dims, double t0,
                      double t1, double tolerance, std::size_t line,
                      const std::function<void(double, const std::vector<double>&)>& emit);

// Rational B-spline with clamped uniform integer knots over N points.
struct BSpline {
  std::vector<double> knots;
  std::vector<std::vector<double>> control_points;  // coordinates times weight, then the weight
  unsigned degree = 1;
  unsigned spans = 1;
  unsigned coordinates = 0;

  // `degree` must be between 1 and points.size() - 1.
  static BSpline create(const std::vector<std::vector<double>>& points,
                        std::span<const double> weights, unsigned degree);
  std::vector<double> eval(double t) const;
};

}  // namespace kelvane::flatten
