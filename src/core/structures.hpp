#pragma once
// The control structures IF/ELSE, WHILE, FOR, LOOP and REPEAT: the recursive
// rules that run them, and their parts, which the frame-stack executor (vm)
// shares so that both run them alike (the children of each structure and
// whether a loop runs another pass under the iteration limit).
#include <cstddef>
#include <optional>
#include <string>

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

Result<Flow> interpret_statement_if(const Pair& if_statement, OutputRows& rows, State& state);
Result<Flow> interpret_statement_while(const Pair& while_statement, OutputRows& rows, State& state);
Result<Flow> interpret_statement_for(const Pair& for_statement, OutputRows& rows, State& state);
Result<Flow> interpret_statement_loop(const Pair& loop_statement, OutputRows& rows, State& state);
Result<Flow> interpret_statement_repeat_until(const Pair& repeat_until_statement, OutputRows& rows,
                                              State& state);

struct IfParts {
  Pair condition;
  Pair then_body;
  std::optional<Pair> else_body;
};
// The children of an `if_statement` node; a comment among them is written
// into the current row.
Result<IfParts> if_parts(const Pair& if_statement, OutputRows& rows, const State& state);

struct WhileParts {
  Pair condition;
  Pair body;
};
// The children of a `while_statement` node.
Result<WhileParts> while_parts(const Pair& while_statement);
// Whether a WHILE runs another pass after `passes` finished ones: its
// condition holds and the limit is not reached. At the limit the loop fails,
// whatever the condition.
Result<bool> while_pass_due(const Pair& condition, std::size_t passes, State& state);

struct RepeatParts {
  Pair body;
  Pair condition;
};
// The children of a `repeat_until_statement` node.
Result<RepeatParts> repeat_until_parts(const Pair& repeat_until_statement, const State& state);
// Whether a LOOP runs another pass after one finished: always, the pass
// counted, until the iteration limit fails it.
Result<bool> loop_pass_due(std::size_t& passes, const State& state);
// Whether a REPEAT runs another pass after one finished: the pass is
// counted, then the UNTIL condition is read.
Result<bool> repeat_pass_due(const Pair& condition, std::size_t& passes, State& state);

// A FOR under way: its counter variable and end value.
struct ForLoop {
  std::string counter;
  double end = 0.0;
  std::size_t line = 0;  // line of the FOR's assignment, for its errors
};
// A started FOR: its counter holds the start value (recorded as a variable
// change) and the end value is evaluated.
struct ForStart {
  ForLoop loop;
  Pair body;
};
Result<ForStart> start_for(const Pair& for_statement, OutputRows& rows, State& state);
// Whether a started FOR runs its first pass: its counter is a variable (not
// an axis or a block address) within the end value.
bool for_first_pass_due(const ForLoop& loop, const State& state);
// After a FOR pass: the counter steps by 1 (recorded as a variable change);
// whether another pass runs. A counter that adding 1 no longer changes
// (2^53 and beyond, an infinity) would repeat the same pass forever: refused.
Result<bool> for_next_pass_due(const ForLoop& loop, OutputRows& rows, State& state);

}  // namespace kelvane::interpret_rules
