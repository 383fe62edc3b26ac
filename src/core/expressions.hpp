#pragma once
// Expressions and conditions: the value of an `expression` node, the truth
// of a `condition` node, and the bit operands of the tree's operators.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/operators.hpp"
#include "core/state.hpp"
#include "language/errors.hpp"
#include "language/parse_tree.hpp"

namespace kelvane::interpret_rules {

// The value of an `expression` node. The state is written only by an
// undefined read under allow_undefined_variables.
errors::Result<double> evaluate_expression(const types::Pair& expression, state::State& state);

// The truth of a `condition` node (NaN is true, -0.0 false).
errors::Result<bool> evaluate_condition(const types::Pair& condition, state::State& state);

// The relations, as every engine applies them (core/operators.hpp).
using operators::approximately_equal;
using operators::relation_holds;

// A bit-operator operand as a signed 64-bit integer, or the bit-operator error.
errors::Result<std::int64_t> bit_operand(double value, const types::Pair& op,
                                         const state::State& state);

}  // namespace kelvane::interpret_rules
