#include "line_driver/line_driver.hpp"

#include <chrono>
#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "line_driver/stream.hpp"
#include "base/limits.hpp"
#include "core/block_lists.hpp"
#include "core/blocks.hpp"
#include "core/jumps.hpp"
#include "language/parser.hpp"
#include "line_driver/lines.hpp"
#include "line_driver/plan.hpp"
#include "line_driver/quick.hpp"
#include "base/text.hpp"

// The run of a program without structure blocks: the choice of its path
// (streamed line by line after a pre-check, or in memory), and its run on
// it, in memory following the plan of its lines (plan.cpp).
namespace kelvane::line_driver {

using errors::fail;
using errors::ParsingError;
using output::OutputRows;
using state::State;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A statistics line goes to standard error whole, as a warning does.
void print_stats(std::string line) { text::write_warning_line(std::move(line)); }

std::string fixed3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// The plan's jump table lent to the scopes for the program's run (its keys
// are the scope's, not copied), taken back when the run ends. An empty scope
// stands for it in label_scopes, which counts the lists being run.
struct ScopeGuard {
  State& state;
  ScopeGuard(State& s, const interpret_rules::JumpTable& table) : state(s) {
    state.label_scopes.emplace_back();
    state.lent_label_scopes.push_back(
        {&table, [](const void* keys, std::string_view key) {
           return static_cast<const interpret_rules::JumpTable*>(keys)->contains(key);
         }});
  }
  ~ScopeGuard() {
    if (!state.label_scopes.empty()) state.label_scopes.pop_back();
    if (!state.lent_label_scopes.empty()) state.lent_label_scopes.pop_back();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
};

// Runs the plan from its first line, following jumps by line index.
errors::Result<Flow> run_plan(Plan& plan, std::string_view program, const LineTable& lines,
                              OutputRows& rows, State& state) {
  std::size_t backward = 0;
  std::size_t i = 0;
  std::size_t chunk = 0;
  const std::size_t n = plan.exec.size();
  constexpr std::size_t kReleaseLines = 4096;
  std::size_t next_release = kReleaseLines;
  std::vector<Word> words;
  words.reserve(64);
  QuickRunner quick;
  const bool lane = QuickRunner::lane_open(rows);
  QuickCell cells[kMaxQuickCells];
  while (i < n) {
    if (i >= next_release) {
      // the kept cells of the chunks behind the run are let go, and their
      // trees when no jump returns there
      plan.kept.reached(i);
      release_passed_trees(plan, i);
      next_release = i + kReleaseLines;
    }
    const std::uint32_t e = plan.exec[i];
    errors::Result<Flow> flow = Flow::cont();
    if (e == kSkipLine) {
      ++i;
      continue;
    }
    if (decoded_as_it_runs(e)) {
      // the cells the first pass kept, or the line decoded now (by the quick
      // decoder only when it took the line)
      std::span<const QuickCell> quick_cells = plan.kept.line(i);
      const bool kept = !quick_cells.empty();
      std::uint32_t letters = 0;
      std::string_view line;  // read here when the quick decoder reads it
      if (kept) {
        for (const QuickCell& c : quick_cells)
          if (c.slot <= quick_slot::kCR) letters |= 1u << c.slot;
      } else if (lane && e == kDecodedLine) {
        line = lines[i];
        if (std::size_t count = 0; quick_decode(line, cells, count, letters) == QuickForm::Quick)
          quick_cells = std::span<const QuickCell>(cells, count);
      }
      if (lane && !quick_cells.empty()) {
        if (auto ran = quick.run(quick_cells, letters, i + 1, rows, state)) {
          if (!*ran) return fail(std::move(ran->error()));
          ++i;
          continue;
        }
      }
      quick.forget();
      line = lines[i];
      words.clear();
      const DecodeResult r = decode_line(line, i + 1, words);
      if (needs_grammar_to_run(*r.decoded(), words, state))
        flow = run_line_by_grammar(line, i, rows, state);
      else
        flow = execute_decoded(*r.decoded(), words, rows, state);
    } else {
      quick.forget();
      auto block = grammar_block(plan, i, chunk, program, lines);
      if (!block) return fail(std::move(block.error()));
      flow = interpret_rules::interpret_block(*block, rows, state);
    }
    if (!flow) return flow;
    if (flow->is_continue()) {
      ++i;
      continue;
    }
    if (flow->is_end()) return Flow::end();
    // jumps land by line as the executors' jumps land by block
    auto target =
        interpret_rules::place_jump_in_list(plan.table, i, *flow->jump_request(), backward, rows, state);
    if (!target) return fail(std::move(target.error()));
    if (!*target) return flow;
    i = **target;
  }
  return Flow::cont();
}

// The kinds of the lines: from the survey of the program's ranges when its
// path has one, else from a pass of their own. That pass keeps the quick
// lines' cells for a run alone on the machine whose quick lane runs them
// (keeps_quick_cells): the lines are then decoded once, on the pool's
// threads, and the run does less on its own.
LineKinds survey_for_memory(const LineTable& lines, std::string_view program,
                            const ProgramSurvey* ranges, std::size_t threads,
                            const OutputRows& rows) {
  if (ranges != nullptr) {
    std::size_t surveyed = 0;
    for (const RangeSurvey& r : ranges->ranges) surveyed += r.kinds.size();
    if (surveyed == lines.size()) return survey_lines(lines, *ranges);
  }
  if (QuickRunner::lane_open(rows) && keeps_quick_cells(threads))
    return decode_lines_kept(lines, program.size(), threads);
  return survey_lines(lines, program.size(), threads);
}

errors::Result<Flow> run_in_memory(std::string_view program, OutputRows& rows, State& state,
                                   const ProgramSurvey* ranges, std::size_t threads,
                                   const runtime::PathOptions& options) {
  const bool stats = options.stats;
  const Clock::time_point t0 = Clock::now();

  // pass 1: the kind of every line
  // (the survey's own when it kept them, else split with room for as many
  // as it counted)
  LineTable split;
  if (ranges == nullptr || !ranges->holds_lines) {
    std::size_t surveyed_lines = 0;
    if (ranges != nullptr)
      for (const RangeSurvey& r : ranges->ranges) surveyed_lines += r.lines;
    split = LineTable::split(program, surveyed_lines);
  }
  const LineTable& lines = ranges != nullptr && ranges->holds_lines ? ranges->lines : split;
  LineKinds survey = survey_for_memory(lines, program, ranges, threads, rows);
  if (stats) {
    print_stats("STAGE1_STATS non_blank=" + std::to_string(survey.non_blank) +
                " needs_grammar=" + std::to_string(survey.needs_grammar) +
                " total_lines=" + std::to_string(lines.size()) + " pass1_decode=" +
                fixed3(seconds_since(t0)) + "s words=" + std::to_string(survey.total_words) +
                " nchunks=" + std::to_string(survey.chunks));
  }

  // pass 2: the refused lines, parsed in chunks
  const bool has_goto = survey.has_goto;
  auto plan = plan_lines(program, lines, std::move(survey), state, options, threads);
  if (!plan) return fail(std::move(plan.error()));
  ScopeGuard guard(state, plan->table);

  if (stats) {
    print_stats("STAGE1_STATS pass2_setup_done=" + fixed3(seconds_since(t0)) +
                "s (pass1+pass2, before execution)");
  }
  errors::Result<Flow> flow = run_plan(*plan, program, lines, rows, state);
  // the jump hints read every key: of a jump that no line places, or of a
  // later program
  if (state.record_all_jump_targets || (has_goto && flow && flow->is_jump())) {
    interpret_rules::settle_jump_targets(state);
    if (auto st = note_all_jump_targets(*plan, program, lines, state.all_jump_targets); !st)
      return fail(std::move(st.error()));
  }
  return flow;
}

// Streams a program its path says streams.
errors::Result<Flow> run_streaming(std::string_view program, OutputRows& rows, State& state,
                                   const LinePath& path, const runtime::PathOptions& options) {
  if (options.stats) {
    print_stats("STAGE1_STATS mode=streaming non_blank=" + std::to_string(path.non_blank) +
                " needs_grammar=" + std::to_string(path.needs_grammar) +
                " total_lines=" + std::to_string(path.lines) +
                " preflight=" + fixed3(path.preflight_seconds) + "s");
  }
  return stream_lines(program, rows, state, path.threads);
}

}  // namespace

errors::Result<LinePath> choose_line_path(std::string_view program,
                                          std::optional<ProgramSurvey> survey,
                                          const State& state, std::size_t threads,
                                          bool streams_if_clean) {
  LinePath path;
  path.threads = std::max<std::size_t>(threads, 1);
  path.survey = std::move(survey);
  if (!path.survey || !streams_if_clean) return path;
  const ProgramSurvey& surveyed = *path.survey;

  // the pre-check of every range at once, on the pool
  std::vector<PreflightScan> scans(surveyed.ranges.size());
  runtime::for_each_on_pool(scans.size(), [&](std::size_t k) {
    scans[k] = preflight_surveyed(program, surveyed.ranges[k]);
  });
  for (std::size_t k = 0; k < scans.size(); ++k) {
    const PreflightScan& s = scans[k];
    switch (s.status) {
      case PreflightScan::Status::Ok:
        path.lines += s.lines;
        path.non_blank += s.non_blank;
        path.needs_grammar += s.needs_grammar;
        continue;
      case PreflightScan::Status::HasControl:
      case PreflightScan::Status::SpansLines:
        // a jump needs the table of the whole program's lines, a text over a
        // line end the lines around it: the program runs in memory
        path.lines = path.non_blank = path.needs_grammar = 0;
        return path;
      case PreflightScan::Status::ParseFailed: {
        const RangeSurvey& range = surveyed.ranges[k];
        const std::size_t index = path.lines + s.failing_line;
        const std::string_view text = line_in_range(program, range.start, range.end, s.failing_line);
        auto block = parse_single_line(text, index, state);
        if (!block) return fail(std::move(block.error()));
        return fail(errors::ParseError{"Line " + std::to_string(index + 1) +
                                       " failed to parse in the preflight scan"});
      }
    }
  }
  path.streams = true;
  path.preflight_seconds = seconds_since(surveyed.started);
  return path;
}

errors::Result<LinePath> choose_line_path(std::string_view program, const State& state,
                                          const runtime::PathOptions& options) {
  std::optional<ProgramSurvey> survey;
  const std::size_t threads = runtime::pool_threads();
  if (may_stream(program, state, options)) survey = survey_program(program, threads);
  return choose_line_path(program, std::move(survey), state, threads);
}

errors::Result<Flow> interpret_lines(std::string_view program, OutputRows& rows, State& state,
                                     const LinePath& path, const runtime::PathOptions& options) {
  if (path.streams) return run_streaming(program, rows, state, path, options);
  return run_in_memory(program, rows, state, path.survey ? &*path.survey : nullptr, path.threads,
                       options);
}

}  // namespace kelvane::line_driver
