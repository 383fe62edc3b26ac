#pragma once
// Assignments, IC and DEF: what stores a value in the state (axis position,
// numeric variable, STRING variable, declared variable or array), and the
// cell a number assigned to an axis or a block address writes. Every engine
// stores and writes a number through store_number and write_assigned.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "output/output.hpp"
#include "core/state.hpp"
#include "core/words.hpp"
#include "language/errors.hpp"
#include "language/parse_tree.hpp"

namespace kelvane::interpret_rules {

using errors::Result;
using errors::Status;
using output::OutputRows;
using state::State;
using types::Pair;

// Target name (upper case) and the numeric value, or no value for a text assignment.
using AssignmentResult = std::pair<std::string, std::optional<double>>;

// One `assignment` or `axis_word` node: stores the value in the state (axis
// position, numeric variable, STRING variable or one character of it).
Result<AssignmentResult> interpret_assignment(const Pair& node, State& state);
// IC(e) (an `axis_increment` node) for the axis or variable `name`.
Result<double> interpret_axis_increment(const Pair& node, State& state, std::string name);
// An IC(...) increment added to the position of `name`; without a position
// yet, the increment itself, with a warning. Every path's IC() lands here.
double incremented_position(std::string_view name, double increment, const State& state);
// One `definition` node (DEF ...). Writes no cell; records numeric values.
Status interpret_definition(const Pair& node, OutputRows& rows, State& state);

// The error of a number assigned to a STRING variable, at `line`.
errors::ParsingError number_to_string_refused(std::string_view name, std::size_t line,
                                              const State& state);
// Refuses to store a new array element `key` once the run holds
// limits::kMaxArrayElementsPerRun elements (those of DEF blocks included).
Status element_room(std::string_view key, std::size_t line, const State& state);

// A number stored to the variable (or array element key) `name`, upper
// case: refused for a STRING variable and for an element past the run's
// bound.
inline Status store_variable(std::string_view name, double value, std::size_t line,
                             State& state) {
  if (!state.string_table.empty() && state.string_table.find(name) != state.string_table.end())
    return errors::fail(number_to_string_refused(name, line, state));
  if (!name.empty() && name.back() == ']') {
    if (auto st = element_room(name, line, state); !st) return st;
  }
  if (double* v = state.symbol_table.find_value(name)) *v = value;
  else state.symbol_table.insert_or_assign(name, value);
  return {};
}

// A number assigned to `name` (upper case) whose output key is `key`
// (State::resolve_output_key): an axis is positioned, a block address keeps
// nothing but its cell, and any other name (an axis configured in lower
// case included) is a variable.
inline Status store_number(std::string_view name, const std::optional<state::OutputKey>& key,
                           double value, std::size_t line, State& state) {
  if (!key) return store_variable(name, value, line, state);
  if (key->kind == state::ColKind::BlockAddress) return {};
  if (key->is_axis) {
    state.update_axis(key->column, value);
    return {};
  }
  if (State::is_block_address(key->column)) return {};
  return store_variable(key->column, value, line, state);
}

// The cell of an axis outside a rotation: the programmed value moved by the
// axis's translation (State::translation_of). The quick lane, which runs no
// line under a rotation, writes its axis cells with it.
[[gnu::always_inline]] inline double translated_cell(double value, double translation) {
  return value + translation;
}

// The cell of an axis: machine X, Y, Z under a rotation, else the programmed
// value moved by the translation. `Cells` is a row's sink (RowCells, or
// the decoded lines' sinks).
template <typename Cells>
inline void write_axis_cell(std::string_view column, double value, Cells& cells,
                            const State& state) {
  if constexpr (requires { cells.cell_map(); }) {
    if (state.rotation_active && column.size() == 1 &&
        (column[0] == 'X' || column[0] == 'Y' || column[0] == 'Z')) {
      state.insert_rotated_geometry(cells.cell_map());
      return;
    }
  }
  cells.number(column, translated_cell(value, state.translation_of(column)));
}

// What a number stored by store_number writes: an axis's cell, a block
// address's cell (the value), or for a variable the address warning and its
// change recorded.
template <typename Cells>
inline void write_assigned(std::string_view name, const std::optional<state::OutputKey>& key,
                           double value, std::size_t line, OutputRows& rows, Cells& cells,
                           State& state) {
  if (!key) {
    state.warn_unsupported_address(name, line);
    rows.record_variable_change(name, value);
    return;
  }
  if (key->kind == state::ColKind::BlockAddress) cells.number(key->column, value);
  else write_axis_cell(key->column, value, cells, state);
}

}  // namespace kelvane::interpret_rules
