#pragma once
// The block interpreter's entry: what the executors of a program (the
// program entry, the line driver) run it with: a block list, one block, the
// flow they hand back, and the run's block shortcuts.
//
// The rules themselves are declared by topic, each header naming one part of
// the NC language:
//   core/flow.hpp                 Flow, JumpRequest
//   core/jumps.hpp                jump keys, jump tables, GOTO..., CASE
//   core/block_lists.hpp          the parts of a block list both executors share
//   core/structures.hpp           IF/ELSE, WHILE, FOR, LOOP, REPEAT and their parts
//   core/blocks.hpp               blocks, statements, control nodes
//   core/block_shortcuts.hpp      the run's quicker ways to run blocks
//   core/words.hpp                G, M and N words
//   core/error_context.hpp        the line and text an error points at
//   core/expressions.hpp          expressions and conditions
//   core/variables.hpp            variables and arrays
//   core/strings.hpp              text values and text functions
//   core/builtin_functions.hpp    arguments of the built-in functions
//   core/assignments.hpp          assignments, IC and DEF
//   core/frame_instructions.hpp   TRANS, ATRANS, ROT, AROT
#include "core/block_shortcuts.hpp"
#include "core/blocks.hpp"
#include "core/flow.hpp"
#include "output/output.hpp"
#include "core/state.hpp"
#include "language/errors.hpp"
#include "language/parse_tree.hpp"

namespace kelvane::interpret_rules {

using errors::Result;
using output::OutputRows;
using state::State;
using types::Pair;

// Runs one `blocks` node with its own jump table and label scope; counts the
// backward jumps placed in it against the iteration limit.
Result<Flow> interpret_blocks(const Pair& blocks, OutputRows& rows, State& state);

}  // namespace kelvane::interpret_rules
