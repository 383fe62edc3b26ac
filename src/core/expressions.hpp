#pragma once
// Expressions and conditions: the value of an `expression` node, the truth
// of a `condition` node, and the comparisons and bit operands they share
// with the per-line decoder.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/state.hpp"
#include "language/errors.hpp"
#include "language/parse_tree.hpp"

namespace kelvane::interpret_rules {

// The value of an `expression` node. The state is written only by an
// undefined read under allow_undefined_variables.
errors::Result<double> evaluate_expression(const types::Pair& expression, state::State& state);

// The truth of a `condition` node (NaN is true, -0.0 false).
errors::Result<bool> evaluate_condition(const types::Pair& condition, state::State& state);

// Equality with a relative tolerance of 1e-12 of the larger magnitude.
bool approximately_equal(double a, double b);
// Whether the relation `op` ("==", "<>", "<=", ">=", "<", ">") holds between
// a and b, equality read as approximately_equal; nothing for another text.
std::optional<bool> relation_holds(std::string_view op, double a, double b);

// A bit-operator operand as a signed 64-bit integer, or the bit-operator error.
errors::Result<std::int64_t> bit_operand(double value, const types::Pair& op,
                                         const state::State& state);

}  // namespace kelvane::interpret_rules
