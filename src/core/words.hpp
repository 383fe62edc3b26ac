#pragma once
// The rules of single words of a block, which every engine applies through
// these routines: G words and what they do to the state, block numbers, M
// words, the columns they write, and the check for axis words written
// without a blank.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "output/output.hpp"
#include "core/state.hpp"
#include "language/errors.hpp"
#include "language/modal_groups.hpp"
#include "language/parse_tree.hpp"

namespace kelvane::interpret_rules {

// The interned columns the words of a block write, on every path.
struct Columns {
  std::string_view n = output::intern_column("N");
  std::string_view comment = output::intern_column("comment");
  std::string_view m = output::intern_column("M");
  std::string_view t = output::intern_column("T");
  std::string_view call = output::intern_column("non_returning_function_call");
};
const Columns& columns();

// A classified G word: its group column (an interned, process-lifetime name)
// and its upper-case text.
struct GCommand {
  std::string_view column;
  std::string text;
};

// The working plane a G word (upper case) selects: 0 for G17, 1 for G18,
// 2 for G19; nothing for another word.
inline std::optional<std::uint8_t> selected_plane(std::string_view g) {
  if (g.size() == 3 && g[0] == 'G' && g[1] == '1' && g[2] >= '7' && g[2] <= '9')
    return static_cast<std::uint8_t>(g[2] - '7');
  return std::nullopt;
}

// What a G word (upper case) of the group `column` does to the state besides
// its cell: G17, G18, G19 select the working plane. Every engine's G words
// land here (the quick lane's, of its plane column, through selected_plane).
inline void apply_g_word(std::string_view column, std::string_view g, state::State& state) {
  if (column != modal_groups::kPlaneColumn) return;
  if (auto plane = selected_plane(g)) state.active_plane = *plane;
}

// Classifies one `g_command` node and applies what it does to the state
// (apply_g_word).
errors::Result<GCommand> interpret_g_command(const types::Pair& node, state::State& state);

// The cells of a row as the rules of words and assignments write them: a
// sink with number(column, value) and text(column, text), and cell_map()
// when the row is a CellMap (the rotated geometry writes its cells there; a
// sink without one never runs under a rotation).
struct RowCells {
  output::CellMap& cells;
  void number(std::string_view column, double v) { cells.put_number(column, v); }
  void text(std::string_view column, std::string_view t) { cells.put_text(column, t); }
  output::CellMap& cell_map() { return cells; }
};

// The "N" cell of a block number: its digits as written, leading zeros
// kept. `Cells` is a sink with text(column, text) (RowCells, or the decoded
// lines' sinks); the quick lane writes the same digits as an integer.
template <typename Cells>
inline void write_block_number(Cells& cells, std::string_view digits) {
  cells.text(columns().n, digits);
}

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
