#pragma once
// The plan of an in-memory run of the line driver: what the first pass
// learns of every line, the refused lines parsed in chunks, how each line
// runs and the jump table of the lines. Not for use outside the module.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "language/errors.hpp"
#include "runtime/options.hpp"
#include "line_driver/lines.hpp"
#include "line_driver/quick.hpp"
#include "line_driver/survey.hpp"
#include "core/jumps.hpp"
#include "core/state.hpp"
#include "language/parse_failure.hpp"
#include "language/parse_tree.hpp"

namespace kelvane::line_driver {

// The cells of the quick lines of a run in memory, kept from the pass that
// sorted the lines, chunk by chunk of `chunk_lines` lines, so that a quick
// line is decoded once. A chunk is let go once the run has left it (a line
// run again after a jump back is decoded again).
class KeptCells {
 public:
  struct Chunk {
    // room for the most cells the chunk's lines may hold, only the cells
    // written ever touched
    std::unique_ptr<QuickCell[]> cells;
    // each line's first cell, and the end of the last line's (a line
    // without cells is no quick line)
    std::vector<std::uint32_t> starts;
  };
  KeptCells() = default;
  KeptCells(std::size_t chunk_lines, std::size_t chunks)
      : chunk_lines_(chunk_lines), chunks_(chunks) {}
  Chunk& chunk(std::size_t k) { return chunks_[k]; }
  // The cells of line i, empty when none were kept.
  std::span<const QuickCell> line(std::size_t i) const {
    if (chunk_lines_ == 0) return {};
    const std::size_t k = i / chunk_lines_;
    if (k >= chunks_.size()) return {};
    const Chunk& c = chunks_[k];
    const std::size_t j = i - k * chunk_lines_;
    if (j + 1 >= c.starts.size()) return {};
    return {c.cells.get() + c.starts[j], c.starts[j + 1] - c.starts[j]};
  }
  // The run is at line i: the chunks before its chunk are let go.
  void reached(std::size_t i) {
    if (chunk_lines_ == 0) return;
    const std::size_t k = std::min(i / chunk_lines_, chunks_.size());
    for (; released_ < k; ++released_) chunks_[released_] = Chunk{};
  }

 private:
  std::size_t chunk_lines_ = 0;
  std::vector<Chunk> chunks_;
  std::size_t released_ = 0;  // the chunks before it are let go
};

// How each line runs, in four bytes a line: skipped; decoded (again) and
// run, the quick decoder's line (kDecodedLine) or one it leaves to the word
// decoder (kWordLine, not offered to the quick decoder again); or its block
// of the sparse parse run (the block's token index, offset by kGrammarLine).
inline constexpr std::uint32_t kSkipLine = 0;
inline constexpr std::uint32_t kDecodedLine = 1;
inline constexpr std::uint32_t kWordLine = 2;
inline constexpr std::uint32_t kGrammarLine = 3;
// Whether a line so marked is decoded (by the quick or the word decoder) as
// it runs.
constexpr bool decoded_as_it_runs(std::uint32_t exec) {
  return exec == kDecodedLine || exec == kWordLine;
}

// What the first pass leaves for the second: the kind of every line (Blank,
// Decoded or Grammar), the continuation lines, in ascending order, and the
// counts of the statistics line. The quick decoder's lines are sorted by its
// counting pass, the others by the word decoder's, and a line is decoded
// again when it runs; for a run whose quick lines go straight into its
// batches, the quick decoder's pass decodes them and keeps their cells for
// the run instead.
struct LineKinds {
  std::vector<LineKind> kinds;
  // kWordLine for each line the word decoder takes, else kSkipLine: how the
  // plan's lines run begins as this
  std::vector<std::uint32_t> exec;
  KeptCells kept;
  std::vector<std::size_t> continuation;
  std::size_t non_blank = 0;
  std::size_t needs_grammar = 0;
  std::size_t total_words = 0;
  std::size_t chunks = 1;  // decoded in parallel chunks
  bool has_goto = false;   // a refused line holds the letters GOTO
};

// Decodes the lines, in parallel chunks for a large program on up to
// `threads` threads, and notes the lines a string literal over several lines
// holds.
LineKinds survey_lines(const LineTable& lines, std::size_t byte_length,
                       std::size_t threads = runtime::pool_threads());
// The same for a run whose quick lines go straight into its batches: their
// cells are kept for the run.
LineKinds decode_lines_kept(const LineTable& lines, std::size_t byte_length,
                            std::size_t threads);
// The same from a survey of the program's byte ranges (the lines of its
// ranges, in order, are `lines`): only the lines the quick decoder left are
// decoded, range by range on the pool.
LineKinds survey_lines(const LineTable& lines, const ProgramSurvey& ranges);

// The refused lines of one chunk of whole lines and what their sparse parse
// gave.
struct SparseChunk {
  std::size_t first = 0;  // its lines [first, end)
  std::size_t end = 0;
  bool has_grammar = false;
  std::shared_ptr<const types::ParseTree> tree;  // shares the HeldTree; null: not held
  std::optional<types::ParseFailure> failure;    // in program lines
  bool no_program = false;
  std::optional<std::size_t> missing_block;  // the first refused line that produced no block
  state::StrSet named;                        // keys of its jump statements
  std::vector<std::pair<std::size_t, std::string>> keys;  // jump keys of its blocks, by line
  bool jumps_back = false;  // a jump of its lines may land behind it (GOTO, GOTOB, GOTOC)
};

// A chunk parsed on a thread of its own while the one before it runs
// (plan.cpp).
struct ParseAhead;

// How each line runs, and the jump targets of the lines: only the keys the
// program's jump statements name (most block numbers are never jumped to).
struct Plan {
  Plan();
  Plan(Plan&&);
  Plan& operator=(Plan&&);
  ~Plan();

  std::vector<std::uint32_t> exec;
  std::vector<LineKind> kinds;
  KeptCells kept;  // of the quick lines, when kept
  std::vector<SparseChunk> chunks;
  std::vector<std::size_t> reparsed;  // chunks parsed again while running, oldest first
  // when no jump lands behind the line it jumps from, the trees of the
  // chunks the run has passed are let go: from this chunk on they may be held
  bool forward_only = false;
  std::size_t passed = 0;
  interpret_rules::JumpTable table;
  // the chunk after the one parsed again last, parsed meanwhile on another
  // thread (last: it reads the kinds, which outlive it)
  std::unique_ptr<ParseAhead> ahead;
};

// The plan of the lines: the sparse parse in chunks, the jump table of the
// keys the jumps name, parsed in parallel on up to `threads` threads. An
// error of the parse is the whole text's first.
errors::Result<Plan> plan_lines(std::string_view program, const LineTable& lines,
                                LineKinds&& survey, const state::State& state,
                                const runtime::PathOptions& options, std::size_t threads);

// The block of grammar line `i`. `chunk` is where the search for the line's
// chunk begins (the chunk of the line run before), and becomes that chunk.
errors::Result<types::Pair> grammar_block(Plan& plan, std::size_t i, std::size_t& chunk,
                                          std::string_view program,
                                          const LineTable& lines);

// Lets go the trees of the chunks wholly before line `i` when the run
// cannot return to them (the plan's forward_only).
void release_passed_trees(Plan& plan, std::size_t i);

// Every jump key of the lines, into `known`, as the table of all of them
// orders them: what the jump hints know of this program.
errors::Status note_all_jump_targets(Plan& plan, std::string_view program,
                                     const LineTable& lines,
                                     state::StrSet& known);

}  // namespace kelvane::line_driver
