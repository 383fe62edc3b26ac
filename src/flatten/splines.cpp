// Spline runs: consecutive ASPLINE, BSPLINE or CSPLINE blocks are queued
// until the motion changes or the program ends, since each point's curve
// depends on the points after it; the closed run then becomes chords that
// stay within the tolerance, each given to the block it belongs to.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "flatten/curves.hpp"
#include "flatten/flatten.hpp"
#include "flatten/flatten_internal.hpp"
#include "flatten/tolerances.hpp"

namespace kelvane::flatten {

using detail::float_cell;
using detail::names;
using types::Value;

namespace {

using Point = std::vector<double>;

// SD as a degree: truncated toward zero; negative and NaN give 0, huge values
// saturate; at least 1, as degree 0 would make steps instead of a curve.
unsigned degree_of(double sd) {
  const double t = std::trunc(sd);
  unsigned d = 0;
  if (t > 0.0)
    d = t >= 4294967295.0 ? std::numeric_limits<unsigned>::max() : static_cast<unsigned>(t);
  return std::max(d, 1u);
}

// Only a row that programs an axis is a control point; any other row of the
// run passes unchanged at its place.
bool programs_any_axis(const CellMap& cells, std::span<const std::string_view> axes) {
  for (std::string_view a : axes)
    if (float_cell(cells, a)) return true;
  return false;
}

// The row of a control point, or null for a row that only passes.
Row* point_row(SplineItem& item) {
  auto* p = std::get_if<SplinePoint>(&item);
  return p ? &p->row : nullptr;
}
const Row* point_row(const SplineItem& item) {
  const auto* p = std::get_if<SplinePoint>(&item);
  return p ? &p->row : nullptr;
}

// A closed run on its way to rows.
struct SplineRun {
  SplineKind kind = SplineKind::Akima;
  std::vector<SplineItem> items;
  // The axes the run programs, as indices into the flattener's axes, in order
  // of first appearance; a point's k-th coordinate is on spline_axes[k].
  std::vector<std::size_t> spline_axes;
  // The curve's points: where the run starts, then one for each point row.
  std::vector<Point> points;
  std::vector<double> weights;
  // The item each point came from; items.size() for the start.
  std::vector<std::size_t> owner;
  // The coordinates chord lengths and deviations are measured on.
  std::vector<std::size_t> dims;
  // The chord ends each item is given, one list an item.
  std::vector<std::vector<Point>> samples;

