#pragma once
// The arguments of the built-in functions of the NC language, and the NC
// text form of a number that the text functions read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/state.hpp"
#include "language/errors.hpp"
#include "language/parse_tree.hpp"

namespace kelvane::interpret_rules {

// The numeric value of a function argument (text arguments refused).
errors::Result<double> eval_number_arg(const types::Pair& argument, state::State& state,
                                       std::size_t line, std::string_view line_text);

// A function argument as a non-negative integer index (saturating).
errors::Result<std::uint64_t> eval_index_arg(const types::Pair& argument, state::State& state,
                                             std::size_t line, std::string_view line_text);

// A number in NC text form (blanks around, EX exponents, INF/NAN), or nothing.
std::optional<double> parse_nc_number(std::string_view text);

}  // namespace kelvane::interpret_rules
