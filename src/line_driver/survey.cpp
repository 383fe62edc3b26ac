#include "line_driver/survey.hpp"

#include "line_driver/lines.hpp"
#include "runtime/pool.hpp"
#include "line_driver/quick.hpp"

// One pass over a program large enough to stream, in byte ranges on the pool:
// the lines the quick decoder takes need nothing more, the few others are
// noted for the structure check and the streaming pre-check.
namespace kelvane::line_driver {

namespace {

// The lines a range notes for the pre-check; a range of more such lines is
// looked at whole again (a program of many lines for the word decoder or the
// grammar, which seldom streams).
constexpr std::size_t kNotedOthers = 4096;

// The lines go into `keep` as well when it is given.
void survey_range(std::string_view program, RangeSurvey& r,
                  std::vector<std::string_view>* keep) {
  for (LineWalker walk(program.substr(0, r.end), r.start); !walk.done();) {
    const std::size_t start = walk.pos();
    const std::string_view line = walk.next();
    if (keep != nullptr) keep->push_back(line);
    const std::size_t index = r.lines++;
    std::size_t words = 0;
    const QuickForm form = quick_classify(line, program.size() - start, words);
    if (form == QuickForm::Blank) {
      r.kinds.push_back(LineKind::Blank);
      continue;
    }
    ++r.non_blank;
    if (form == QuickForm::Quick) {
      r.kinds.push_back(LineKind::Decoded);
      r.quick_words += words;
      continue;
    }
    r.kinds.push_back(LineKind::Other);
    // no line the quick decoder takes starts with a structure keyword: its
    // first word is an address, a G or M word or CR
    const structure_scan::StructureWord word = structure_scan::structure_word(line);
    if (word != structure_scan::StructureWord::Other)
      r.keywords.push_back(structure_scan::KeywordLine{index + 1, line, word});
    if (r.others.size() < kNotedOthers) r.others.emplace_back(start, index);
    else r.more_others = true;
  }
}

}  // namespace

bool may_stream(std::string_view program, const state::State& state, const runtime::PathOptions& options) {
  // streaming keeps no jump table: a run whose targets a later program may
  // ask for is taken in memory
  return program.size() >= options.stream_min_bytes && !state.record_all_jump_targets;
}

bool keeps_quick_cells(std::size_t threads) {
  return threads >= 2 && runtime::runs_in_flight() <= 1;
}

bool surveys_in_memory(std::string_view program, std::size_t threads) {
  return program.size() >= limits::kMemorySurveyMinBytes && !keeps_quick_cells(threads);
}

ProgramSurvey survey_program(std::string_view program, std::size_t threads, bool for_memory) {
  const std::size_t wanted =
      (threads >= 2 && program.size() >= limits::kParallelDecodeMinBytes) ? 8 * threads : 1;
  ProgramSurvey survey;
  survey.started = std::chrono::steady_clock::now();
  for (const auto& [start, end] : cut_byte_ranges(program, wanted)) {
    RangeSurvey& r = survey.ranges.emplace_back();
    r.start = start;
    r.end = end;
  }
  if (for_memory && survey.ranges.size() == 1) {
    // the lines are split as they are walked, rather than by a walk of
    // their own (lines of 16 bytes or more taking the room reserved)
    survey.lines.reserve(program.size() / 16 + 1);
    survey_range(program, survey.ranges[0], &survey.lines);
    survey.holds_lines = true;
    return survey;
  }
  runtime::for_each_on_pool(survey.ranges.size(),
                   [&](std::size_t k) { survey_range(program, survey.ranges[k], nullptr); });
  return survey;
}

std::vector<structure_scan::KeywordLine> ProgramSurvey::keyword_lines() const {
  std::vector<structure_scan::KeywordLine> out;
  std::size_t before = 0;  // lines of the ranges before
  for (const RangeSurvey& r : ranges) {
    for (structure_scan::KeywordLine k : r.keywords) {
      k.number += before;
      out.push_back(k);
    }
    before += r.lines;
  }
  return out;
}

}  // namespace kelvane::line_driver
