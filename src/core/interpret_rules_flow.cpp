/*
 * Runs the interpreter's control flow. Control nodes send each child to a jump statement or to the
 * recursive structure rules. Block lists run their blocks in order and resolve jump requests among
 * themselves. collect_block_list builds a list once: it records the list's token in the tree's
 * jump keys and, only when the program has named jump targets, lists its blocks and builds a jump
 * table whose keys form the list's label scope. run_block_list lends that scope to
 * state.label_scopes for one run. A jump that lands in the running list moves its index; any other
 * jump goes back to the caller as a flow so an enclosing list can place it.
 */
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/interpret_rules_internal.hpp"
#include "core/block_lists.hpp"
#include "core/blocks.hpp"
#include "core/error_context.hpp"
#include "core/flow.hpp"
#include "core/interpret_rules.hpp"
#include "core/jumps.hpp"
#include "core/structures.hpp"

// The flow of control: control nodes, block lists with their jump tables
// and label scopes, and where a jump lands among the running lists.
namespace kelvane::interpret_rules {

using errors::fail;
using types::rule_name;

// The LoopLimit error carries the configured iteration limit as decimal text.
ParsingError loop_limit(const State& state) {
  return errors::LoopLimit{std::to_string(state.iteration_limit)};
}

void write_comment_cell(OutputRows& rows, std::string_view text) {
  // The column key is interned on the first call and reused by every later call.
  static const std::string_view column = output::intern_column("comment");
  rows.cells().insert(column, types::Value(std::string(text)));
}

// ---------------------------------------------------------------------------
// Control nodes

bool is_jump_statement(Rule rule) {
  // These four rules are the only ones sent to interpret_jump_statement; every other child of a
  // control node goes to interpret_structure.
  return rule == Rule::gotos_statement || rule == Rule::goto_statement ||
         rule == Rule::if_goto_statement || rule == Rule::case_statement;
}

// Callers check is_jump_statement first, because the default case sends any rule other than the
// first three to interpret_case.
Result<Flow> interpret_jump_statement(const Pair& statement, State& state) {
  switch (statement.as_rule()) {
    case Rule::gotos_statement:
      return interpret_gotos(statement, state);
    case Rule::goto_statement:
      return interpret_goto(statement, state);
    case Rule::if_goto_statement:
      return interpret_if_goto(statement, state);
    default:
      return interpret_case(statement, state);
  }
}

namespace {

// A structure run by the recursive rules.
Result<Flow> interpret_structure(Pair& structure, OutputRows& rows, State& state) {
  // A rule outside these five structures becomes an error naming the rule; it is never skipped.
  switch (structure.as_rule()) {
    case Rule::if_statement:
      return interpret_if_at(structure, rows, state);
    case Rule::loop_statement:
      return interpret_statement_loop(structure, rows, state);
    case Rule::for_statement:
      return interpret_statement_for(structure, rows, state);
    case Rule::while_statement:
      return interpret_while_at(structure, rows, state);
    case Rule::repeat_until_statement:
      return interpret_statement_repeat_until(structure, rows, state);
    default:
      return fail(annotate_error(
          structure, "control statement",
          cat({"Unexpected rule in interpret_control: ", rule_name(structure.as_rule())}),
          state));
  }
}

}  // namespace

Result<Flow> interpret_control(const Pair& control, OutputRows& rows, State& state) {
  // The const node is copied into a local handle so the walk can move it without touching the
  // caller's node.
  Pair handle = control;
  return interpret_control_at(handle, rows, state);
}

Result<Flow> interpret_control_at(Pair& control, OutputRows& rows, State& state) {
  const std::uint32_t end = control.children_end();
  std::uint32_t i = control.children_begin();
  // Puts the handle back at the control node on every return, including the early ones for errors
  // and jumps.
  const HandleBack back(control);
  for (; i < end; i = control.next_sibling(i)) {
    control.move_to(i);  // the child
    auto flow = is_jump_statement(control.as_rule()) ? interpret_jump_statement(control, state)
                                                     : interpret_structure(control, rows, state);
    if (!flow) return flow;
    // The first flow that is not a plain continuation, such as a jump request or an end, stops the
    // walk and goes up unchanged.
    if (!flow->is_continue()) return flow;
  }
  return Flow::cont();
}

// ---------------------------------------------------------------------------
// Block lists

Status expect_blocks(const Pair& node, const State& state) {
  // An empty status means the node is a blocks node; any other rule fails with its name.
  if (node.as_rule() == Rule::blocks) return {};
  return fail(annotate_error(node, "blocks interpretation",
                             fmt("Expected blocks, found {}", rule_name(node.as_rule())), state));
}

std::vector<Pair> block_nodes(const Pair& blocks) {
  // one walk over the siblings: a counting pass first would touch every
  // block's first token twice
  std::vector<Pair> list;
  for (Pair p : blocks.into_inner()) list.push_back(std::move(p));
  return list;
}

JumpTable register_jump_targets(const Pair& list, std::span<const Pair> blocks,
                                state::StrSet& scope, State& state) {
  // keys.seen is a bitset indexed by token. Token 130, for example, lands in word 2, bit 2. A
  // list's token is therefore appended to keys.started only the first time the list is registered.
  state::State::TreeJumpKeys& keys = tree_jump_keys(list, state);
  const std::uint32_t at = list.token_index();
  std::uint64_t& word = keys.seen[at / 64];
  const std::uint64_t bit = std::uint64_t{1} << (at % 64);
  if ((word & bit) == 0) {
    word |= bit;
    keys.started.push_back(at);
  }
  // a program without jumps needs no table
  if (keys.named.empty()) return {};
  JumpTable table = scan_jump_targets(blocks, keys.named);
  // Every target key of this list goes into its scope, which run_block_list later lends to
  // state.label_scopes.
  table.for_each_key([&](const std::string& key) { scope.insert(key); });
  return table;
}

Result<std::optional<std::size_t>> place_jump_in_list(const JumpTable& table,
                                                      std::size_t current,
                                                      const JumpRequest& request,
                                                      std::size_t& backward_jumps,
                                                      const OutputRows& rows, const State& state) {
  // When the table has no target for the request, the result is an empty optional, and the caller
  // returns the jump flow to an enclosing list.
  auto target = resolve_jump(table, current, request);
  if (!target) return std::optional<std::size_t>();
  // A jump to the current block or an earlier one counts as backward. With an iteration limit of
  // 1000, the 1000th such jump in one run fails with LoopLimit.
  if (*target <= current) {
    ++backward_jumps;
    if (backward_jumps >= state.iteration_limit) return fail(loop_limit(state));
    rows.stop_if_consumer_gone();
  }
  return target;
}

namespace {

// Lends a list's scope to the scope stack for one run.
struct LentScope {
  State& state;
  state::StrSet& scope;
  LentScope(State& s, state::StrSet& lent) : state(s), scope(lent) {
    // emplace_back pushes an empty set, and the swap moves the list's scope into it, so the list's
    // own set stays empty while the run lasts.
    state.label_scopes.emplace_back().swap(scope);
  }
  ~LentScope() {
    // Swaps back from the top of the stack, so lent scopes must be released in reverse order of
    // lending, which the object's scoped lifetime provides.
    state.label_scopes.back().swap(scope);
    state.label_scopes.pop_back();
  }
  LentScope(const LentScope&) = delete;
  LentScope& operator=(const LentScope&) = delete;
};

}  // namespace

Result<BlockList> collect_block_list(Pair& blocks, State& state) {
  if (auto st = expect_blocks(blocks, state); !st) return fail(std::move(st.error()));
  BlockList list;
  // The list keeps a pointer to the caller's handle, so that handle must outlive the list.
  list.node = &blocks;
  // A list is indexed only when the program has named jump targets. Otherwise blocks stays empty,
  // and register_jump_targets returns an empty table for the same reason.
  list.indexed = !tree_jump_keys(blocks, state).named.empty();
  if (list.indexed) list.blocks = block_nodes(blocks);
  list.table = register_jump_targets(blocks, list.blocks, list.scope, state);
  return list;
}

// Every loop pass runs a list, so the run stops here, and at each backward
// jump, once nobody receives its rows.
Result<Flow> run_block_list(BlockList& list, OutputRows& rows, State& state) {
  rows.stop_if_consumer_gone();
  const LentScope lent(state, list.scope);

  if (!list.indexed) {
    // no jump statement anywhere: a jump could land nowhere in this list
    Pair& block = *list.node;
    const std::uint32_t end = block.children_end();
    std::uint32_t i = block.children_begin();
    const HandleBack back(block);
    for (; i < end; i = block.next_sibling(i)) {
      block.move_to(i);
      auto flow = interpret_block_at(block, rows, state);
      if (!flow) return fail(flow.error());
      if (flow->is_continue()) continue;
      // An end stops this list and every enclosing one. Any other flow here is a jump that cannot
      // land in an unindexed list, so it goes up.
      if (flow->is_end()) return Flow::end();
      return std::move(*flow);
    }
    return Flow::cont();
  }
  std::vector<Pair>& blocks = list.blocks;
  std::size_t index = 0;
  // Backward jumps are counted from zero on each run, so every loop pass gets the full limit.
  std::size_t backward = 0;
  while (index < blocks.size()) {
    auto flow = interpret_block_at(blocks[index], rows, state);
    if (!flow) return fail(flow.error());
    if (flow->is_continue()) {
      ++index;
      continue;
    }
    if (flow->is_end()) return Flow::end();
    auto target = place_jump_in_list(list.table, index, *flow->jump_request(), backward, rows,
                                     state);
    if (!target) return fail(std::move(target.error()));
    // The target lies outside this list, so the flow goes up to an enclosing list.
    if (!*target) return std::move(*flow);
    // The index moves to the target block, forward or backward, and the walk resumes there.
    index = **target;
  }
  return Flow::cont();
}

Result<Flow> LoopBody::run(OutputRows& rows, State& state) {
  // The first pass collects the body; later passes reuse its blocks, table and scope.
  if (!list) {
    auto collected = collect_block_list(node, state);
    if (!collected) return fail(std::move(collected.error()));
    list = std::move(*collected);
  }
  return run_block_list(*list, rows, state);
}

Result<Flow> interpret_blocks(const Pair& blocks, OutputRows& rows, State& state) {
  Pair handle = blocks;
  return interpret_blocks_at(handle, rows, state);
}

Result<Flow> interpret_blocks_at(Pair& blocks, OutputRows& rows, State& state) {
  // the program's own list: no other list is running
  const bool outermost = state.label_scopes.empty();
  auto list = collect_block_list(blocks, state);
  if (!list) return fail(std::move(list.error()));
  auto flow = run_block_list(*list, rows, state);
  // Borrowed jump targets are settled only after the outermost run, whether that run succeeded or
  // failed.
  if (outermost) settle_borrowed_jump_targets(state);
  return flow;
}

}  // namespace kelvane::interpret_rules
