#pragma once
// Jumps: the jump keys of labels, block numbers and jump targets, the jump
// table of a block list and where a request lands in it, the program-wide
// set of known targets the not-found hints draw on, and the jump statements
// (GOTO..., IF ... GOTO, CASE, GOTOS).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fx_hash.hpp"
#include "core/flow.hpp"
#include "core/state.hpp"
#include "language/errors.hpp"
#include "language/parse_tree.hpp"
#include "language/rule.hpp"

namespace kelvane::interpret_rules {

using errors::Result;
using state::State;
using types::Pair;
using types::Rule;

// Jump table of one block list: key -> the ascending blocks carrying it.
// Looked up once per jump taken, and held for the whole run of a list. The
// keys sit in the order they were added (a program's labels in the order of
// its lines, as its forward jumps mostly take them); an open-addressed index
// of 8-byte slots, a few times smaller than the keys, finds them. Most keys
// are carried by one block, kept with the key; the blocks after the first of
// a key carried more than once are kept aside.
class JumpTable {
 public:
  // The blocks of one key.
  class Blocks {
   public:
    std::size_t size() const { return 1 + rest_.size(); }
    std::size_t operator[](std::size_t k) const { return k == 0 ? first_ : rest_[k - 1]; }
    std::size_t first() const { return first_; }
    std::span<const std::size_t> rest() const { return rest_; }

   private:
    friend class JumpTable;
    Blocks(std::size_t first, std::span<const std::size_t> rest) : first_(first), rest_(rest) {}
    std::size_t first_;
    std::span<const std::size_t> rest_;
  };

  // Block `block` carries `key`; blocks are added in ascending order.
  void add(std::string key, std::size_t block);
  std::optional<Blocks> find(std::string_view key) const;
  // A table used as a set of keys: `key` added with no block of its own
  // when it is not there yet, and whether it is there.
  void add_key(std::string key);
  bool contains(std::string_view key) const;
  // Room for `keys` keys in all, so that adding them rebuilds no index.
  void reserve(std::size_t keys);
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // Calls `f(key)` for each key, in the order they were added.
  template <typename F>
  void for_each_key(F&& f) const {
    for (const Entry& e : entries_) f(e.key);
  }

 private:
  struct Entry {
    std::string key;
    std::size_t first = 0;
    std::uint32_t more = 0;  // 1 + the index of the key's other blocks in rest_, or 0
  };
  // The slot a key's search starts at, and the tag its slot holds.
  std::size_t home(std::uint64_t hash) const;
  // The entry of `key`, or entries_.size(); `slot` becomes the slot that
  // holds it or the empty one it would take.
  std::size_t locate(std::string_view key, std::uint64_t hash, std::size_t& slot) const;
  // The index made anew with `size` slots (a power of two).
  void rehash(std::size_t size);
  void grow();
  // The entry of `key`, made with `block` as its first block when the key
  // is not there yet (`made` says whether it was).
  std::size_t entry_of(std::string&& key, std::size_t block, bool& made);

  // per slot: the key's hash in the high half, 1 + its entry in the low half
  // (0: empty)
  std::vector<std::uint64_t> slots_;
  unsigned shift_ = 64;
  std::vector<Entry> entries_;
  std::vector<std::vector<std::size_t>> rest_;
};

// Every key of a block list with its blocks, in the order the jump hints
// learn them (see all_jump_targets).
using JumpKeyTable = std::unordered_map<std::string, std::vector<std::size_t>>;

// "LABEL:" + the label upper-cased.
std::string label_jump_key(std::string_view label);
// "N:" + the digits (trimmed) without leading zeros, "N:0" when all are zeros.
std::string block_number_jump_key(std::string_view digits);
// The key a jump statement's target names: N10, 10, N0010 and n10 give "N:10";
// anything else "LABEL:" + the target upper-cased.
std::string target_jump_key(std::string_view target);

// The jump keys of a sequence of `block` nodes (labels and block numbers that
// are direct children of each block; bodies of structures are not looked into).
JumpKeyTable scan_jump_targets(std::span<const Pair> blocks);
inline JumpKeyTable scan_jump_targets(const std::vector<Pair>& blocks) {
  return scan_jump_targets(std::span<const Pair>(blocks.data(), blocks.size()));
}

// The jump table of the same, holding only the keys in `named`.
JumpTable scan_jump_targets(std::span<const Pair> blocks, const state::StrSet& named);

// Calls `f(key)` for each jump key `block` carries (a label, a block number).
void for_each_carried_jump_key(const Pair& block, const std::function<void(std::string)>& f);

// Whether a text holds the letters GOTO in any case: a tree without them has
// no jump statement to look for.
bool holds_goto_letters(std::string_view s);

// The keys the jump statements of a parse tree name (their `goto_target` nodes).
state::StrSet named_jump_keys(const types::ParseTree& tree);

// The jump keys of the tree that `node` belongs to. A tree other than the
// one held before replaces it, the keys of the lists started in the old one
// written into all_jump_targets first.
state::State::TreeJumpKeys& tree_jump_keys(const Pair& node, const State& state);

// Writes the keys of every list started and not yet counted into
// all_jump_targets, in the order the lists started; before anything reads it.
void settle_jump_targets(const State& state);
// At the end of a program's run: settles the keys of a tree over a text the
// state does not hold (it may not outlive the run), and lets that tree go.
void settle_borrowed_jump_targets(const State& state);

// Where a request from the block at index `current` lands in this list, if anywhere.
std::optional<std::size_t> resolve_jump(const JumpTable& table, std::size_t current,
                                        const JumpRequest& request);

// GOTO, GOTOB, GOTOF, GOTOC (a `goto_statement` node). A GOTOC whose key is
// visible in no running list warns and continues.
Result<Flow> interpret_goto(const Pair& goto_statement, State& state);
// IF condition GOTO... (an `if_goto_statement` node).
Result<Flow> interpret_if_goto(const Pair& if_goto_statement, State& state);
// CASE expr OF c1 GOTO.. c2 GOTO.. DEFAULT GOTO.. (a `case_statement` node).
Result<Flow> interpret_case(const Pair& case_statement, State& state);
// GOTOS (a `gotos_statement` node): warns and continues.
Flow interpret_gotos(const Pair& gotos_statement, State& state);

// Whether a child of a `control` node is a jump statement (GOTO..., IF ...
// GOTO, CASE, GOTOS), which both executors run alike.
bool is_jump_statement(Rule rule);
// Runs one jump statement.
Result<Flow> interpret_jump_statement(const Pair& statement, State& state);

}  // namespace kelvane::interpret_rules
