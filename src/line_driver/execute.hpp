#pragma once
// The executor of decoded lines: writes a decoded line's cells and updates
// the interpreter state as the grammar path would for the same line.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "language/errors.hpp"
#include "core/block_shortcuts.hpp"
#include "core/flow.hpp"
#include "line_driver/decode.hpp"
#include "output/output.hpp"
#include "core/state.hpp"

namespace kelvane::line_driver {

using interpret_rules::Flow;

// Runs one decoded line: closes the previous row (unless the line has no
// content), writes this line's cells and updates the state. Continue or End.
errors::Result<Flow> execute_decoded(const DecodeResult::Decoded& line,
                                     std::span<const Word> chunk_words, output::OutputRows& rows,
                                     state::State& state);

// Whether a decoded line is the grammar's to run after all: the variable of
// one of its lone-variable expressions, or the name that expression is
// assigned to, is a STRING variable, so that a text would be read or
// assigned where the decoded line handles numbers.
bool lone_variable_is_text(const DecodeResult::Decoded& line, std::span<const Word> chunk_words,
                           const state::State& state);
inline bool needs_grammar_to_run(const DecodeResult::Decoded& line,
                                 std::span<const Word> chunk_words, const state::State& state) {
  return line.has_lone_variable && lone_variable_is_text(line, chunk_words, state);
}

// Whether a line of a parsed program may stand as a block without the nodes
// of its words: DecodedBlocks runs it from its text (it has content
// and no label, which a jump table would read from its node).
bool skimmable_line(std::string_view line);

// The shortcuts of a parsed program's run: a block the decoder takes (one
// line, no control) runs as the decoded line it is, decoded once by its node
// (a loop's body runs its blocks again on every pass), and a condition the
// decoder takes is evaluated from steps compiled once (see
// compile_condition_text) while the table holds its variables. They keep
// this thread's caches, emptied for the run: the words borrow the tree's text.
struct DecodedCaches;
class DecodedBlocks final : public interpret_rules::BlockShortcuts {
 public:
  DecodedBlocks();
  ~DecodedBlocks();
  DecodedBlocks(const DecodedBlocks&) = delete;
  DecodedBlocks& operator=(const DecodedBlocks&) = delete;
  std::optional<errors::Result<Flow>> run_block(const types::Pair& block, output::OutputRows& rows,
                                                state::State& state) override;
  std::optional<errors::Result<bool>> evaluate_condition(const types::Pair& condition,
                                                         state::State& state) override;

 private:
  std::unique_ptr<DecodedCaches> caches_;  // taken from the runs that ended, given back
};

}  // namespace kelvane::line_driver
