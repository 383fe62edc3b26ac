#pragma once
// Where a rule's error points: the line of a node, that line's text, and the
// located errors built from them.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/state.hpp"
#include "language/errors.hpp"
#include "language/parse_tree.hpp"

namespace kelvane::interpret_rules {

using errors::ParsingError;
using state::State;
using types::Pair;

// The 1-based line of a node (parser line plus the node's line offset).
std::size_t node_line(const types::Pair& node);

// The text of a line, or "(could not retrieve line)".
std::string line_text_of(const state::State& state, std::size_t line);

// A located ParseContext error (no column) for a node.
errors::ParsingError annotate_error(const types::Pair& node, std::string_view context,
                                    std::string_view message, const state::State& state);

// The node's line and that line's text.
std::pair<std::size_t, std::string> get_error_context(const types::Pair& node,
                                                      const state::State& state);

// An UnexpectedRule error for a node: the details are the prefix followed by
// the node's rule name.
ParsingError unexpected_rule(std::string_view context, std::string_view details_prefix,
                             const Pair& node, const State& state);

}  // namespace kelvane::interpret_rules
