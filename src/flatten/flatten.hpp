#pragma once
// Path flattening: the optional row filter between the row collector and its
// sink. It replaces circular arcs (G2/G3 with I/J/K or CR, TURN, helical
// companion axes) and ASPLINE/BSPLINE/CSPLINE runs by straight segments that
// stay within a tolerance, marks intermediate points with "flattened" = 1.0,
// and passes every block it cannot flatten through unchanged with a warning.
// Flattening never fails a run; only a bad tolerance is refused up front.
//
// The flattener's state and its per-row dispatch are in flatten.cpp, arcs in
// arcs.cpp, spline runs in splines.cpp; the curve mathematics they use is in
// curves.hpp and the small quantities they guard against in tolerances.hpp.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "language/errors.hpp"
#include "output/output.hpp"

namespace kelvane::flatten {

using output::CellMap;
using output::Row;


enum class SplineKind : std::uint8_t { Akima, BSpline, NaturalCubic };

// The interpolation type of the current block, from its "gg01_motion" text.
struct LinearMotion {
  friend bool operator==(const LinearMotion&, const LinearMotion&) = default;
};
struct ArcMotion {
  bool clockwise = false;  // G2
  friend bool operator==(const ArcMotion&, const ArcMotion&) = default;
};
struct SplineMotion {
  SplineKind kind = SplineKind::Akima;
  friend bool operator==(const SplineMotion&, const SplineMotion&) = default;
};
struct OtherMotion {
  friend bool operator==(const OtherMotion&, const OtherMotion&) = default;
};
using MotionKind = std::variant<LinearMotion, ArcMotion, SplineMotion, OtherMotion>;

// "G0"/"G1" linear, "G2"/"G3" arcs, "ASPLINE"/"BSPLINE"/"CSPLINE" splines,
// anything else (CIP, CT, POLY, G33, ...) other. Exact, case-sensitive.
MotionKind motion_kind_of(std::string_view motion_text);

// The working plane: its two axes and their centre-offset words.
struct PlaneAxes {
  std::string_view first_axis;
  std::string_view second_axis;
  std::string_view first_offset;
  std::string_view second_offset;
};
// "G18": Z X K I; "G19": Y Z J K; anything else: X Y I J.
PlaneAxes plane_axes_of(std::string_view plane_text);

// A row queued in an open spline run: a control point (the row programs at
// least one flattened axis) or a row that passes at its place.
struct SplinePoint {
  Row row;
};
struct SplinePassthrough {
  Row row;
};
using SplineItem = std::variant<SplinePoint, SplinePassthrough>;

struct Flattener {
  // The axes flattening moves (configured names upper-cased, without the
  // one-letter D, F, N, S and T), interned, in configured order.
  std::vector<std::string_view> axes;
  // The last known position of each axis, one entry per `axes` entry.
  std::vector<std::optional<double>> positions;
  std::vector<SplineItem> pending;
  // `positions` as they were when the open spline run began.
  std::vector<std::optional<double>> spline_start;
  std::vector<std::string> warned_motions;
  PlaneAxes plane = plane_axes_of("G17");
  double tolerance = 0.0;
  unsigned spline_degree = 3;
  MotionKind motion = LinearMotion{};

  // A flattener for these configured axis names; ParseError "flatten
  // tolerance must be a positive number, got {}" unless the tolerance is
  // finite and greater than 0.
  static errors::Result<Flattener> create(std::span<const std::string> axis_identifiers,
                                          double tolerance);

  // Records a known axis position (the name is upper-cased; names that are
  // not flattened axes are ignored).
  void seed_position(std::string_view name, double value);

  // Consumes one finished row and appends the rows replacing it to `out`: the
  // row itself, the segments of an arc, or nothing while a spline run is open
  // (a run that closes because the motion changed is appended first).
  void push(Row&& row, std::vector<Row>& out);

  // Closes the open spline run, if any, and appends its rows to `out`.
  void flush_spline(std::vector<Row>& out);

  // Whether a spline run is open.
  bool has_pending() const noexcept { return !pending.empty(); }

  // Warns "cannot flatten block (<reason>); emitting it unchanged", takes the
  // row's axis positions and appends it unchanged.
  void pass_through_with_warning(Row&& row, std::string_view reason, std::vector<Row>& out);

 private:
  // Replaces an arc block by its segments (arcs.cpp).
  void flatten_arc(Row&& row, bool clockwise, std::vector<Row>& out);
  // Queues a block of spline motion in the open run, opening one if needed
  // (splines.cpp).
  void queue_spline_row(Row&& row);
  void update_positions(const CellMap& cells);
  std::optional<std::size_t> axis_index(std::string_view name) const;
};

// Copies the non-geometry cells of `source` into `target` (the first row
// emitted for a block): skips the excluded names and I, J, K, CR, PW, SD, PL,
// TURN; the motion becomes "G1" (added when absent).
void merge_aux_cells(const CellMap& source, CellMap& target,
                     std::span<const std::string_view> excluded);

// Wraps a flattener as the row collector's filter stage:
//   rows.flattener = flatten::into_row_filter(std::move(flattener));
output::RowFilter into_row_filter(Flattener flattener);

}  // namespace kelvane::flatten
