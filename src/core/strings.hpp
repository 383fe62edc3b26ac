#pragma once
// Strings of the NC language: the text of string values, string expressions
// and the text functions, and a number written where text is wanted.
#include <cstdint>
#include <string>

#include "core/state.hpp"
#include "language/errors.hpp"
#include "language/parse_tree.hpp"

namespace kelvane::interpret_rules {

// The text of a string_value, string_expression, concat_operand, expression,
// arith_fun or string node.
errors::Result<std::string> evaluate_string(const types::Pair& node, state::State& state);

// The text of a SPRINT or SUBSTR call (`arith_fun` node).
errors::Result<std::string> evaluate_string_function(const types::Pair& node, state::State& state);

// Whether an `expression` node is text-valued (a lone STRING variable,
// SPRINT/SUBSTR call, or a parenthesised such expression).
bool expression_is_string(const types::Pair& expression, const state::State& state);

// A lone operand of a one-operand string_expression (its string_value or
// expression), else the node itself.
types::Pair unwrap_lone_operand(const types::Pair& node);
// The token index of the same node (the node's own when it is kept).
std::uint32_t lone_operand_token(const types::Pair& node);

// A number where text is wanted: integers below 2^53 as integers, else ten
// decimals with trailing zeros and point removed.
std::string number_to_text(double value);

}  // namespace kelvane::interpret_rules
