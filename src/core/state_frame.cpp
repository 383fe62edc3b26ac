// The programmable frame and the geometry axes under it: translation and
// rotation, machine and frame-local positions, and the frame changes that
// keep machine positions.
#include "core/state.hpp"

#include <algorithm>
#include <cmath>

#include "output/output.hpp"
#include "core/state_internal.hpp"

namespace kelvane::state {

using text::write_warning_line;

using errors::Status;
using types::Value;

// Converts axis positions between the frame-local values that blocks set and machine coordinates.
// The rule is machine = rotation · local + translation, and local_of_machine undoes it. X, Y and Z
// pass through the rotation matrix while rotation_active is set; every other axis only takes its
// own translation. A frame change is bracketed: begin_frame_change records machine positions under
// the old frame, the caller installs the new one (set_translation, set_rotation or reset_frame),
// and end_frame_change rewrites local values so those machine positions are kept. pull_in_coupled
// adds unpositioned geometry axes that the rotation mixes with positioned ones, taking them as
// machine 0.
Matrix3 mat_mul(const Matrix3& a, const Matrix3& b) {
  Matrix3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
  return r;
}

// Each result component is row i of m dotted with v; this takes local geometry and arc centres
// into machine coordinates.
std::array<double, 3> mat_vec(const Matrix3& m, const std::array<double, 3>& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
          m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// An axis with no translation entry is treated as untranslated.
double State::translated(std::string_view name) const {
  auto it = translation_.find(name);
  return it == translation_.end() ? 0.0 : it->second;
}

void State::set_translation(std::string_view name, double value) {
  if (auto it = translation_.find(name); it != translation_.end()) it.value() = value;
  else translation_.emplace(std::string(name), value);
  // The flag is recomputed over every entry, not only the one just set, because a nonzero value
  // may just have been overwritten with zero. It stays true only when every entry is exactly +0.0;
  // a -0.0 counts as nonzero through the signbit test, so {X:0.0, Y:-0.0} gives false.
  translation_zero_ = true;
  for (const auto& entry : translation_) {
    if (!(entry.second == 0.0 && !std::signbit(entry.second))) translation_zero_ = false;
  }
}

// The has_ flags keep an axis the program never positioned apart from one that sits at 0.
LocalGeometry State::local_geometry() const {
  LocalGeometry g;
  if (auto it = axes.find(std::string_view("X")); it != axes.end()) {
    g.x = it->second;
    g.has_x = true;
  }
  if (auto it = axes.find(std::string_view("Y")); it != axes.end()) {
    g.y = it->second;
    g.has_y = true;
  }
  if (auto it = axes.find(std::string_view("Z")); it != axes.end()) {
    g.z = it->second;
    g.has_z = true;
  }
  return g;
}

// Example: with a 90° rotation about Z (rows [0,-1,0], [1,0,0], [0,0,1]), local (1,0,0) and an X
// translation of 10, rotating gives (0,1,0) and translating gives (10,1,0).
std::array<double, 3> State::machine_geometry() const {
  const auto local = local_geometry().pos();
  auto m = mat_vec(rotation, local);
  m[0] += translation_of("X");
  m[1] += translation_of("Y");
  m[2] += translation_of("Z");
  return m;
}

// This is the inverse of machine_geometry: the translation is subtracted first, then the rotation
// is undone. Continuing the example, (10,1,0) minus (10,0,0) is (0,1,0), and the transpose maps
// that back to (1,0,0).
std::array<double, 3> State::local_of_machine(std::array<double, 3> machine) const {
  const std::array<double, 3> d{machine[0] - translation_of("X"), machine[1] - translation_of("Y"),
                                machine[2] - translation_of("Z")};
  // the transpose of a rotation is its inverse
  return {rotation[0][0] * d[0] + rotation[1][0] * d[1] + rotation[2][0] * d[2],
          rotation[0][1] * d[0] + rotation[1][1] * d[1] + rotation[2][1] * d[2],
          rotation[0][2] * d[0] + rotation[1][2] * d[1] + rotation[2][2] * d[2]};
}

std::optional<double> State::get_axis_machine(std::string_view name) const {
  auto it = axes.find(name);
  if (it == axes.end()) return std::nullopt;
  const int gi = geometry_index(name);
  // Under a rotation, a geometry axis's machine position depends on all three local values, so it
  // is read from the full rotated vector. All other axes, and geometry axes without a rotation,
  // are simply local value plus translation.
  if (gi >= 0 && rotation_active) return machine_geometry()[static_cast<std::size_t>(gi)];
  return it->second + translation_of(name);
}

// Marks every unflagged axis that has a geometry column and a rotation entry above tolerance
// linking it to a flagged axis, in either direction. It repeats until a whole pass adds nothing,
// because each newly flagged axis can couple a further one. Example: with X flagged and a rotation
// about Z, Y is pulled in, while Z stays out since rotation[2][0] and rotation[0][2] are 0. The
// warning is given at most once per axis, through coupled_warned.
void State::pull_in_coupled(std::array<bool, 3>& flags) {
  bool changed = true;
  while (changed) {
    changed = false;
    for (std::size_t i = 0; i < 3; ++i) {
      if (!geometry_columns[i] || flags[i]) continue;
      bool coupled = false;
      for (std::size_t j = 0; j < 3; ++j) {
        if (j == i || !flags[j]) continue;
        if (std::fabs(rotation[i][j]) > kFrameTolerance || std::fabs(rotation[j][i]) > kFrameTolerance) {
          coupled = true;
          break;
        }
      }
      if (!coupled) continue;
      flags[i] = true;
      changed = true;
      if (!coupled_warned[i]) {
        coupled_warned[i] = true;
        write_warning_line("Warning: the frame rotation couples axis " + std::string(*geometry_columns[i]) +
                           " to a positioned axis before any block positioned it; assuming it is at "
                           "machine position 0 (a real control would use the actual axis position).");
      }
    }
  }
}

// An axis that already exists only gets its local value overwritten. A new geometry axis under an
// active rotation may first pull in coupled axes.
void State::update_axis(std::string_view name, double value) {
  if (auto it = axes.find(name); it != axes.end()) {
    it.value() = value;
    return;
  }
  const int gi = geometry_index(name);
  if (gi >= 0 && rotation_active) {
    const LocalGeometry g = local_geometry();
    const auto h = g.flags();
    auto m = machine_geometry();
    for (std::size_t i = 0; i < 3; ++i) {
      // Unpositioned axes are taken as machine position 0, matching the warning text.
      if (!h[i]) m[i] = 0.0;
    }
    auto flags = h;
    flags[static_cast<std::size_t>(gi)] = true;
    pull_in_coupled(flags);
    const auto l = local_of_machine(m);
    for (std::size_t i = 0; i < 3; ++i) {
      // The axis being set takes the given value below, and axes already positioned keep their own
      // local value. Only axes newly pulled in get the local value that matches machine point m.
      if (static_cast<int>(i) == gi || h[i] || !flags[i]) continue;
      axes.insert_or_assign(std::string(kGeometryNames[i]), l[i]);
    }
  }
  axes.insert_or_assign(std::string(name), value);
}

// Puts machine coordinates, rather than local values, into the output columns of positioned
// geometry axes that have a column.
void State::insert_rotated_geometry(output::CellMap& cells) const {
  const LocalGeometry g = local_geometry();
  const auto flags = g.flags();
  const auto m = machine_geometry();
  for (std::size_t i = 0; i < 3; ++i) {
    if (flags[i] && geometry_columns[i]) cells.insert(*geometry_columns[i], Value(m[i]));
  }
}

Status State::finish_block_frame(output::CellMap& cells, std::size_t line) const {
  if (!rotation_active || cells.empty()) return {};
  std::array<double, 3> centre{0.0, 0.0, 0.0};
  std::array<bool, 3> present{false, false, false};
  for (std::size_t i = 0; i < 3; ++i) {
    const Value* v = cells.get(arc_center_columns[i]);
    if (v && std::holds_alternative<double>(*v)) {
      centre[i] = std::get<double>(*v);
      present[i] = true;
    }
  }
  const Value* cr = cells.get("CR");
  const bool has_cr = cr && std::holds_alternative<double>(*cr);
  if (!present[0] && !present[1] && !present[2] && !has_cr) return {};
  // n is the index of the active plane's normal: plane 0 gives Z (index 2), plane 1 gives Y, and
  // plane 2 or above gives X.
  const std::size_t n = 2 - std::min<std::size_t>(active_plane, 2);
  bool about_normal = true;
  for (std::size_t r = 0; r < 3; ++r) {
    const double unit = r == n ? 1.0 : 0.0;
    // Column n of the rotation must equal the unit vector of the normal, that is, the rotation
    // leaves the normal axis fixed.
    if (std::fabs(rotation[r][n] - unit) > kFrameTolerance) about_normal = false;
  }
  if (!about_normal) {
    static constexpr std::array<std::string_view, 3> kPlanes{"G17", "G18", "G19"};
    return errors::fail(errors::UnsupportedStatement{
        line_text(line),
        "A circular arc under a frame rotation that tilts the " +
            std::string(kPlanes[std::min<std::size_t>(active_plane, 2)]) + " plane",
        "Arcs are modeled only while the programmable frame rotates about the normal of the "
        "active plane (RPL, or ROT/AROT about that axis); a tilted arc plane is not flattened "
        "and would produce wrong coordinates.",
        line});
  }
  const auto rotated = mat_vec(rotation, centre);
  for (std::size_t i = 0; i < 3; ++i) {
    // A component is written if the block gave it or the rotation made it nonzero. Example: G17
    // with a 90° rotation about Z and only the first centre component at 5 rotates to (0,5,0),
    // which writes 0 to the first column and 5 to the second. A block with only CR still passes
    // the tilt check but writes nothing here.
    if (present[i] || std::fabs(rotated[i]) > kFrameTolerance) {
      cells.insert(arc_center_columns[i], Value(rotated[i]));
    }
  }
  return {};
}

// Must be called before the frame changes. Unpositioned geometry axes are stored as machine 0, and
// each non-geometry axis is stored as local value plus its current translation.
FrameSnapshot State::begin_frame_change() const {
  FrameSnapshot snap;
  const LocalGeometry g = local_geometry();
  snap.flags = g.flags();
  snap.machine = machine_geometry();
  for (std::size_t i = 0; i < 3; ++i) {
    if (!snap.flags[i]) snap.machine[i] = 0.0;
  }
  for (const auto& [name, value] : axes) {
    if (geometry_index(name) >= 0) continue;
    snap.others.emplace_back(name, value + translation_of(name));
  }
  return snap;
}

void State::end_frame_change(FrameSnapshot snap) {
  auto flags = snap.flags;
  // The new rotation may couple an axis the old one did not, so the coupled set is found again
  // under the new frame.
  pull_in_coupled(flags);
  const auto l = local_of_machine(snap.machine);
  for (std::size_t i = 0; i < 3; ++i) {
    if (flags[i]) axes.insert_or_assign(std::string(kGeometryNames[i]), l[i]);
  }
  for (auto& [name, machine] : snap.others) {
    const double t = translation_of(name);
    // Example: X is not involved here, so take another axis at local 5 with translation 0, which
    // is machine 5; under a new translation of 2 it becomes local 3.
    axes.insert_or_assign(std::move(name), machine - t);
  }
}

void State::reset_frame() {
  // Entries are zeroed rather than erased, so every axis key stays in the map.
  for (auto it = translation_.begin(); it != translation_.end(); ++it) it.value() = 0.0;
  translation_zero_ = true;
  rotation = kIdentity;
  rotation_active = false;
}

bool State::differs_from_identity(const Matrix3& r) {
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      if (std::fabs(r[i][j] - kIdentity[i][j]) > kFrameTolerance) return true;
  return false;
}

void State::set_rotation(const Matrix3& r) {
  rotation = r;
  // The matrix is stored as given, but a near-identity matrix leaves rotation_active false, so
  // readers take the translation-only path.
  rotation_active = differs_from_identity(r);
}

}  // namespace kelvane::state
