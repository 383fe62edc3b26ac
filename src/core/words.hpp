#pragma once
// The rules of single words of a block that the per-line decoder applies as
// well: G words and their group, block numbers, M words, and the check for
// axis words written without a blank.
#include <cstddef>
#include <string>
#include <string_view>

#include "output/output.hpp"
#include "core/state.hpp"
#include "language/errors.hpp"
#include "language/parse_tree.hpp"

namespace kelvane::interpret_rules {

// A classified G word: its group column (an interned, process-lifetime name)
// and its upper-case text.
struct GCommand {
  std::string_view column;
  std::string text;
};

// Classifies one `g_command` node and applies the working-plane side effect
// of G17/G18/G19.
errors::Result<GCommand> interpret_g_command(const types::Pair& node, state::State& state);

// Writes the "N" cell of one `block_number` node.
void interpret_block_number(const types::Pair& node, output::OutputRows& rows);

// Appends one M word (upper-cased here) to the "M" cell; at most five per block.
// The sixth is an error that shows the source line (`no_line` where the
// state cannot find it), looked up only then: most blocks with M words are
// fine, and finding a line costs a search.
errors::Status insert_m_key(output::CellMap& cells, std::string_view text, std::size_t line,
                            const state::State& state, std::string_view no_line);

// Whether an M word ends the program (M2, M17, M30 with any leading zeros).
bool is_end_of_program_m_code(std::string_view text);

// Whether a call name looks like axis words written without a blank (X10Y20).
bool looks_like_axis_word_typo(std::string_view name);

}  // namespace kelvane::interpret_rules
