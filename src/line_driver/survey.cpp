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

// Where each line starts goes into `keep` as well when it is given. False, the pass
// stopping there, at a line that opens a structure and starts before
// `opening_before`.
bool survey_range(std::string_view program, RangeSurvey& r, LineTable* keep,
                  std::size_t opening_before = 0) {
  for (LineWalker walk(program.substr(0, r.end), r.start); !walk.done();) {
    const std::size_t start = walk.pos();
    const std::string_view line = walk.next();
    if (keep != nullptr) keep->add(start);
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
    if (word != structure_scan::StructureWord::Other) {
      if (start < opening_before && structure_scan::opens_structure(line, word)) return false;
      r.keywords.push_back(structure_scan::KeywordLine{index + 1, line, word});
    }
    if (r.others.size() < kNotedOthers) r.others.emplace_back(start, index);
    else r.more_others = true;
  }
  return true;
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

namespace {

constexpr std::size_t kLookForStructureBytes = std::size_t{1} << 20;

std::size_t wanted_ranges(std::string_view program, std::size_t threads) {
  return (threads >= 2 && program.size() >= limits::kParallelDecodeMinBytes) ? 8 * threads : 1;
}

// The program's ranges, each line in one of them; nothing, the pass stopping
// there, at a line that opens a structure and starts before
// `opening_before` (of a pass over one range).
std::optional<ProgramSurvey> survey_ranges(std::string_view program, std::size_t threads,
                                           bool for_memory, std::size_t opening_before) {
  ProgramSurvey survey;
  survey.started = std::chrono::steady_clock::now();
  for (const auto& [start, end] : cut_byte_ranges(program, wanted_ranges(program, threads))) {
    RangeSurvey& r = survey.ranges.emplace_back();
    r.start = start;
    r.end = end;
  }
  if (survey.ranges.size() == 1) {
    // a survey for a run in memory splits the lines as it walks them, rather
    // than leaving them to a walk of their own (lines of 16 bytes or more
    // taking the room reserved)
    LineTable* keep = nullptr;
    if (for_memory) {
      survey.lines = LineTable(program, program.size() / 16 + 1);
      keep = &survey.lines;
    }
    if (!survey_range(program, survey.ranges[0], keep, opening_before)) return std::nullopt;
    if (keep != nullptr) keep->close();
    survey.holds_lines = for_memory;
    return survey;
  }
  runtime::for_each_on_pool(survey.ranges.size(),
                   [&](std::size_t k) { survey_range(program, survey.ranges[k], nullptr); });
  return survey;
}

}  // namespace

std::optional<ProgramSurvey> survey_unless_structured(std::string_view program,
                                                      std::size_t threads, bool for_memory) {
  // the pass over one range looks for the structure itself, the lines
  // before it walked once
  if (wanted_ranges(program, threads) == 1)
    return survey_ranges(program, threads, for_memory, kLookForStructureBytes);
  if (structure_scan::opens_structure_within(program, kLookForStructureBytes)) return std::nullopt;
  return survey_ranges(program, threads, for_memory, 0);
}

ProgramSurvey survey_program(std::string_view program, std::size_t threads, bool for_memory) {
  return *survey_ranges(program, threads, for_memory, 0);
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
