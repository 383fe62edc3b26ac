#pragma once
// The per-line fast path for programs without IF, WHILE, FOR, LOOP or REPEAT
// blocks: a hand-written word decoder for simple lines, direct execution of
// the decoded words, the grammar for every line the decoder refuses, jumps
// resolved by line index, parallel decoding of large programs and
// line-by-line streaming of very large ones. This header is the folder's
// face: the run, with the parts its callers use.
#include <cstddef>
#include <optional>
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

// How the line driver runs a program without structure blocks, settled
// before anything runs: streamed line by line, or in memory by the plan of
// its lines (plan.hpp).
struct LinePath {
  // The one survey of a program large enough to stream (may_stream), or of
  // one that runs in memory and is surveyed for it (surveys_in_memory): the
  // structure check read its keyword lines, the streaming pre-check its
  // ranges, and a run in memory reads the kinds of its lines.
  std::optional<ProgramSurvey> survey;
  // The pre-check found neither a control statement nor a text that runs
  // over a line end: the program streams.
  bool streams = false;
  // What the pre-check counted, for the statistics of a streamed run.
  std::size_t lines = 0;
  std::size_t non_blank = 0;
  std::size_t needs_grammar = 0;
  double preflight_seconds = 0;  // from the start of the survey
  // the run's share of the pool's threads, which its parallel work follows
  std::size_t threads = 1;
};

// The path of a program whose survey is `survey` (nothing when it was not
// surveyed): a surveyed program that may stream (`streams_if_clean`) is
// pre-checked for streaming on the pool; one that may not runs in memory,
// its lines' kinds read from the survey. A line the pre-check finds that
// does not parse is the run's error, before any row.
errors::Result<LinePath> choose_line_path(std::string_view program,
                                          std::optional<ProgramSurvey> survey,
                                          const state::State& state, std::size_t threads,
                                          bool streams_if_clean = true);
// The same for a program not surveyed yet: surveyed when it may stream; the
// run has every thread of the pool.
errors::Result<LinePath> choose_line_path(std::string_view program, const state::State& state,
                                          const runtime::PathOptions& options);

// Runs a whole program without structure blocks on its path. The State must
// hold the same program as its source. Continue at the end, End after an
// end-of-program M code, or Jump with a request that no line resolves.
errors::Result<Flow> interpret_lines(std::string_view program, output::OutputRows& rows,
                                     state::State& state, const LinePath& path,
                                     const runtime::PathOptions& options);

}  // namespace kelvane::line_driver
