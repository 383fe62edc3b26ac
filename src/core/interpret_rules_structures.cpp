/*
 * Reads the parts of IF, WHILE, FOR, LOOP and REPEAT ... UNTIL nodes and runs them recursively,
 * with each per-pass decision kept in a separate function. Every loop runs its body through
 * run_passes, which repeats LoopBody::run and asks the loop's rule after each pass whether to go
 * on. The WHILE, LOOP and REPEAT rules compare a pass count with state.iteration_limit and fail
 * with the loop-limit error once it is reached. FOR instead steps a numeric counter in the symbol
 * table and records each change on the output rows. The _at forms move a caller's handle across
 * the statement's children, and the plain forms run them on a copy.
 */
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/interpret_rules_internal.hpp"
#include "core/assignments.hpp"
#include "core/block_lists.hpp"
#include "core/blocks.hpp"
#include "core/error_context.hpp"
#include "core/expressions.hpp"
#include "core/flow.hpp"
#include "core/interpret_rules.hpp"
#include "core/structures.hpp"

// The structures IF/ELSE, WHILE, FOR, LOOP and REPEAT ... UNTIL: their parts,
// the rules that decide on another pass under the iteration limit (shared
// with the frame-stack executor), and their recursive runs.
namespace kelvane::interpret_rules {

using errors::fail;

namespace {

// Raised when adding 1 leaves the counter unchanged, which happens for doubles of magnitude 2^53
// and above.
ParsingError for_counter_stuck(std::string_view counter, double value, std::size_t line,
                               const State& state) {
  return ParsingError::with_context(
      line, line_text_of(state, line), "FOR statement",
      fmt("FOR counter '{}' stays at {} when 1 is added; the loop would never end", counter,
          errors::float_text(value)));
}

// An end value of +inf: counting up by 1 never passes it, and the counter
// stops changing only after some 2^53 passes.
ParsingError for_end_unreachable(std::string_view counter, double start, std::size_t line,
                                 const State& state) {
  return ParsingError::with_context(
      line, line_text_of(state, line), "FOR statement",
      fmt("FOR counter '{}' would count from {} up to the end value inf and never end; a FOR "
          "loop needs a finite end value",
          counter, errors::float_text(start)));
}

}  // namespace

namespace {

// The token indices of an `if_statement`'s condition and bodies (else_body 0:
// none); a comment among them is written into the current row.
struct IfNodes {
  std::uint32_t condition = 0;
  std::uint32_t then_body = 0;
  std::uint32_t else_body = 0;
};
// Walks the children once: the first blocks child becomes the then-body and the second the
// else-body, while a third fails with InvalidElementCount{3, 4}. A later condition child replaces
// an earlier one. Comments are written into the row as they are met, so each call writes them
// again.
Result<IfNodes> if_nodes(const Pair& if_statement, OutputRows& rows, const State& state) {
  IfNodes nodes;
  const std::uint32_t end = if_statement.children_end();
  for (std::uint32_t i = if_statement.children_begin(); i < end;
       i = if_statement.next_sibling(i)) {
    switch (if_statement.rule_at(i)) {
      case Rule::condition:
        nodes.condition = i;
        break;
      case Rule::comment:
        write_comment_cell(rows, if_statement.node_at(i).as_str());
        break;
      case Rule::blocks:
        if (nodes.then_body == 0) nodes.then_body = i;
        else if (nodes.else_body == 0) nodes.else_body = i;
        else return fail(errors::InvalidElementCount{3, 4});
        break;
      default:
        return fail(unexpected_rule("interpret_statement_if",
                                    "Unexpected rule in interpret_statement_if: ",
                                    if_statement.node_at(i), state));
    }
  }
  // A missing condition is reported with the statement's context, a missing then-body only as a
  // count.
  if (nodes.condition == 0) {
    return fail(annotate_error(if_statement, "interpret_statement_if", "missing condition", state));
  }
  if (nodes.then_body == 0) return fail(errors::InvalidElementCount{1, 0});
  return nodes;
}

}  // namespace

Result<IfParts> if_parts(const Pair& if_statement, OutputRows& rows, const State& state) {
  auto nodes = if_nodes(if_statement, rows, state);
  if (!nodes) return fail(std::move(nodes.error()));
  std::optional<Pair> else_body;
  // The else part stays empty when the statement has no second blocks child.
  if (nodes->else_body != 0) else_body = if_statement.node_at(nodes->else_body);
  return IfParts{if_statement.node_at(nodes->condition), if_statement.node_at(nodes->then_body),
                 std::move(else_body)};
}

Result<WhileParts> while_parts(const Pair& while_statement) {
  auto parts = two_children(while_statement);
  if (!parts) return fail(std::move(parts.error()));
  return WhileParts{(*parts)[0], (*parts)[1]};
}

// The condition is evaluated before the limit is checked, so its side effects and errors come
// first. With a limit of 3, passes 0 to 2 follow the condition, and passes 3 fails with the
// loop-limit error even when the condition is false.
Result<bool> while_pass_due(const Pair& condition, std::size_t passes, State& state) {
  auto holds = evaluate_condition(condition, state);
  if (!holds) return fail(std::move(holds.error()));
  if (*holds && passes < state.iteration_limit) return true;
  if (passes >= state.iteration_limit) return fail(loop_limit(state));
  return false;
}

// Only the first blocks child and the first condition child are taken; a duplicate of either, or
// any other rule, fails as unexpected. The count error reports how many of the two were found.
Result<RepeatParts> repeat_until_parts(const Pair& repeat_until_statement, const State& state) {
  std::optional<Pair> body;
  std::optional<Pair> condition;
  for (Pair child : repeat_until_statement.into_inner()) {
    if (child.as_rule() == Rule::blocks && !body) body = child;
    else if (child.as_rule() == Rule::condition && !condition) condition = child;
    else {
      return fail(unexpected_rule("interpret_statement_repeat_until",
                                  "Unexpected rule in interpret_statement_repeat_until: ", child,
                                  state));
    }
  }
  if (!body || !condition) {
    return fail(errors::InvalidElementCount{2, (body ? 1u : 0u) + (condition ? 1u : 0u)});
  }
  return RepeatParts{*body, *condition};
}

// Counts the pass about to start and never answers false, so a LOOP ends only through a
// non-continuing Flow or the limit. With a limit of 3 the body runs three times, and the third
// count fails.
Result<bool> loop_pass_due(std::size_t& passes, const State& state) {
  ++passes;
  if (passes >= state.iteration_limit) return fail(loop_limit(state));
  return true;
}

// The pass is counted before the condition is read, so reaching the limit fails even when the
// condition would now hold. Below the limit, another pass runs while the UNTIL condition is false.
Result<bool> repeat_pass_due(const Pair& condition, std::size_t& passes, State& state) {
  if (auto counted = loop_pass_due(passes, state); !counted) return counted;
  auto holds = evaluate_condition(condition, state);
  if (!holds) return fail(std::move(holds.error()));
  return !*holds;
}

// Expects the counter assignment, the end expression and the body, in that order. The assignment
// runs first and is recorded on the rows, so the end expression is evaluated after the counter is
// set. A string start fails. A +inf end fails whenever the counter would enter the loop at all.
Result<ForStart> start_for(const Pair& for_statement, OutputRows& rows, State& state) {
  auto parts = for_statement.into_inner();
  auto assignment = parts.next();
  auto end_expr = parts.next();
  auto body = parts.next();
  if (!assignment || !end_expr || !body) {
    return fail(errors::InvalidElementCount{3, assignment ? (end_expr ? 2u : 1u) : 0u});
  }
  const std::size_t line = node_line(*assignment);
  auto start = interpret_assignment(*assignment, state);
  if (!start) return fail(std::move(start.error()));
  std::string name = std::move(start->first);
  if (!start->second) {
    return fail(ParsingError::with_context(
        line, line_text_of(state, line), "FOR statement",
        fmt("FOR counter '{}' cannot be initialized with a string", name)));
  }
  rows.record_variable_change(name, *start->second);
  auto end = evaluate_expression(*end_expr, state);
  if (!end) return fail(std::move(end.error()));
  if (std::isinf(*end) && *end > 0.0) {
    // a loop that would run: the counter is a numeric variable below inf
    auto counter = state.symbol_table.find(name);
    // A counter absent from the numeric symbol table skips this check.
    if (counter != state.symbol_table.end() && counter->second <= *end) {
      return fail(for_end_unreachable(name, counter->second, line, state));
    }
  }
  return ForStart{ForLoop{std::move(name), *end, line}, *body};
}

bool for_first_pass_due(const ForLoop& loop, const State& state) {
  auto it = state.symbol_table.find(loop.counter);
  // The first pass needs the counter to exist and be at most the end; a NaN end never compares
  // true.
  return it != state.symbol_table.end() && it->second <= loop.end;
}

// Adds 1 and records it even on the step that ends the loop, so a count from 1 to an end of 3
// leaves the counter at 4. The end test comes before the stuck test, so a counter past the end
// stops normally even when it can no longer change. A counter missing from the table ends the
// loop.
Result<bool> for_next_pass_due(const ForLoop& loop, OutputRows& rows, State& state) {
  auto it = state.symbol_table.find(loop.counter);
  if (it == state.symbol_table.end()) return false;
  const double before = it->second;
  const double next = before + 1.0;
  it.value() = next;
  rows.record_variable_change(loop.counter, next);
  if (!(next <= loop.end)) return false;
  if (next == before) return fail(for_counter_stuck(loop.counter, before, loop.line, state));
  return true;
}

Result<Flow> interpret_statement_if(const Pair& if_statement, OutputRows& rows, State& state) {
  Pair handle = if_statement;
  return interpret_if_at(handle, rows, state);
}

Result<Flow> interpret_if_at(Pair& if_statement, OutputRows& rows, State& state) {
  // The children are read while the handle still stands on the statement, before it moves to the
  // condition.
  auto nodes = if_nodes(if_statement, rows, state);
  if (!nodes) return fail(std::move(nodes.error()));
  // the handle moves from the condition to the body that runs
  const HandleBack back(if_statement);
  Pair& part = if_statement;
  part.move_to(nodes->condition);
  auto holds = evaluate_condition(part, state);
  if (!holds) return fail(holds.error());
  const std::uint32_t body = *holds ? nodes->then_body : nodes->else_body;
  // A false condition with no else-body continues without running anything.
  if (body == 0) return Flow::cont();
  part.move_to(body);
  return interpret_blocks_at(part, rows, state);
}

namespace {

// Runs a loop body pass after pass while `again`, asked after each pass,
// says so; a jump out of the body or the program's end leaves the loop.
template <typename Again>
Result<Flow> run_passes(LoopBody& body, OutputRows& rows, State& state, Again&& again) {
  // The first pass runs unconditionally: WHILE and FOR check their first pass before calling,
  // while LOOP and REPEAT do not. An error or any non-continue Flow from the body is returned as
  // it is.
  for (;;) {
    auto flow = body.run(rows, state);
    if (!flow || !flow->is_continue()) return flow;
    auto more = again();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return Flow::cont();
  }
}

}  // namespace

Result<Flow> interpret_statement_while(const Pair& while_statement, OutputRows& rows, State& state) {
  Pair handle = while_statement;
  return interpret_while_at(handle, rows, state);
}

Result<Flow> interpret_while_at(Pair& while_statement, OutputRows& rows, State& state) {
  // the condition and the body, as while_parts reads them
  const std::uint32_t end = while_statement.children_end();
  const std::uint32_t condition = while_statement.children_begin();
  if (condition >= end) return fail(errors::InvalidElementCount{2, std::size_t{0}});
  const std::uint32_t body_node = while_statement.next_sibling(condition);
  if (body_node >= end) return fail(errors::InvalidElementCount{2, std::size_t{1}});
  // the handle stands at the condition while it is read, at the body else
  const HandleBack back(while_statement);
  Pair& at = while_statement;
  at.move_to(condition);
  // passes is 0 for the entry check, then 1, 2 and so on for the checks after each finished body
  // pass.
  std::size_t passes = 0;
  auto first = while_pass_due(at, passes, state);
  if (!first) return fail(std::move(first.error()));
  if (!*first) return Flow::cont();
  at.move_to(body_node);
  LoopBody body{at, std::nullopt};
  // The lambda puts the handle back on the body after reading the condition, even when the check
  // fails, so the next pass runs the body.
  return run_passes(body, rows, state, [&] {
    at.move_to(condition);
    auto due = while_pass_due(at, ++passes, state);
    at.move_to(body_node);
    return due;
  });
}

Result<Flow> interpret_statement_for(const Pair& for_statement, OutputRows& rows, State& state) {
  auto started = start_for(for_statement, rows, state);
  if (!started) return fail(std::move(started.error()));
  // The body runs only if for_first_pass_due agrees; later passes step the counter through
  // for_next_pass_due.
  if (!for_first_pass_due(started->loop, state)) return Flow::cont();
  LoopBody body{started->body, std::nullopt};
  return run_passes(body, rows, state,
                    [&] { return for_next_pass_due(started->loop, rows, state); });
}

Result<Flow> interpret_statement_loop(const Pair& loop_statement, OutputRows& rows, State& state) {
  // The first child is the body; a LOOP without one fails with an element count of 0.
  auto body_node = loop_statement.into_inner().next();
  if (!body_node) return fail(errors::InvalidElementCount{1, 0});
  std::size_t passes = 0;
  LoopBody body{*body_node, std::nullopt};
  return run_passes(body, rows, state, [&] { return loop_pass_due(passes, state); });
}

Result<Flow> interpret_statement_repeat_until(const Pair& repeat_until_statement, OutputRows& rows,
                                              State& state) {
  auto parts = repeat_until_parts(repeat_until_statement, state);
  if (!parts) return fail(std::move(parts.error()));
  std::size_t passes = 0;
  // The body runs once before the UNTIL condition is read for the first time.
  LoopBody body{parts->body, std::nullopt};
  return run_passes(body, rows, state,
                    [&] { return repeat_pass_due(parts->condition, passes, state); });
}

}  // namespace kelvane::interpret_rules
