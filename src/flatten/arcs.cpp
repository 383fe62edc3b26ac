// Arcs: a G2/G3 block, with its centre from I/J/K or CR, becomes chords of
// the arc in the working plane, short enough to stay within the tolerance;
// the other axes the block moves follow linearly (a helix's infeed).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <numbers>
#include <span>
#include <string>
#include <utility>

#include "base/limits.hpp"
#include "base/text.hpp"
#include "flatten/flatten.hpp"
#include "flatten/flatten_internal.hpp"
#include "flatten/tolerances.hpp"

namespace kelvane::flatten {

using detail::float_cell;
using detail::names;
using limits::kMaxArcSegments;
using text::warning_prefix;
using text::write_warning_line;

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// ceil(|q|) as an unsigned count; NaN gives 0, anything too large saturates.
std::uint64_t saturating_ceil(double q) {
  if (std::isnan(q) || q <= 0.0) return 0;
  const double c = std::ceil(q);
  if (c >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(c);
}

// The start and end of an arc on the working plane's first and second axis.
struct ArcEnds {
  double s1;
  double s2;
  double e1;
  double e2;
};

struct Centre {
  double c1;
  double c2;
};

// Why an arc cannot be flattened, as the warning words it.
using Refusal = std::unexpected<std::string>;

// Whether the block says anything about the arc: a centre offset, a radius
// or an axis. A block under modal G2/G3 that only changes, say, the feed
// draws no arc and passes silently.
bool programs_arc(const CellMap& cells, const PlaneAxes& pl,
                  std::span<const std::string_view> axes) {
  if (float_cell(cells, pl.first_offset) || float_cell(cells, pl.second_offset) ||
      float_cell(cells, names().cr))
    return true;
  for (std::string_view axis : axes)
    if (float_cell(cells, axis)) return true;
  return false;
}

// The centre of a CR arc: on the chord's perpendicular bisector, on the side
// that the direction and the sign of CR choose (a positive CR the short way
// round, a negative one the long way).
std::expected<Centre, std::string> centre_from_radius(double r, const ArcEnds& p, bool cw) {
  if (!std::isfinite(r))
    return Refusal("CR radius " + errors::float_text(r) + " is not a finite number");
  const double dx = p.e1 - p.s1;
  const double dy = p.e2 - p.s2;
  const double chord = std::sqrt(dx * dx + dy * dy);
  if (chord < tolerances::kCoincidentLength)
    return Refusal("CR arc with coincident start and end point");
  if (std::abs(r) < chord / 2.0 - tolerances::kRadiusShortfall)
    return Refusal("CR radius is smaller than half the chord");
  // a radius a hair short of half the chord puts the centre on the chord
  const double d = r * r - (chord / 2.0) * (chord / 2.0);
  double h = d > 0.0 ? std::sqrt(d) : 0.0;
  if ((r < 0.0) != cw) h = -h;
  return Centre{(p.s1 + p.e1) / 2.0 - (dy / chord) * h, (p.s2 + p.e2) / 2.0 + (dx / chord) * h};
}

// The centre from the plane's centre offsets, taken from the start (a missing
// one is 0), or else from CR; or why there is none.
std::expected<Centre, std::string> arc_centre(const CellMap& cells, const PlaneAxes& pl,
                                              const ArcEnds& p, bool cw) {
  const double* o1 = float_cell(cells, pl.first_offset);
  const double* o2 = float_cell(cells, pl.second_offset);
  if (o2) return Centre{p.s1 + (o1 ? *o1 : 0.0), p.s2 + *o2};
  if (o1) return Centre{p.s1 + *o1, p.s2};
  if (const double* cr = float_cell(cells, names().cr)) return centre_from_radius(*cr, p, cw);
  return Refusal("arc block without I/J/K centre offsets or CR radius");
}

// The signed angle swept from the start angle `a0` to the end, positive
// counter-clockwise; TURN adds whole turns.
double arc_sweep(double a0, const ArcEnds& p, const Centre& c, bool cw, const double* turn) {
  const double a1 = std::atan2(p.e2 - c.c2, p.e1 - c.c1);
  double ccw = std::fmod(a1 - a0, kTwoPi);
  if (ccw < 0.0) ccw += kTwoPi;
  // an end back on the start closes a full circle rather than sweeping nothing
  const bool closed = std::abs(p.e1 - p.s1) < tolerances::kClosedArcGap &&
                      std::abs(p.e2 - p.s2) < tolerances::kClosedArcGap;
  if (closed && ccw < tolerances::kNoSweepAngle) ccw = kTwoPi;
  double sweep = ccw;
  if (cw)
    sweep = (closed && ccw - kTwoPi > -tolerances::kNoSweepAngle) ? -kTwoPi : ccw - kTwoPi;
  if (turn) {
    // a fraction rounds; a count that is not positive adds no turn
    const double t = *turn > 0.0 ? std::round(*turn) : 0.0;
    sweep += (cw ? -kTwoPi : kTwoPi) * t;
  }
  return sweep;
}

// How many chords keep an arc of this sweep and (largest) radius within the
// tolerance: at most kMaxArcSegments, with a warning naming `line` beyond.
std::uint64_t arc_segment_count(double sweep, double radius, double tolerance, std::size_t line) {
  // A chord over the angle phi strays r·(1 - cos(phi/2)) from the arc.
  // The count never falls as the tolerance shrinks: once 1 - tolerance/r
  // rounds to 1 the angle per segment is 0 and the count is beyond any
  // bound, so it is clamped like any other large one.
  const double q = std::clamp(1.0 - tolerance / radius, -1.0, 1.0);
  const double phi = 2.0 * std::acos(q);
  if (sweep == 0.0) return 1;
  std::uint64_t count = phi > 0.0 ? saturating_ceil(std::abs(sweep) / phi)
                                  : std::numeric_limits<std::uint64_t>::max();
  if (count == 0) count = 1;
  if (count > kMaxArcSegments) {
    const std::string needed = count == std::numeric_limits<std::uint64_t>::max()
                                   ? "more than " + std::to_string(count - 1)
                                   : std::to_string(count);
    write_warning_line(warning_prefix(line) + "arc needs " + needed +
                       " segments to meet the tolerance; clamped to " +
                       std::to_string(kMaxArcSegments) +
                       " (deviation will exceed the requested tolerance)");
    count = kMaxArcSegments;
  }
  return count;
}

// An axis moving along with the arc, linearly from its start to its end.
struct Companion {
  std::string_view name;
  double start;
  double end;
};

// The axes besides the plane's two (at `i1`, `i2` in the flattener's axes)
// that the block moves. One whose start is unknown is held at its end, with
// a warning, rather than jumping from nowhere.
std::vector<Companion> companions_of(const Flattener& f, const CellMap& cells, std::size_t i1,
                                     std::size_t i2, std::size_t line) {
  std::vector<Companion> companions;
  for (std::size_t i = 0; i < f.axes.size(); ++i) {
    if (i == i1 || i == i2) continue;
    const double* end = float_cell(cells, f.axes[i]);
    if (!end) continue;
    double start = *end;
    if (f.positions[i]) {
      start = *f.positions[i];
    } else {
      write_warning_line(warning_prefix(line) + "start position of axis " +
                         std::string(f.axes[i]) + " is unknown; it is held at " +
                         errors::float_text(*end) + " over the flattened arc");
    }
    companions.push_back({f.axes[i], start, *end});
  }
  return companions;
}

// An arc ready to be cut into chords. Its radius goes linearly from `r0` at
// the start to `r1` at the end, so that an end off the start's circle is met
// without a jump.
struct ArcPath {
  PlaneAxes plane;
  ArcEnds ends;
  Centre centre;
  double r0;
  double r1;
  double a0;
  double sweep;
};

// Appends one row for each of `segments` equal steps of the sweep: points on
// the arc marked as flattened, then the programmed end itself, unmarked, so
// the block still ends exactly where it was told to.
void append_segments(const ArcPath& arc, std::span<const Companion> companions,
                     std::size_t segments, std::size_t line, std::vector<Row>& out) {
  const PlaneAxes& pl = arc.plane;
  const std::size_t first_out = out.size();
  out.resize(first_out + segments);
  for (std::size_t s = 1; s <= segments; ++s) {
    Row& r = out[first_out + s - 1];
    r.line = line;
    const double t = static_cast<double>(s) / static_cast<double>(segments);
    if (s < segments) {
      const double alpha = arc.a0 + arc.sweep * t;
      const double rho = arc.r0 + (arc.r1 - arc.r0) * t;
      r.cells.insert(pl.first_axis, arc.centre.c1 + rho * std::cos(alpha));
      r.cells.insert(pl.second_axis, arc.centre.c2 + rho * std::sin(alpha));
      r.cells.insert(names().flattened, 1.0);
      for (const Companion& c : companions) r.cells.insert(c.name, c.start + (c.end - c.start) * t);
    } else {
      r.cells.insert(pl.first_axis, arc.ends.e1);
      r.cells.insert(pl.second_axis, arc.ends.e2);
      for (const Companion& c : companions) r.cells.insert(c.name, c.end);
    }
  }
}

}  // namespace

void Flattener::flatten_arc(Row&& row, bool cw, std::vector<Row>& out) {
  const CellMap& cells = row.cells;
  const PlaneAxes pl = plane;
  if (!programs_arc(cells, pl, axes)) {
    out.push_back(std::move(row));
    return;
  }

  const auto i1 = axis_index(pl.first_axis);
  const auto i2 = axis_index(pl.second_axis);
  if (!i1 || !i2 || !positions[*i1] || !positions[*i2])
    return pass_through_with_warning(std::move(row), "arc start position is unknown", out);
  ArcEnds ends{*positions[*i1], *positions[*i2], 0.0, 0.0};
  // an end axis the block leaves out stays where it is
  const double* e1p = float_cell(cells, pl.first_axis);
  const double* e2p = float_cell(cells, pl.second_axis);
  ends.e1 = e1p ? *e1p : ends.s1;
  ends.e2 = e2p ? *e2p : ends.s2;

  const std::expected<Centre, std::string> centre = arc_centre(cells, pl, ends, cw);
  if (!centre) return pass_through_with_warning(std::move(row), centre.error(), out);
  const Centre c = *centre;
  // an infinite or NaN coordinate leaves no arc to draw
  for (double v : {ends.s1, ends.s2, ends.e1, ends.e2, c.c1, c.c2}) {
    if (!std::isfinite(v))
      return pass_through_with_warning(std::move(row), "arc end point or centre is not finite",
                                       out);
  }
  const double r0 = std::hypot(ends.s1 - c.c1, ends.s2 - c.c2);
  const double r1 = std::hypot(ends.e1 - c.c1, ends.e2 - c.c2);
  if (r0 < tolerances::kMinArcRadius || r1 < tolerances::kMinArcRadius)
    return pass_through_with_warning(std::move(row), "arc with zero radius", out);

  const double a0 = std::atan2(ends.s2 - c.c2, ends.s1 - c.c1);
  const ArcPath arc{pl, ends, c, r0, r1, a0,
                    arc_sweep(a0, ends, c, cw, float_cell(cells, names().turn))};
  const std::uint64_t count = arc_segment_count(arc.sweep, std::max(r0, r1), tolerance, row.line);
  const std::vector<Companion> companions = companions_of(*this, cells, *i1, *i2, row.line);

  const std::size_t first_out = out.size();
  append_segments(arc, companions, static_cast<std::size_t>(count), row.line, out);
  // the block's other cells and its variables go with its first row
  std::vector<std::string_view> excluded{pl.first_axis, pl.second_axis};
  for (const Companion& comp : companions) excluded.push_back(comp.name);
  Row& head = out[first_out];
  merge_aux_cells(cells, head.cells, excluded);
  head.variables = std::move(row.variables);
  update_positions(cells);
}

}  // namespace kelvane::flatten
