/*
 * Computes the numeric pieces that the spline flattening uses: a point's distance from a chord,
 * the slopes at each point for Akima and natural cubic interpolation, the evaluation of a rational
 * B-spline, and the halving of a parameter interval into chords. split_adaptively does the halving
 * for both adaptive_flatten, which has no sample limit, and flatten_interval, which holds samples
 * back against limits::kMaxSplineSegments and falls back to equal steps with a warning. Every
 * point a CurveEval returns is indexed by the entries of `dims`, so it must have at least that
 * many coordinates.
 */
#include "flatten/curves.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "base/containers.hpp"
#include "base/limits.hpp"
#include "base/text.hpp"
#include "flatten/tolerances.hpp"

namespace kelvane::flatten {

using limits::kMaxSplineSegments;
using text::warning_prefix;
using text::write_warning_line;

// ---------------------------------------------------------------------------
// Distance to a chord

double deviation(std::span<const double> x, std::span<const double> a, std::span<const double> b,
                 std::span<const std::size_t> dims) {
  // x is projected onto the line a-b and the parameter s is clamped to [0, 1], so the distance is
  // to the nearest point of the segment. For a=(0,0), b=(2,0), x=(3,1): xd=6, dd=4, s=1.5 clamps
  // to 1, the nearest point is (2,0) and the result is sqrt(2). When a and b coincide, dd is 0, s
  // stays 0 and the distance is to a.
  double dd = 0.0;
  double xd = 0.0;
  for (std::size_t k : dims) {
    const double d = b[k] - a[k];
    dd += d * d;
    xd += (x[k] - a[k]) * d;
  }
  double s = 0.0;
  if (dd > 0.0) s = std::clamp(xd / dd, 0.0, 1.0);
  double sum = 0.0;
  for (std::size_t k : dims) {
    const double e = x[k] - (a[k] + s * (b[k] - a[k]));
    sum += e * e;
  }
  return std::sqrt(sum);
}

// ---------------------------------------------------------------------------
// Slopes of the interpolating splines

std::vector<double> akima_slopes(std::span<const double> t, std::span<const double> y) {
  const std::size_t n = t.size();
  // With no point or one point the slopes are all 0; two points give the straight line's slope at
  // both ends.
  if (n < 2) return std::vector<double>(n, 0.0);
  if (n == 2) {
    const double m = (y[1] - y[0]) / (t[1] - t[0]);
    return {m, m};
  }
  // m[i + 2] is the slope of segment i, for i = -2 .. n
  std::vector<double> m(n + 3);
  // The n-1 segment slopes fill m[2..n]; the two slopes on each side are extrapolated linearly.
  // For n=3, m[2] and m[3] are measured, m[1] = 2·m[2] - m[3], and m[0] = 2·m[1] - m[2].
  for (std::size_t i = 0; i + 1 < n; ++i) m[i + 2] = (y[i + 1] - y[i]) / (t[i + 1] - t[i]);
  m[1] = 2.0 * m[2] - m[3];
  m[0] = 2.0 * m[1] - m[2];
  m[n + 1] = 2.0 * m[n] - m[n - 1];
  m[n + 2] = 2.0 * m[n + 1] - m[n];
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double mm2 = m[i];      // m[i-2]
    const double mm1 = m[i + 1];  // m[i-1]
    const double m0 = m[i + 2];   // m[i]
    const double mp1 = m[i + 3];  // m[i+1]
    // Each point's slope weights its two neighbouring segment slopes by how much the slopes change
    // on the far side. On straight-line data every m is equal, so w1 and w2 are 0 and the average
    // of the two slopes is used, giving back the line's slope.
    const double w1 = std::abs(mm1 - mm2);
    const double w2 = std::abs(mp1 - m0);
    out[i] = (w1 + w2 > tolerances::kFlatSlopeChange) ? (w1 * m0 + mm1 * w2) / (w1 + w2)
                                                      : (mm1 + m0) / 2.0;
  }
  return out;
}