  std::size_t line_of_point(std::size_t i) const { return point_row(items[owner[i]])->line; }
};

// The axes the run's point rows program, in order of first appearance.
std::vector<std::size_t> programmed_axes(const std::vector<SplineItem>& items,
                                         std::span<const std::string_view> axes) {
  std::vector<std::size_t> spline_axes;
  std::vector<char> seen(axes.size(), 0);
  for (const SplineItem& item : items) {
    const Row* r = point_row(item);
    if (!r) continue;
    for (std::size_t a = 0; a < axes.size(); ++a)
      if (!seen[a] && float_cell(r->cells, axes[a])) {
        seen[a] = 1;
        spline_axes.push_back(a);
      }
  }
  return spline_axes;
}

// Where the curve starts: each axis where it stood when the run began or, if
// that is unknown, at its first programmed value, so that the curve does not
// come in from 0.
Point start_point(const SplineRun& run, std::span<const std::string_view> axes,
                  std::span<const std::optional<double>> start) {
  Point running(run.spline_axes.size(), 0.0);
  for (std::size_t k = 0; k < run.spline_axes.size(); ++k) {
    const std::size_t a = run.spline_axes[k];
    if (start[a]) {
      running[k] = *start[a];
      continue;
    }
    for (const SplineItem& item : run.items) {
      const Row* r = point_row(item);
      if (!r) continue;
      if (const double* v = float_cell(r->cells, axes[a])) {
        running[k] = *v;
        break;
      }
    }
  }
  return running;
}

// The control points after the start: each point row moves the axes it names
// and keeps the others where they were. A PW weight counts for BSPLINE only.
void add_control_points(SplineRun& run, std::span<const std::string_view> axes, Point running) {
  run.points.push_back(running);
  run.weights.push_back(1.0);
  run.owner.push_back(run.items.size());
  for (std::size_t idx = 0; idx < run.items.size(); ++idx) {
    const Row* r = point_row(run.items[idx]);
    if (!r) continue;
    for (std::size_t k = 0; k < run.spline_axes.size(); ++k)
      if (const double* v = float_cell(r->cells, axes[run.spline_axes[k]])) running[k] = *v;
    run.points.push_back(running);
    double w = 1.0;
    if (const double* pw = float_cell(r->cells, names().pw))
      w = *pw > tolerances::kMinPointWeight ? *pw : tolerances::kMinPointWeight;
    run.weights.push_back(w);
    run.owner.push_back(idx);
  }
}

// The geometric axes X, Y and Z measure the curve when the run programs any of
// them (the others follow along); a run of other axes only is measured on
// all of its own.
std::vector<std::size_t> measured_dims(const SplineRun& run,
                                       std::span<const std::string_view> axes) {
  std::vector<std::size_t> dims;
  for (std::size_t k = 0; k < run.spline_axes.size(); ++k) {
    std::string_view name = axes[run.spline_axes[k]];
    if (name == "X" || name == "Y" || name == "Z") dims.push_back(k);
  }
  if (dims.empty())
    for (std::size_t k = 0; k < run.spline_axes.size(); ++k) dims.push_back(k);
  return dims;
}

// The closed run with its control points, ready to be sampled.
SplineRun open_run(SplineKind kind, std::vector<SplineItem> items,
                   std::span<const std::string_view> axes,
                   std::span<const std::optional<double>> start) {
  SplineRun run;
  run.kind = kind;
  run.items = std::move(items);
  run.spline_axes = programmed_axes(run.items, axes);
  add_control_points(run, axes, start_point(run, axes, start));
  run.dims = measured_dims(run, axes);
  run.samples.resize(run.items.size());
  return run;
}

// ---------------------------------------------------------------------------
// BSPLINE: the points are control points, which the curve only approaches

// The Greville abscissa of control point i: the parameter where that point
// weighs most, which ties a stretch of the curve to the block of that point.
double greville(const BSpline& curve, std::size_t i) {
  const unsigned p = curve.degree;
  double sum = 0.0;
  for (unsigned j = 1; j <= p; ++j) sum += curve.knots[i + j];
  return sum / p;
}

// The chord ends of every span, in order, with their parameters. A span's
// warning names the block its end belongs to.
std::vector<std::pair<double, Point>> bspline_chords(const SplineRun& run, const BSpline& curve,
                                                     double tolerance) {
  const std::size_t count = run.points.size();
  const CurveEval eval = [&curve](double t) { return curve.eval(t); };
  std::vector<std::pair<double, Point>> params;
  Point q0 = curve.eval(0.0);
  std::size_t span_owner = 1;  // the point the end of the span goes to
  for (unsigned u = 1; u <= curve.spans; ++u) {
    Point q1 = curve.eval(static_cast<double>(u));
    while (span_owner < count - 1 && static_cast<double>(u) > greville(curve, span_owner))
      ++span_owner;
    flatten_interval(eval, q0, q1, run.dims, u - 1.0, static_cast<double>(u), tolerance,
                     run.line_of_point(span_owner),
                     [&](double t, const Point& pt) { params.emplace_back(t, pt); });
    q0 = std::move(q1);
  }
  return params;
}

// Gives each block of a BSPLINE run its share of the curve's chord ends.
void sample_bspline(SplineRun& run, unsigned spline_degree, double tolerance) {
  const std::size_t count = run.points.size();
  // a degree beyond what the points carry is lowered to the most they can
  const unsigned p = static_cast<unsigned>(std::clamp<std::size_t>(spline_degree, 1, count - 1));
  const BSpline curve = BSpline::create(run.points, run.weights, p);
  // each chord end goes to the first point (not before the previous one)
  // whose Greville abscissa is at least its parameter
  std::size_t index = 1;
  for (auto& [t, pt] : bspline_chords(run, curve, tolerance)) {
    while (index < count - 1 && t > greville(curve, index)) ++index;
    run.samples[run.owner[index]].push_back(std::move(pt));
  }
}

// ---------------------------------------------------------------------------
// ASPLINE and CSPLINE: curves through the points, parameterised by chord length

// The chord length from the start to each point, measured on the run's dims.
std::vector<double> chord_parameters(const SplineRun& run) {
  const std::size_t count = run.points.size();
  std::vector<double> tau(count, 0.0);
  for (std::size_t i = 1; i < count; ++i) {
    double sum = 0.0;
    for (std::size_t k : run.dims) {
      const double d = run.points[i][k] - run.points[i - 1][k];
      sum += d * d;
    }
    tau[i] = tau[i - 1] + std::sqrt(sum);
  }
  return tau;
}

// A piecewise cubic Hermite curve through the kept points, with the slopes of
// the run's spline kind.
struct HermiteCurve {
  const std::vector<Point>& points;
  std::vector<double> kt;           // the parameters of the kept points, increasing
  std::vector<std::size_t> kept;    // the indices of the kept points in `points`
  std::vector<std::vector<double>> slopes;  // for each coordinate, at each kept point

