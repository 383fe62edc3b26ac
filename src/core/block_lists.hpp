#pragma once
// The parts of running a block list that the recursive rules and the
// frame-stack executor (vm) share, so that both run a list alike: the list's
// blocks, its jump table and label scope, and the placing of a jump in it
// under the iteration limit.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/flow.hpp"
#include "core/jumps.hpp"
#include "output/output.hpp"
#include "core/state.hpp"
#include "language/errors.hpp"
#include "language/parse_tree.hpp"

namespace kelvane::interpret_rules {

using errors::ParsingError;
using errors::Result;
using errors::Status;
using output::OutputRows;
using state::State;
using types::Pair;

// The loop-limit error, naming the iteration limit.
ParsingError loop_limit(const State& state);

// A `blocks` node is refused for a node of any other rule.
Status expect_blocks(const Pair& node, const State& state);
// The `block` children of a `blocks` node, in source order.
std::vector<Pair> block_nodes(const Pair& blocks);
// The jump table of a block list (the `blocks` node `list`, its `block`
// children `blocks`): the keys the program's jumps name, which are also put
// into `scope`, the list's label scope. The list is noted as started, its
// keys known to the jump hints.
JumpTable register_jump_targets(const Pair& list, std::span<const Pair> blocks,
                                state::StrSet& scope, State& state);
// Where a jump request from the block at `current` lands in one list, or
// nothing when the list does not hold its destination. A landing at or
// before the jumping block counts in `backward_jumps` against the iteration
// limit, and the run stops there once nobody receives its rows.
Result<std::optional<std::size_t>> place_jump_in_list(const JumpTable& table,
                                                      std::size_t current,
                                                      const JumpRequest& request,
                                                      std::size_t& backward_jumps,
                                                      const OutputRows& rows, const State& state);

}  // namespace kelvane::interpret_rules