std::vector<double> natural_cubic_slopes(std::span<const double> t, std::span<const double> y) {
  const std::size_t n = t.size();
  if (n < 2) return std::vector<double>(n, 0.0);
  if (n == 2) {
    const double m = (y[1] - y[0]) / (t[1] - t[0]);
    return {m, m};
  }
  // The unknowns M are the second derivatives at the points. The first and last rows keep diag 1
  // with rhs and off-diagonals 0, which fixes M[0] = M[n-1] = 0 for the natural end conditions.
  std::vector<double> h(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) h[i] = t[i + 1] - t[i];
  // tridiagonal system sub[i]·M[i-1] + diag[i]·M[i] + sup[i]·M[i+1] = rhs[i]
  std::vector<double> sub(n, 0.0), diag(n, 1.0), sup(n, 0.0), rhs(n, 0.0);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    sub[i] = h[i - 1];
    diag[i] = 2.0 * (h[i - 1] + h[i]);
    sup[i] = h[i];
    rhs[i] = 6.0 * ((y[i + 1] - y[i]) / h[i] - (y[i] - y[i - 1]) / h[i - 1]);
  }
  // Forward elimination of the tridiagonal system. sub[n-1] is 0, so the last row stays M[n-1] =
  // 0.
  for (std::size_t i = 1; i < n; ++i) {
    const double w = sub[i] / diag[i - 1];
    diag[i] -= w * sup[i - 1];
    rhs[i] -= w * rhs[i - 1];
  }
  std::vector<double> M(n);
  M[n - 1] = rhs[n - 1] / diag[n - 1];
  // Back substitution runs from n-2 down to 0, so each M[i] uses the M[i+1] already solved.
  for (std::size_t i = n - 1; i-- > 0;) M[i] = (rhs[i] - sup[i] * M[i + 1]) / diag[i];
  std::vector<double> out(n);
  // Each slope is the derivative of segment i's cubic at its left end. The last point has no
  // segment to its right, so it takes the derivative of segment n-2 at its right end.
  for (std::size_t i = 0; i + 1 < n; ++i)
    out[i] = (y[i + 1] - y[i]) / h[i] - h[i] * (2.0 * M[i] + M[i + 1]) / 6.0;
  out[n - 1] = (y[n - 1] - y[n - 2]) / h[n - 2] + h[n - 2] * (M[n - 2] + 2.0 * M[n - 1]) / 6.0;
  return out;
}

// ---------------------------------------------------------------------------
// Splitting an interval into chords

namespace {

// How deep adaptive splitting goes: at most 2^20 chords for one interval, so
// that a curve which never fits its chords still comes to an end.
constexpr unsigned kMaxDepth = 20;

// adaptive_flatten that stops, returning false, instead of emitting more
// than `room` points; `room` is decreased by every point emitted.
bool split_adaptively(const CurveEval& eval, const std::vector<double>& a,
                      const std::vector<double>& b, std::span<const std::size_t> dims, double t0,
                      double t1, double tolerance, unsigned depth, std::uint64_t& room,
                      const std::function<void(double, const std::vector<double>&)>& emit) {
  // When no room is left, nothing is emitted and false unwinds the whole recursion. Only an
  // interval's end t1 is emitted, never t0.
  auto take_chord = [&] {
    if (room == 0) return false;
    --room;
    emit(t1, b);
    return true;
  };
  const double tm = (t0 + t1) / 2.0;
  std::vector<double> pm = eval(tm);
  if (depth >= kMaxDepth) return take_chord();
  // A curve through a non-finite coordinate cannot be approached by splitting:
  // take the chord rather than splitting 20 levels deep for nothing.
  auto finite = [&](const std::vector<double>& p) {
    for (std::size_t k : dims)
      if (!std::isfinite(p[k])) return false;
    return true;
  };
  if (!finite(a) || !finite(b) || !finite(pm)) return take_chord();
  // a NaN deviation fails the test
  bool ok = deviation(pm, a, b, dims) <= tolerance;
  if (ok) ok = deviation(eval(t0 + 0.25 * (t1 - t0)), a, b, dims) <= tolerance;
  if (ok) ok = deviation(eval(t0 + 0.75 * (t1 - t0)), a, b, dims) <= tolerance;
  if (ok) return take_chord();
  // The left half is split before the right, so the emitted parameters increase. The && skips the
  // right half once the left one has run out of room.
  return split_adaptively(eval, a, pm, dims, t0, tm, tolerance, depth + 1, room, emit) &&
         split_adaptively(eval, pm, b, dims, tm, t1, tolerance, depth + 1, room, emit);
}

}  // namespace

void adaptive_flatten(const CurveEval& eval, const std::vector<double>& a,
                      const std::vector<double>& b, std::span<const std::size_t> dims, double t0,
                      double t1, double tolerance, unsigned depth,
                      const std::function<void(double, const std::vector<double>&)>& emit) {
  // The room is effectively unbounded and the result is ignored. A caller that passes a depth
  // above 0 gets that many fewer levels before kMaxDepth.
  std::uint64_t room = UINT64_MAX;
  split_adaptively(eval, a, b, dims, t0, t1, tolerance, depth, room, emit);
}