  Point at(double t) const {
    auto it = std::lower_bound(kt.begin() + 1, kt.end(), t);
    const std::size_t seg =
        it == kt.end() ? kt.size() - 2 : static_cast<std::size_t>(it - kt.begin()) - 1;
    const double len = kt[seg + 1] - kt[seg];
    const double s = std::clamp((t - kt[seg]) / len, 0.0, 1.0);
    const double s2 = s * s;
    const double s3 = s2 * s;
    const double h00 = 2 * s3 - 3 * s2 + 1;
    const double h10 = s3 - 2 * s2 + s;
    const double h01 = 3 * s2 - 2 * s3;
    const double h11 = s3 - s2;
    const Point& p0 = points[kept[seg]];
    const Point& p1 = points[kept[seg + 1]];
    Point r(slopes.size());
    for (std::size_t k = 0; k < slopes.size(); ++k)
      r[k] = h00 * p0[k] + h10 * len * slopes[k][seg] + h01 * p1[k] +
             h11 * len * slopes[k][seg + 1];
    return r;
  }
};

// Points on top of the previous one are left out of the fit: they would give
// an interval of no length to divide by.
void keep_distinct_points(std::span<const double> tau, HermiteCurve& curve) {
  curve.kt = {tau[0]};
  curve.kept = {0};
  for (std::size_t i = 1; i < tau.size(); ++i)
    if (tau[i] > curve.kt.back() + tolerances::kCoincidentLength) {
      curve.kt.push_back(tau[i]);
      curve.kept.push_back(i);
    }
}

// Each point's block is given the chords of the interval that ends on it; a
// point on top of the previous one is given itself.
void sample_intervals(SplineRun& run, std::span<const double> tau, const CurveEval& eval,
                      double tolerance) {
  for (std::size_t i = 1; i < run.points.size(); ++i) {
    std::vector<Point>& into = run.samples[run.owner[i]];
    if (tau[i] - tau[i - 1] <= tolerances::kCoincidentLength) {
      into.push_back(run.points[i]);
      continue;
    }
    flatten_interval(eval, run.points[i - 1], run.points[i], run.dims, tau[i - 1], tau[i],
                     tolerance, run.line_of_point(i),
                     [&](double, const Point& pt) { into.push_back(pt); });
  }
}

// A run of no length, or whose points all coincide, is given no samples: its
// blocks keep their programmed points.
void sample_interpolating(SplineRun& run, double tolerance) {
  const std::vector<double> tau = chord_parameters(run);
  if (!(tau.back() > 0.0)) return;
  HermiteCurve curve{run.points, {}, {}, {}};
  keep_distinct_points(tau, curve);
  if (curve.kept.size() < 2) return;
  const std::size_t dim_count = run.spline_axes.size();
  curve.slopes.resize(dim_count);
  std::vector<double> values(curve.kept.size());
  for (std::size_t k = 0; k < dim_count; ++k) {
    for (std::size_t i = 0; i < curve.kept.size(); ++i) values[i] = run.points[curve.kept[i]][k];
    curve.slopes[k] = run.kind == SplineKind::Akima ? akima_slopes(curve.kt, values)
                                                    : natural_cubic_slopes(curve.kt, values);
  }
  const CurveEval eval = [&curve](double t) { return curve.at(t); };
  sample_intervals(run, tau, eval, tolerance);
}

// ---------------------------------------------------------------------------
// Rows

// A point block given no chords: for an interpolating spline the programmed
// values of the axes it names; for BSPLINE, whose curve need not pass its
// control points, no axis at all, only its place in the order of rows.
Row unsampled_point_row(const SplineRun& run, std::size_t idx,
                        std::span<const std::string_view> axes) {
  const Row& src = *point_row(run.items[idx]);
  Row r;
  r.line = src.line;
  if (run.kind == SplineKind::BSpline) return r;
  std::size_t point_index = 0;
  for (std::size_t i = 1; i < run.points.size(); ++i)
    if (run.owner[i] == idx) point_index = i;
  for (std::size_t k = 0; k < run.spline_axes.size(); ++k)
    if (float_cell(src.cells, axes[run.spline_axes[k]]))
      r.cells.insert(axes[run.spline_axes[k]], run.points[point_index][k]);
  return r;
}

// One row for each chord end given to the block at `idx`. All but the
// block's last are marked flattened; so is that last one under BSPLINE,
// except at the run's end, as only there does the curve meet its point.
void append_sample_rows(const SplineRun& run, std::size_t idx, bool last_point,
                        std::span<const std::string_view> axes, std::vector<Row>& out) {
  const std::size_t line = point_row(run.items[idx])->line;
  const std::vector<Point>& mine = run.samples[idx];
  for (std::size_t s = 0; s < mine.size(); ++s) {
    Row r;
    r.line = line;
    for (std::size_t k = 0; k < run.spline_axes.size(); ++k)
      r.cells.insert(axes[run.spline_axes[k]], mine[s][k]);
    const bool last_sample = s + 1 == mine.size();
    const bool exact = run.kind == SplineKind::BSpline ? (last_sample && last_point) : last_sample;
    if (!exact) r.cells.insert(names().flattened, 1.0);
    out.push_back(std::move(r));
  }
}

// The rows of the run, in the order of its blocks; a row that only passed
// keeps its place among them.
void append_run_rows(SplineRun& run, std::span<const std::string_view> axes,
                     std::vector<Row>& out) {
  std::size_t last_point_item = run.items.size();
  for (std::size_t idx = 0; idx < run.items.size(); ++idx)
    if (point_row(run.items[idx])) last_point_item = idx;

  std::vector<std::string_view> excluded;
  excluded.reserve(run.spline_axes.size());
  for (std::size_t a : run.spline_axes) excluded.push_back(axes[a]);

  // every item gives at least one row: reserve for all of them at once
  std::size_t emitted = 0;
  for (const std::vector<Point>& mine : run.samples)
    emitted += std::max<std::size_t>(mine.size(), 1);
  out.reserve(out.size() + emitted);

  bool first_point = true;
  for (std::size_t idx = 0; idx < run.items.size(); ++idx) {
    Row* src = point_row(run.items[idx]);
    if (!src) {
      out.push_back(std::move(std::get<SplinePassthrough>(run.items[idx]).row));
      continue;
    }
    const std::size_t first_out = out.size();
    if (!run.samples[idx].empty())
      append_sample_rows(run, idx, idx == last_point_item, axes, out);
    else
      out.push_back(unsampled_point_row(run, idx, axes));
    // the block's other cells and its variables go with its first row; only
    // the run's first row names the motion, now G1: the later rows continue
    // it, as their blocks continued the spline
    Row& head = out[first_out];
    merge_aux_cells(src->cells, head.cells, excluded);
    head.variables = std::move(src->variables);
    if (first_point)
      head.cells.insert(names().motion, Value{std::string("G1")});
    else
      head.cells.remove(names().motion);
    first_point = false;
  }
}

}  // namespace

void Flattener::queue_spline_row(Row&& row) {
  if (pending.empty()) {
    // a new run starts where the tool stands, with the default degree
    spline_start = positions;
    spline_degree = 3;
  }
  if (const double* sd = float_cell(row.cells, names().sd)) spline_degree = degree_of(*sd);
  const bool programs_axis = programs_any_axis(row.cells, axes);
  update_positions(row.cells);
  if (programs_axis)
    pending.emplace_back(SplinePoint{std::move(row)});
  else
    pending.emplace_back(SplinePassthrough{std::move(row)});
}

void Flattener::flush_spline(std::vector<Row>& out) {
  if (pending.empty()) return;
  std::vector<SplineItem> items = std::move(pending);
  pending.clear();
  std::vector<std::optional<double>> start = std::move(spline_start);
  spline_start.clear();
  start.resize(axes.size());

  const SplineMotion* sm = std::get_if<SplineMotion>(&motion);
  if (!sm) {
    // a run is only open under spline motion; keep the rows if that ever breaks
    for (SplineItem& item : items)
      std::visit([&](auto& it) { out.push_back(std::move(it.row)); }, item);
    return;
  }
  SplineRun run = open_run(sm->kind, std::move(items), axes, start);
  // a run without a control point has only its start, and no curve to draw
  if (run.points.size() >= 2) {
    if (run.kind == SplineKind::BSpline)
      sample_bspline(run, spline_degree, tolerance);
    else
      sample_interpolating(run, tolerance);
  }
  append_run_rows(run, axes, out);
}

}  // namespace kelvane::flatten
