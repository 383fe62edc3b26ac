#pragma once
// The failure of a parse: where it stopped, the rules attempted there or the
// bound that stopped it, and the parser's own display of it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "language/rule.hpp"

namespace kelvane::types {

// The error value of a failed parse.
struct ParseFailure {
  // Parsing-attempt failure (positives/negatives at the furthest position), or
  // a custom failure with a message (the nesting bound).
  bool custom = false;
  std::string custom_message;
  std::vector<Rule> positives;  // ascending ordinal, no duplicates
  std::vector<Rule> negatives;  // ascending ordinal, no duplicates
  std::size_t pos = 0;          // byte offset of the furthest position
  std::size_t line = 1;         // 1-based, no line offset
  std::size_t column = 1;       // 1-based, in characters
  std::string line_text;        // the line, with \r/\n shown as ␍/␊ at the position
  std::string display;          // the parser's own text: position and rules
};

// The failure of a parse that a bound stopped at byte `pos` of `input`,
// named by `message`.
ParseFailure custom_failure(std::string message, std::size_t pos, std::string_view input);

// The failure of a parse whose furthest position is byte `pos` of `input`,
// with the rules attempted there (`positives`) and those matched inside a
// negative lookahead (`negatives`), in any order and with repeats.
ParseFailure attempt_failure(std::vector<Rule> positives, std::vector<Rule> negatives,
                             std::size_t pos, std::string_view input);

// Gives a failure of a text that begins on line `offset` + 1 of a program the
// program's line number, in its line and in its display.
void offset_failure_lines(ParseFailure& failure, std::size_t offset);

}  // namespace kelvane::types