void flatten_interval(const CurveEval& eval, const std::vector<double>& a,
                      const std::vector<double>& b, std::span<const std::size_t> dims, double t0,
                      double t1, double tolerance, std::size_t line,
                      const std::function<void(double, const std::vector<double>&)>& emit) {
  // the adaptive samples are held back until it is known that they fit
  std::vector<std::pair<double, std::vector<double>>> adaptive;
  std::uint64_t room = kMaxSplineSegments;
  const auto hold = [&](double t, const std::vector<double>& p) { adaptive.emplace_back(t, p); };
  // Samples are buffered, so on success emit sees the adaptive samples and on failure only the
  // fallback samples, never a mixture.
  if (split_adaptively(eval, a, b, dims, t0, t1, tolerance, 0, room, hold)) {
    for (const auto& [t, p] : adaptive) emit(t, p);
    return;
  }
  base::let_go(adaptive);
  write_warning_line(warning_prefix(line) + "spline interval needs more than " +
                     std::to_string(kMaxSplineSegments) +
                     " segments to meet the tolerance; clamped to " +
                     std::to_string(kMaxSplineSegments) +
                     " (deviation will exceed the requested tolerance)");
  // equal parameter steps, the last one ending exactly on the interval's end
  const double steps = static_cast<double>(kMaxSplineSegments);
  // Steps i = 1 .. limit-1 plus the final (t1, b) give exactly kMaxSplineSegments samples. With a
  // limit of 4 they would be at quarter, half, three-quarter and t1.
  for (std::uint64_t i = 1; i < kMaxSplineSegments; ++i) {
    const double t = t0 + (t1 - t0) * (static_cast<double>(i) / steps);
    emit(t, eval(t));
  }
  emit(t1, b);
}

// ---------------------------------------------------------------------------
// Rational B-spline

BSpline BSpline::create(const std::vector<std::vector<double>>& points,
                        std::span<const double> weights, unsigned degree) {
  // Clamped knots are degree+1 zeros, the interior integers 1 .. spans-1, then degree+1 copies of
  // spans, with spans = count - degree: count + degree + 1 knots in all. Four points of degree 2
  // give spans 2 and knots 0,0,0,1,2,2,2. Control points are stored homogeneous, each coordinate
  // times its weight with the weight last.
  BSpline s;
  const std::size_t count = points.size();
  s.degree = degree;
  s.spans = static_cast<unsigned>(count - degree);
  s.coordinates = count ? static_cast<unsigned>(points.front().size()) : 0;
  s.knots.reserve(count + degree + 1);
  for (unsigned i = 0; i <= degree; ++i) s.knots.push_back(0.0);
  for (unsigned i = 1; i < s.spans; ++i) s.knots.push_back(static_cast<double>(i));
  for (unsigned i = 0; i <= degree; ++i) s.knots.push_back(static_cast<double>(s.spans));
  s.control_points.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<double> c(s.coordinates + 1);
    for (unsigned k = 0; k < s.coordinates; ++k) c[k] = points[i][k] * weights[i];
    c[s.coordinates] = weights[i];
    s.control_points.push_back(std::move(c));
  }
  return s;
}

std::vector<double> BSpline::eval(double t) const {
  const unsigned p = degree;
  // t is clamped to [0, spans]. The knot span index is degree + floor(t), except that t == spans
  // uses the last control point's index, the last non-empty span. In the example above, t=1.5
  // gives k=3 and uses control points 1..3.
  t = std::clamp(t, 0.0, static_cast<double>(spans));
  const std::size_t k = t < static_cast<double>(spans)
                            ? p + static_cast<std::size_t>(t)
                            : control_points.size() - 1;
  std::vector<std::vector<double>> d(control_points.begin() + static_cast<std::ptrdiff_t>(k - p),
                                     control_points.begin() + static_cast<std::ptrdiff_t>(k + 1));
  // De Boor's recursion on the homogeneous points works in place. j descends so that d[j-1] still
  // holds the previous level when d[j] is updated, and an empty knot span contributes alpha 0.
  for (unsigned r = 1; r <= p; ++r) {
    for (unsigned j = p; j >= r; --j) {
      const std::size_t i = k - p + j;
      const double den = knots[i + p - r + 1] - knots[i];
      const double alpha = std::abs(den) < tolerances::kEmptyKnotSpan ? 0.0 : (t - knots[i]) / den;
      for (unsigned c = 0; c <= coordinates; ++c)
        d[j][c] = (1.0 - alpha) * d[j - 1][c] + alpha * d[j][c];
    }
  }
  std::vector<double> out(coordinates);
  // Dividing by the blended weight turns the homogeneous result back into coordinates.
  const double w = d[p][coordinates];
  for (unsigned c = 0; c < coordinates; ++c) out[c] = d[p][c] / w;
  return out;
}

}  // namespace kelvane::flatten
