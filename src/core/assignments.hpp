#pragma once
// Assignments, IC and DEF: what stores a value in the state (axis position,
// numeric variable, STRING variable, declared variable or array).
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "output/output.hpp"
#include "core/state.hpp"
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

}  // namespace kelvane::interpret_rules
