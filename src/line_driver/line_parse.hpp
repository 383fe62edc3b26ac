#pragma once
// The lines the word decoder refuses: parsed with the grammar, alone or in
// the streaming pre-check, and their errors as the whole-program parse gives
// them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/flow.hpp"
#include "output/output.hpp"
#include "core/state.hpp"
#include "language/errors.hpp"
#include "language/parse_failure.hpp"
#include "language/parse_tree.hpp"
#include "line_driver/survey.hpp"

namespace kelvane::line_driver {

using interpret_rules::Flow;

// The streaming pre-check of one byte range (whole lines). HasControl (a jump,
// GOTOS, CASE or IF-GOTO) and SpansLines (a string literal that runs over a
// line end) send the program to the in-memory mode.
struct PreflightScan {
  enum class Status : std::uint8_t { ParseFailed = 0, HasControl = 1, Ok = 2, SpansLines = 3 };
  Status status = Status::Ok;
  std::size_t failing_line = 0;  // 0-based within the range
  std::size_t lines = 0;
  std::size_t non_blank = 0;
  std::size_t needs_grammar = 0;
};
PreflightScan preflight_streaming_in(std::string_view program, std::size_t start, std::size_t end);

// The streaming pre-check of a range surveyed before: only the lines the
// quick decoder does not take are looked at.
PreflightScan preflight_surveyed(std::string_view program, const RangeSurvey& range);
// Parses one line with the rule `single_line`; the returned block reports
// source lines (line offset = `index`, 0-based). A line that fails is
// reported as the whole-program parse reports it: when it is a line of the
// state's source, from the program's text with its line end.
errors::Result<types::Pair> parse_single_line(std::string_view line, std::size_t index,
                                              const state::State& state);

// Runs line `index` (0-based) of the state's source, `text` without its line
// end, as the grammar parses it on its own.
errors::Result<Flow> run_line_by_grammar(std::string_view text, std::size_t index,
                                         output::OutputRows& rows, state::State& state);

// The error of lines of `program` that fail to parse, as the whole-program
// parse reports it (see line_driver/line_parse.cpp).
errors::ParsingError line_parse_error(std::string_view program, std::size_t start,
                                      std::size_t end, std::size_t first,
                                      types::ParseFailure failure, const state::State& state);

}  // namespace kelvane::line_driver
