// The flattener's state and its per-row dispatch: it follows the motion and
// the plane, keeps the axis positions, and hands each row to the arc or the
// spline code (arcs.cpp, splines.cpp) or lets it through.
#include "flatten/flatten.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "base/text.hpp"
#include "flatten/flatten_internal.hpp"

namespace kelvane::flatten {

using detail::Names;
using detail::names;
using detail::text_cell;
using output::intern_column;
using output::same_column;
using text::to_upper;
using text::warning_prefix;
using text::write_warning_line;
using types::Value;

// The names are built on the first call. Flattener::create also calls names(), so they already
// exist before any row arrives.
const Names& detail::names() {
  static const Names n;
  return n;
}

namespace {

// Merges the lambdas given to push's std::visit into a single visitor.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Uses same_column rather than ==, so a name matches however it is spelled in the list.
bool contains_name(std::span<const std::string_view> list, std::string_view name) {
  for (std::string_view n : list)
    if (same_column(n, name)) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Classification

MotionKind motion_kind_of(std::string_view m) {
  // Matches the exact motion text. G2 is clockwise, and any unlisted text is OtherMotion, which
  // push lets through with a single warning for each distinct text.
  if (m == "G0" || m == "G1") return LinearMotion{};
  if (m == "G2") return ArcMotion{true};
  if (m == "G3") return ArcMotion{false};
  if (m == "ASPLINE") return SplineMotion{SplineKind::Akima};
  if (m == "BSPLINE") return SplineMotion{SplineKind::BSpline};
  if (m == "CSPLINE") return SplineMotion{SplineKind::NaturalCubic};
  return OtherMotion{};
}

// Any text other than G18 or G19, G17 included, gives the X/Y plane with I/J. The order within
// each plane is first axis, second axis, then their centre offsets.
PlaneAxes plane_axes_of(std::string_view p) {
  const Names& n = names();
  if (p == "G18") return {n.z, n.x, n.k, n.i};
  if (p == "G19") return {n.y, n.z, n.j, n.k};
  return {n.x, n.y, n.i, n.j};
}

// ---------------------------------------------------------------------------
// Construction and positions

errors::Result<Flattener> Flattener::create(std::span<const std::string> axis_identifiers,
                                            double tolerance) {
  // Rejects zero, negative, infinite and NaN tolerances.
  if (!std::isfinite(tolerance) || !(tolerance > 0.0)) {
    return errors::fail(errors::ParseError{"flatten tolerance must be a positive number, got " +
                                           errors::float_text(tolerance)});
  }
  Flattener f;
  f.tolerance = tolerance;
  for (const std::string& id : axis_identifiers) {
    std::string up = to_upper(id);
    // The letters D, F, N, S and T are never taken as axes.
    if (up == "D" || up == "F" || up == "N" || up == "S" || up == "T") continue;
    std::string_view name = intern_column(up);
    // an axis configured twice (in any letter case) is one axis here
    if (std::find(f.axes.begin(), f.axes.end(), name) != f.axes.end()) continue;
    f.axes.push_back(name);
  }
  // Every axis position starts unknown, until seed_position or a row's cells set it.
  f.positions.assign(f.axes.size(), std::nullopt);
  (void)names();
  return f;
}

std::optional<std::size_t> Flattener::axis_index(std::string_view name) const {
  for (std::size_t i = 0; i < axes.size(); ++i)
    if (same_column(axes[i], name)) return i;
  return std::nullopt;
}

void Flattener::seed_position(std::string_view name, double value) {
  // The name is upper-cased before the lookup; a name that is not one of the axes is ignored.
  if (auto i = axis_index(to_upper(name))) positions[*i] = value;
}

void Flattener::update_positions(const CellMap& cells) {
  // Only number cells move an axis, and each cell updates the first axis it matches.
  for (const output::Cell& c : cells) {
    const double* v = std::get_if<double>(&c.value);
    if (!v) continue;
    for (std::size_t i = 0; i < axes.size(); ++i) {
      if (same_column(axes[i], c.name)) {
        positions[i] = *v;
        break;
      }
    }
  }
}

void Flattener::pass_through_with_warning(Row&& row, std::string_view reason,
                                          std::vector<Row>& out) {
  std::string msg = warning_prefix(row.line);
  msg += "cannot flatten block (";
  msg += reason;
  msg += "); emitting it unchanged";
  write_warning_line(std::move(msg));
  // Positions still follow a block that passes unchanged, so the next arc starts from where that
  // block ended.
  update_positions(row.cells);
  out.push_back(std::move(row));
}

// ---------------------------------------------------------------------------
// Dispatch

void Flattener::push(Row&& row, std::vector<Row>& out) {
  const Names& n = names();
  // A row that changes the motion word while spline rows are queued flushes them first; a row
  // repeating the same motion keeps the queue growing. A row without a motion cell keeps the modal
  // motion, and the plane is updated before dispatch so that an arc in the same block uses the new
  // plane.
  const std::string* motion_text = text_cell(row.cells, n.motion);
  if (motion_text) {
    MotionKind next = motion_kind_of(*motion_text);
    if (!pending.empty() && next != motion) flush_spline(out);
    motion = next;
  }
  if (const std::string* plane_text = text_cell(row.cells, n.plane))
    plane = plane_axes_of(*plane_text);

  std::visit(
      Overloaded{
          [&](const LinearMotion&) {
            update_positions(row.cells);
            out.push_back(std::move(row));
          },
          [&](const OtherMotion&) {
            // Each distinct unflattened motion text is warned about only once, at the first block
            // that names it.
            if (motion_text && std::find(warned_motions.begin(), warned_motions.end(),
                                         *motion_text) == warned_motions.end()) {
              write_warning_line(warning_prefix(row.line) + *motion_text +
                                 " interpolation is not flattened; its blocks pass through "
                                 "unchanged");
              warned_motions.push_back(*motion_text);
            }
            update_positions(row.cells);
            out.push_back(std::move(row));
          },
          [&](const SplineMotion&) { queue_spline_row(std::move(row)); },
          [&](const ArcMotion& arc) { flatten_arc(std::move(row), arc.clockwise, out); },
      },
      motion);
}

// ---------------------------------------------------------------------------
// Rows replacing a block, and the filter stage

void merge_aux_cells(const CellMap& source, CellMap& target,
                     std::span<const std::string_view> excluded) {
  // Centre, radius and spline addresses are dropped from the replacement row. Its motion becomes
  // G1, inserted even when the source had none, because the rows that replace the block are
  // straight chords.
  static constexpr std::string_view kAddresses[] = {"I", "J", "K", "CR", "PW", "SD", "PL", "TURN"};
  const Names& n = names();
  for (const output::Cell& c : source) {
    if (contains_name(excluded, c.name) || contains_name(kAddresses, c.name)) continue;
    if (same_column(c.name, n.motion))
      target.insert(n.motion, Value{std::string("G1")});
    else
      target.insert(c.name, c.value);
  }
  if (!target.contains(n.motion)) target.insert(n.motion, Value{std::string("G1")});
}

output::RowFilter into_row_filter(Flattener flattener) {
  // The three callbacks share one Flattener through the shared_ptr, so pushing, the pending check
  // and flushing all see the same queue and positions.
  auto f = std::make_shared<Flattener>(std::move(flattener));
  return output::RowFilter{
      [f](Row&& row, std::vector<Row>& out) { f->push(std::move(row), out); },
      [f] { return f->has_pending(); },
      [f](std::vector<Row>& out) { f->flush_spline(out); },
  };
}

}  // namespace kelvane::flatten
