#include "program/interpreter.hpp"

#include <memory>
#include <variant>

#include "flatten/flatten.hpp"
#include "core/interpret_rules.hpp"
#include "core/jumps.hpp"
#include "base/limits.hpp"
#include "line_driver/line_driver.hpp"
#include "output/output.hpp"
#include "language/parse_explain.hpp"
#include "language/parser.hpp"
#include "core/state.hpp"
#include "core/vm.hpp"
#include "program/parts_run.hpp"

namespace kelvane::interpreter {

using types::Rule;

errors::Status interpret_file(std::string_view source, state::State& state,
                              output::OutputRows& rows) {
  return interpret_file(source, state, rows, runtime::PathOptions::from_environment());
}

errors::Status interpret_file(std::string_view source, state::State& state,
                              output::OutputRows& rows, const runtime::PathOptions& options,
                              WriterThread writer) {
  return interpret_file(state::SourceText::owned(std::string(source)), state, rows, options, writer);
}

errors::Status interpret_file(state::SourceText source, state::State& state,
                              output::OutputRows& rows) {
  return interpret_file(std::move(source), state, rows, runtime::PathOptions::from_environment());
}

errors::Status interpret_file(state::SourceText source, state::State& state,
                              output::OutputRows& rows, const runtime::PathOptions& options,
                              WriterThread writer) {
  // The tree borrows its text: the state shares it, and it is held for the run.
  state.set_input(source);
  const state::SourceText held = std::move(source);
  const std::string_view program = held.text;

  RunContext context;
  context.batches = std::holds_alternative<output::BatchStreamSink>(rows.sink.v) && !rows.flattener;
  context.writer = writer;
  auto made = make_run_plan(program, state, options, context);
  if (!made) return errors::fail(std::move(made.error()));
  RunPlan& plan = *made;
  rows.batches_on_own_thread = plan.batches_on_own_thread;

  // A jump that no block list resolved is reported where it was made.
  auto outcome = [&state](errors::Result<interpret_rules::Flow> flow) -> errors::Status {
    if (!flow) return errors::fail(std::move(flow.error()));
    if (const auto* jump = flow->jump_request())
      return errors::fail(jump->into_not_found_error(state));
    return {};
  };

  if (plan.path == Path::Lines)
    return outcome(line_driver::interpret_lines(program, rows, state, *plan.lines, options));
  if (plan.parts) return outcome(parts_run::run_in_parts(program, std::move(*plan.parts), rows, state));

  // the lines the per-line decoder takes are run from their text: their
  // words need no nodes
  auto parsed =
      plan.skim ? types::NCParser::parse_file(program, &line_driver::skimmable_line, plan.cuts,
                                              &runtime::for_each_on_pool)
                : types::NCParser::parse(Rule::file, program);
  if (!parsed) {
    const types::ParseFailure& failure = parsed.error();
    return errors::fail(errors::ParseContext{failure.column, state.line_text(failure.line),
                                             "initial file parsing",
                                             parse_explain::describe_parse_error(failure), failure.line});
  }
  auto file = parsed->next();
  if (!file) return errors::fail(errors::ParseError{"No blocks found"});
  auto blocks = file->into_inner().next();
  if (!blocks) return errors::fail(errors::ParseError{"No inner blocks found"});

  const types::Pair program_blocks = blocks->with_line_offset(0);
  // the blocks the per-line decoder takes, and the conditions it reads, run
  // without a walk of their tree
  std::optional<line_driver::DecodedBlocks> decoded;
  if (plan.skim) decoded.emplace();
  const interpret_rules::ShortcutsInForce shortcuts(state, decoded ? &*decoded : nullptr);
  if (plan.path == Path::FrameStack) return outcome(interpret_rules::vm::run(program_blocks, rows, state));
  return outcome(interpret_rules::interpret_blocks(program_blocks, rows, state));
}

errors::Status interpret_initial_state(std::string_view source, state::State& state,
                                       output::OutputRows& rows) {
  return interpret_initial_state(source, state, rows, runtime::PathOptions::from_environment());
}

errors::Status interpret_initial_state(std::string_view source, state::State& state,
                                       output::OutputRows& rows, const runtime::PathOptions& options) {
  state.record_all_jump_targets = true;
  errors::Status r = interpret_file(source, state, rows, options);
  state.record_all_jump_targets = false;
  // the later program's hints read every target of this one: written out
  // now, so that this program's tree is not held through the later run
  interpret_rules::settle_jump_targets(state);
  state.tree_jump_keys = {};
  if (!r) return r;
  // its last row is closed as every other one, so that what closing a row
  // warns about is said on every path (the whole-program parse may or may not
  // close it with a blank block at the end)
  return rows.flush();
}

errors::Status install_flattener(output::OutputRows& rows, const state::State& state,
                                 std::optional<double> tolerance) {
  if (!tolerance) return {};
  auto flattener = flatten::Flattener::create(state.axis_identifiers, *tolerance);
  if (!flattener) return errors::fail(std::move(flattener.error()));
  // Start from the machine positions an initial-state program left behind.
  for (const auto& [name, value] : state.axes) {
    (void)value;
    if (auto machine = state.get_axis_machine(name)) flattener->seed_position(name, *machine);
  }
  rows.flattener = flatten::into_row_filter(std::move(*flattener));
  return {};
}

}  // namespace kelvane::interpreter
