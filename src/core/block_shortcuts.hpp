#pragma once
// The run's block shortcuts: quicker ways, set for one run, to run blocks and
// evaluate conditions without walking their tree, which the executors ask
// before they walk it.
#include <optional>

#include "core/flow.hpp"
#include "output/output.hpp"
#include "core/state.hpp"
#include "language/errors.hpp"
#include "language/parse_tree.hpp"

namespace kelvane::interpret_rules {

// Quicker ways to run the blocks and evaluate the conditions of a parsed
// program that need no walk of their tree (the lines the per-line decoder
// takes): the executors ask the run's shortcuts (State::shortcuts) first. Each
// answers what the tree would give, or nothing for a node it does not take.
class BlockShortcuts {
 public:
  virtual std::optional<errors::Result<Flow>> run_block(const types::Pair& block,
                                                        output::OutputRows& rows,
                                                        state::State& state) = 0;
  virtual std::optional<errors::Result<bool>> evaluate_condition(const types::Pair& condition,
                                                                 state::State& state) = 0;

 protected:
  ~BlockShortcuts() = default;
};
// Makes `shortcuts` (null: none) the run's for as long as it lives, and
// restores those before.
class ShortcutsInForce {
 public:
  ShortcutsInForce(state::State& state, BlockShortcuts* shortcuts);
  ~ShortcutsInForce();
  ShortcutsInForce(const ShortcutsInForce&) = delete;
  ShortcutsInForce& operator=(const ShortcutsInForce&) = delete;

 private:
  state::State& state_;
  BlockShortcuts* saved_;
};
// The condition evaluated by the run's shortcuts, if it has them and they
// take the condition.
std::optional<errors::Result<bool>> try_condition_shortcut(const types::Pair& condition,
                                                           state::State& state);
// The block run by the run's shortcuts, if it has them and they take the block.
std::optional<errors::Result<Flow>> try_block_shortcut(const types::Pair& block,
                                                       output::OutputRows& rows,
                                                       state::State& state);

}  // namespace kelvane::interpret_rules
