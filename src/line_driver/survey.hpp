#pragma once
// The one pass over a program large enough to stream: what it learns of
// the lines, and whether the run may stream.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/state.hpp"
#include "language/structure_scan.hpp"
#include "line_driver/lines.hpp"
#include "runtime/options.hpp"

namespace kelvane::line_driver {

// What a pass over the lines learns of a line: nothing to run, the word
// decoder's (the quick decoder's lines among them), or the grammar's. A
// survey of byte ranges leaves a line the quick decoder does not take as
// Other, for the word decoder to sort when the run needs its kind.
enum class LineKind : std::uint8_t { Blank, Decoded, Grammar, Other };

// Line kinds in two bits each: a survey of a program that streams keeps them
// all for nothing, so they cost a quarter of a byte a line.
class PackedKinds {
 public:
  [[gnu::always_inline]] void push_back(LineKind kind) {
    last_ |= static_cast<std::uint64_t>(kind) << (2 * (size_ % 32));
    if (++size_ % 32 == 0) {
      words_.push_back(last_);
      last_ = 0;
    }
  }
  LineKind operator[](std::size_t i) const noexcept {
    const std::uint64_t word = i / 32 < words_.size() ? words_[i / 32] : last_;
    return static_cast<LineKind>((word >> (2 * (i % 32))) & 3u);
  }
  std::size_t size() const noexcept { return size_; }
  // Every kind, written from `out` on, a word of them at a time.
  void unpack(LineKind* out) const {
    for (const std::uint64_t word : words_) {
      for (std::size_t j = 0; j < 32; ++j) out[j] = static_cast<LineKind>((word >> (2 * j)) & 3u);
      out += 32;
    }
    for (std::size_t j = 0; j < size_ % 32; ++j)
      out[j] = static_cast<LineKind>((last_ >> (2 * j)) & 3u);
  }

 private:
  std::vector<std::uint64_t> words_;  // every full word of 32 kinds
  std::uint64_t last_ = 0;            // the kinds behind them
  std::size_t size_ = 0;
};

// What one pass over a program large enough to stream learns of the lines of
// one byte range (whole lines). Most lines of such programs are the quick
// decoder's (line_driver/quick.hpp), and only the others can open or close a
// structure, be refused by the word decoder or jump.
struct RangeSurvey {
  std::size_t start = 0;  // the byte range [start, end)
  std::size_t end = 0;
  std::size_t lines = 0;
  std::size_t non_blank = 0;
  // the kind of each of its lines: Blank, Decoded (the quick decoder's) or
  // Other; and the words the word decoder makes of its quick lines
  PackedKinds kinds;
  std::size_t quick_words = 0;
  // the first lines the quick decoder does not take: their starts (in the
  // program) and their 0-based indices in the range
  std::vector<std::pair<std::size_t, std::size_t>> others;
  bool more_others = false;  // the range holds more of them than were noted
  // its structure keyword lines, numbered in the range
  std::vector<structure_scan::KeywordLine> keywords;
};
struct ProgramSurvey {
  std::vector<RangeSurvey> ranges;
  std::chrono::steady_clock::time_point started;  // when the pass began
  // The program's lines, when the pass kept them for a run in memory
  // (`holds_lines`): a pass over one range does.
  LineTable lines;
  bool holds_lines = false;
  // Every structure keyword line of the program, numbered in it.
  std::vector<structure_scan::KeywordLine> keyword_lines() const;
};
// Whether the word decoder surely decodes the line (without its line end) to
// words, and how many (`words`): a line of at most 62 bytes, of which 64 may
// be read (`readable`: how many from its start on), of blanks and upper-case
// words, each behind a blank or at the line's start: a block number first,
// address words of a plain number, G words of a known code, M words, and a
// comment.
// Such a line needs no sorting by the quick decoder before the run, which
// decodes it as it runs it. False for any other line, which may be the word
// decoder's all the same.
bool plain_words_line(std::string_view line, std::size_t readable, std::size_t& words);
// Surveys the program's lines, the ranges at once on up to `threads` of the
// pool's threads; a survey for a run in memory (`for_memory`) of one range
// keeps the lines as it walks them.
ProgramSurvey survey_program(std::string_view program,
                             std::size_t threads = runtime::pool_threads(),
                             bool for_memory = false);
// The survey of a program that may stream or is surveyed for its run in
// memory (`for_memory`), unless a line within its first megabyte opens a
// structure: such a program takes no line driver, and its structure check
// reads the text itself rather than a survey made for it. A survey of one
// range looks for that line as it walks the lines, a survey of more ranges
// before it begins.
std::optional<ProgramSurvey> survey_unless_structured(std::string_view program,
                                                      std::size_t threads, bool for_memory);
// Whether a run of the program may be streamed, so that a survey of it serves.
bool may_stream(std::string_view program, const state::State& state, const runtime::PathOptions& options);
// Whether a run in memory on `threads` of the pool's threads keeps the cells
// of its quick lines from the pass that sorts them, for its quick lane
// (plan.hpp, KeptCells): a run alone on the machine does. While other runs
// are in flight, each on a core or so of its own, the lines are only sorted
// and decoded again as they run: the cells cost fresh memory, some three
// times the program's bytes, whose pages cost them about what decoding again
// does.
bool keeps_quick_cells(std::size_t threads);
// Whether a program that may not stream is surveyed all the same, for its
// structure check and its run in memory (which reads the kinds of its lines
// from the survey rather than sorting them again): a large one whose run
// does not keep its quick lines' cells.
bool surveys_in_memory(std::string_view program, std::size_t threads);

}  // namespace kelvane::line_driver
