#pragma once
// Blocks and statements: what both executors do alike to every block (open
// its row, apply its children, finish it), and the rules of one `block`,
// `statement` and `control` node.
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/flow.hpp"
#include "output/output.hpp"
#include "core/state.hpp"
#include "language/errors.hpp"
#include "language/parse_tree.hpp"

namespace kelvane::interpret_rules {

using errors::Result;
using errors::Status;
using output::OutputRows;
using state::State;
using types::Pair;

// One block being run: what both executors do alike to every block. The
// row is opened, every child but a `control` node is applied, and the block
// is finished.
struct BlockRun {
  std::size_t line = 0;
  bool ran_statement = false;

  // Flushes the previous row and opens the block's own.
  static Result<BlockRun> open(const Pair& block, OutputRows& rows);
  // Applies a child that is not a `control` node (block number, label,
  // statement, DEF, frame instruction, comment): its flow, End after an
  // end-of-program M word; nothing for a child of any other rule.
  Result<std::optional<Flow>> apply(const Pair& child, OutputRows& rows, State& state);
  // The block's last step once a statement ran: arc centres are rotated
  // with the frame.
  Status close(OutputRows& rows, const State& state) const;
};

// Runs one `block` node: flushes the previous row, opens this block's row and
// applies the block's parts in source order.
errors::Result<Flow> interpret_block(const types::Pair& block, output::OutputRows& rows,
                                     state::State& state);

// Runs one `statement` node; never returns a jump.
errors::Result<Flow> interpret_statement(const types::Pair& statement, output::OutputRows& rows,
                                         state::State& state);

// Runs the children of one `control` node in order (structures, jumps,
// IF ... GOTO runs, CASE, GOTOS).
errors::Result<Flow> interpret_control(const types::Pair& control, output::OutputRows& rows,
                                       state::State& state);

// Writes a comment's text into the current row's "comment" cell.
void write_comment_cell(OutputRows& rows, std::string_view text);

}  // namespace kelvane::interpret_rules
