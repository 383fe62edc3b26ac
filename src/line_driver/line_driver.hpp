#pragma once
// The per-line fast path for programs without IF, WHILE, FOR, LOOP or REPEAT
// blocks: a hand-written word decoder for simple lines, direct execution of
// the decoded words, the grammar for every line the decoder refuses, jumps
// resolved by line index, parallel decoding of large programs and
// line-by-line streaming of very large ones. This header is the folder's
// face: the run, with the parts its callers use.
#include <string_view>

#include "base/limits.hpp"
#include "core/flow.hpp"
#include "output/output.hpp"
#include "core/state.hpp"
#include "language/errors.hpp"
#include "line_driver/decode.hpp"
#include "line_driver/execute.hpp"
#include "line_driver/line_parse.hpp"
#include "line_driver/lines.hpp"
#include "runtime/options.hpp"
#include "runtime/pool.hpp"
#include "line_driver/survey.hpp"

namespace kelvane::line_driver {

using interpret_rules::Flow;

// Runs a whole program without structure blocks. The State must hold the same
// program as its source. Continue at the end, End after an end-of-program M
// code, or Jump with a request that no line resolves.
// A survey of the program, when one was made, spares the streaming attempt
// its own pass, and serves the in-memory run when the program may not stream.
errors::Result<Flow> interpret_lines(std::string_view program, output::OutputRows& rows,
                                     state::State& state, const ProgramSurvey* survey,
                                     const runtime::PathOptions& options);

}  // namespace kelvane::line_driver
