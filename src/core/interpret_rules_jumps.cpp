/*
 * Turns labels and block numbers into normalized text keys, indexes a block list's blocks by those
 * keys, and resolves the GOTO-family statements against that index. Keys come from the label
 * definitions and block numbers among each block's direct children. Only keys that some
 * goto_target in the tree names go into a JumpTable, and a quick scan for the letters GOTO skips
 * that work when no jump can appear. JumpTable is an open-addressing hash whose slots point into
 * an entries vector, with the further blocks of a repeated key kept in rest_. A per-state
 * TreeJumpKeys cache holds the current tree's named keys, and settling folds the keys of its
 * started lists into all_jump_targets, which feeds the hint of the not-found error.
 */
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/interpret_rules_internal.hpp"
#include "core/block_lists.hpp"
#include "core/error_context.hpp"
#include "core/expressions.hpp"
#include "core/flow.hpp"
#include "core/jumps.hpp"
#include "base/text.hpp"

// Jumps: the keys of labels and block numbers, the jump table of a block
// list, where a request lands, the jump-not-found error with its hint, and
// the GOTO, IF ... GOTO, CASE and GOTOS statements.
namespace kelvane::interpret_rules {

using errors::fail;

namespace {
// `prefix` and then `text`, upper-cased when asked, built in one string.
std::string jump_key(std::string_view prefix, std::string_view text, bool upper) {
  std::string key;
  key.reserve(prefix.size() + text.size());
  key.append(prefix);
  // Without upper-casing the text is appended byte for byte; otherwise each byte goes through
  // ASCII upper-casing, so non-ASCII bytes pass unchanged.
  if (!upper) return key.append(text);
  for (const char c : text) key.push_back(text::ascii_upper(c));
  return key;
}
}  // namespace

// Trimmed and upper-cased, so " loop1 " and "LOOP1" both give "LABEL:LOOP1".
std::string label_jump_key(std::string_view label) {
  return jump_key("LABEL:", text::trim(label, kBlanks), true);
}

std::string block_number_jump_key(std::string_view digits) {
  digits = text::trim(digits, kBlanks);
  // Leading zeros are dropped so that N010 and N10 share the key "N:10"; digits that are all
  // zeros, or empty after trimming, give "N:0".
  const auto nz = digits.find_first_not_of('0');
  std::string_view rest = nz == std::string_view::npos ? std::string_view("0") : digits.substr(nz);
  return jump_key("N:", rest, false);
}

std::string target_jump_key(std::string_view target) {
  const std::string_view t = text::trim(target, kBlanks);
  std::string_view s = t;
  // A single "N" stays a label, since the prefix is stripped only from longer text.
  if (t.size() > 1 && (t[0] == 'N' || t[0] == 'n')) s = t.substr(1);
  bool digits = !s.empty();
  for (char c : s) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
  }
  // "N20", "n20" and "20" all give "N:20"; "NEXT" is not all digits after the N, so it becomes
  // "LABEL:NEXT" from the whole trimmed text.
  if (digits) return block_number_jump_key(s);
  return jump_key("LABEL:", t, true);
}

namespace {

// The jump key the node at token `i` carries, read by its tokens: its label
// (a label_def) or its block number; nothing for any other node.
std::optional<std::string> carried_jump_key_at(const types::ParseTree& tree, std::uint32_t i) {
  const types::TokenBuffer& tokens = tree.tokens;
  const Rule rule = tokens[i].rule;
  if (rule == Rule::label_def) {
    // its name, the first child; else its text without the colon
    if (i + 1 < tokens[i].next) return label_jump_key(tree.text_of(i + 1));
    // A label_def without children: its own text, e.g. "LOOP:" read as "LOOP".
    std::string_view text = tree.text_of(i);
    if (text.ends_with(':')) text.remove_suffix(1);
    return label_jump_key(text);
  }
  if (rule == Rule::block_number) return block_number_jump_key(tree.text_of(i));
  return std::nullopt;
}

// A slot holds the hash's high 32 bits under this mask and the entry index plus one in the low
// bits; 0 marks an empty slot.
constexpr std::uint64_t kHashTag = 0xffff'ffff'0000'0000ULL;

}  // namespace

std::size_t JumpTable::home(std::uint64_t hash) const {
  // the high bits of a Fibonacci product: the Fx hash's low bits mix little
  return static_cast<std::size_t>((hash * 0x9e37'79b9'7f4a'7c15ULL) >> shift_);
}

std::size_t JumpTable::locate(std::string_view key, std::uint64_t hash, std::size_t& slot) const {
  // Linear probing from the home slot. The loop ends only because at least one slot stays empty,
  // which the three-in-four load limit keeps. On a miss it returns entries_.size() and leaves
  // `slot` at the empty slot where the key belongs.
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = hash & kHashTag;
  for (slot = home(hash);; slot = (slot + 1) & mask) {
    const std::uint64_t s = slots_[slot];
    if (s == 0) return entries_.size();
    // The tag comparison skips the string compare for most keys that merely share a probe run.
    if ((s & kHashTag) != tag) continue;
    const std::size_t at = static_cast<std::size_t>(s & ~kHashTag) - 1;
    if (entries_[at].key == key) return at;
  }
}

// Starts at 16 slots and doubles, keeping the power-of-two size that the mask and shift_ rely on.
void JumpTable::grow() { rehash(slots_.empty() ? 16 : slots_.size() * 2); }

void JumpTable::reserve(std::size_t keys) {
  if (keys == 0) return;
  entries_.reserve(keys);
  // at most three slots in four taken, as entry_of keeps them
  std::size_t size = slots_.empty() ? 16 : slots_.size();
  while (keys * 4 > size * 3) size *= 2;
  if (size != slots_.size()) rehash(size);
}

void JumpTable::rehash(std::size_t size) {
  // size must be a power of two: countr_zero then gives its log2.
  shift_ = static_cast<unsigned>(64 - std::countr_zero(size));
  slots_.assign(size, 0);
  const std::size_t mask = size - 1;
  // Every entry is placed again in index order with its hash recomputed. No key compare is needed,
  // since the keys are already distinct.
  for (std::size_t at = 0; at < entries_.size(); ++at) {
    const std::uint64_t hash = base::FxHash::hash_bytes(entries_[at].key);
    std::size_t slot = home(hash);
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = (hash & kHashTag) | (at + 1);
  }
}

// Growing comes before the lookup, so a new key always finds a free slot; this may grow even when
// the key already exists. `key` is moved from only when `made` is set, and `block` is stored only
// for a new entry.
std::size_t JumpTable::entry_of(std::string&& key, std::size_t block, bool& made) {
  // at most three slots in four taken
  if ((entries_.size() + 1) * 4 > slots_.size() * 3) grow();
  const std::uint64_t hash = base::FxHash::hash_bytes(key);
  std::size_t slot = 0;
  const std::size_t at = locate(key, hash, slot);
  made = at == entries_.size();
  if (made) {
    slots_[slot] = (hash & kHashTag) | (at + 1);
    entries_.push_back(Entry{std::move(key), block, 0});
  }
  return at;
}

void JumpTable::add(std::string key, std::size_t block) {
  bool made = false;
  const std::size_t at = entry_of(std::move(key), block, made);
  if (made) return;
  Entry& e = entries_[at];
  // e.more is a one-based index into rest_, with 0 meaning the key has a single block.
  if (e.more == 0) {
    rest_.emplace_back();
    e.more = static_cast<std::uint32_t>(rest_.size());
  }
  // A key's blocks stay ascending only if they are added in ascending order, as scan_jump_targets
  // does; resolve_jump's binary search depends on it.
  rest_[e.more - 1].push_back(block);
}

void JumpTable::add_key(std::string key) {
  bool made = false;
  // An existing entry keeps its blocks; a new one records block 0.
  entry_of(std::move(key), 0, made);
}

bool JumpTable::contains(std::string_view key) const {
  // With no entries there may be no slots either, and locate would probe an empty vector.
  if (entries_.empty()) return false;
  std::size_t slot = 0;
  return locate(key, base::FxHash::hash_bytes(key), slot) != entries_.size();
}

std::optional<JumpTable::Blocks> JumpTable::find(std::string_view key) const {
  if (entries_.empty()) return std::nullopt;
  std::size_t slot = 0;
  const std::size_t at = locate(key, base::FxHash::hash_bytes(key), slot);
  if (at == entries_.size()) return std::nullopt;
  const Entry& e = entries_[at];
  if (e.more == 0) return Blocks(e.first, {});
  return Blocks(e.first, rest_[e.more - 1]);
}

JumpKeyTable scan_jump_targets(std::span<const Pair> blocks) {
  // Maps every carried key to all block indices that carry it, in ascending order, with no
  // filtering by what gotos name.
  JumpKeyTable table;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Pair& block = blocks[i];
    const types::TokenBuffer& tokens = block.tree()->tokens;
    const std::uint32_t end = block.children_end();
    for (std::uint32_t k = block.children_begin(); k < end; k = tokens[k].next) {
      std::optional<std::string> key = carried_jump_key_at(*block.tree(), k);
      if (key) table[std::move(*key)].push_back(i);
    }
  }
  return table;
}

JumpTable scan_jump_targets(std::span<const Pair> blocks, const state::StrSet& named) {
  JumpTable table;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    for_each_carried_jump_key(blocks[i], [&](std::string key) {
      // Keys no goto names are left out, keeping the table to the reachable targets.
      if (named.find(key) != named.end()) table.add(std::move(key), i);
    });
  }
  return table;
}

void for_each_carried_jump_key(const Pair& block, const std::function<void(std::string)>& f) {
  // the children walked by token index: no handle made per child
  const types::TokenBuffer& tokens = block.tree()->tokens;
  const std::uint32_t end = block.children_end();
  for (std::uint32_t i = block.children_begin(); i < end; i = tokens[i].next) {
    std::optional<std::string> key = carried_jump_key_at(*block.tree(), i);
    if (key) f(std::move(*key));
  }
}

bool holds_goto_letters(std::string_view s) {
  // Case-insensitive search for "GOTO". Positions before `last` are exactly those with four bytes
  // left; for a 4-byte string only position 0 qualifies.
  if (s.size() < 4) return false;
  const char* const last = s.data() + s.size() - 3;  // a match starts before it
  auto find = [last](const char* from, char c) -> const char* {
    return from < last ? static_cast<const char*>(std::memchr(from, c, static_cast<std::size_t>(last - from)))
                       : nullptr;
  };
  const char* upper = find(s.data(), 'G');
  const char* lower = find(s.data(), 'g');
  // Two memchr scans, one per case of 'G', are advanced in step so that candidates are tried in
  // text order.
  while (upper != nullptr || lower != nullptr) {
    const bool take_upper = lower == nullptr || (upper != nullptr && upper < lower);
    const char* at = take_upper ? upper : lower;
    if (text::equals_upper(std::string_view(at, 4), "GOTO")) return true;
    if (take_upper) upper = find(at + 1, 'G');
    else lower = find(at + 1, 'g');
  }
  return false;
}

state::StrSet named_jump_keys(const types::ParseTree& tree) {
  state::StrSet named;
  const types::TokenBuffer& tokens = tree.tokens;
  // only the text the tree's nodes cover: the tree of a part of a program
  // covers that part of its input
  std::size_t begin = tree.input.size();
  std::size_t end = 0;
  // Walks the top-level token chain to find the span of input the nodes cover.
  for (std::size_t i = 0; i < tokens.size(); i = tokens[i].next) {
    begin = std::min<std::size_t>(begin, tokens[i].pos);
    end = std::max<std::size_t>(end, tokens.end_of(i));
    // Stops if a `next` fails to advance, so a malformed chain cannot loop forever.
    if (tokens[i].next <= i) break;
  }
  // No GOTO letters in the covered text means no goto target, and the token scan is skipped.
  if (begin >= end || !holds_goto_letters(tree.input.substr(begin, end - begin))) return named;
  // Every token is visited, not only top-level ones, so nested goto targets count too.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const types::NodeToken& t = tokens[i];
    if (t.rule != Rule::goto_target) continue;
    named.insert(target_jump_key(tree.text_of(i)));
  }
  return named;
}

namespace {

// Writes the keys of the held tree's started lists into all_jump_targets.
void settle_tree(state::State::TreeJumpKeys& keys, state::StrSet& known) {
  // Each started list is scanned once and then forgotten; the keys gathered accumulate in `known`.
  if (!keys.tree) return;
  for (const std::uint32_t at : keys.started) {
    const std::vector<Pair> blocks = block_nodes(Pair(keys.tree, at));
    for (const auto& entry : scan_jump_targets(blocks)) known.insert(entry.first);
  }
  keys.started.clear();
}

}  // namespace

// The cache is written through a const State. Moving to a new tree first settles the old one, so
// its started lists' keys reach all_jump_targets before the cache is reset.
state::State::TreeJumpKeys& tree_jump_keys(const Pair& node, const State& state) {
  state::State::TreeJumpKeys& keys = state.tree_jump_keys;
  if (keys.tree != node.tree()) {
    settle_tree(keys, state.all_jump_targets);
    keys.tree = node.tree();
    const std::string_view input = keys.tree->input;
    const std::string_view source = state.source_text();
    // std::less gives a total order even for pointers into unrelated buffers; the built-in < does
    // not.
    const std::less<const char*> before;
    const bool in_source = !input.empty() && !before(input.data(), source.data()) &&
                           !before(source.data() + source.size(), input.data() + input.size());
    // text is set only when the tree's input lies inside the source text; a null text marks a tree
    // whose input is borrowed from elsewhere.
    keys.text = in_source ? state.source : nullptr;
    keys.named = named_jump_keys(*keys.tree);
    // One bit per token, 64 to a word, with one word spare.
    keys.seen.assign(keys.tree->tokens.size() / 64 + 1, 0);
  }
  return keys;
}

void settle_jump_targets(const State& state) {
  settle_tree(state.tree_jump_keys, state.all_jump_targets);
}

void settle_borrowed_jump_targets(const State& state) {
  state::State::TreeJumpKeys& keys = state.tree_jump_keys;
  // Only for a borrowed tree. The cache is cleared whole, so the next tree_jump_keys call builds
  // it afresh.
  if (!keys.tree || keys.text) return;
  settle_tree(keys, state.all_jump_targets);
  keys = {};
}

std::optional<std::size_t> resolve_jump(const JumpTable& table, std::size_t current,
                                        const JumpRequest& request) {
  const std::optional<JumpTable::Blocks> found = table.find(request.key);
  if (!found) return std::nullopt;
  // the blocks of a key ascend: the first after the current one splits them
  const JumpTable::Blocks& at = *found;
  // `after` counts the key's blocks at or before `current`. For blocks [2,5,9] and current 5: rest
  // [5,9], upper_bound gives 1, so after is 2. Backward then yields 5, the current block itself,
  // and forward yields 9. With current 1, after stays 0: there is no backward match, and forward
  // yields 2.
  std::size_t after = 0;
  if (at.first() <= current) {
    const std::span<const std::size_t> rest = at.rest();
    after = 1 + static_cast<std::size_t>(std::upper_bound(rest.begin(), rest.end(), current) -
                                         rest.begin());
  }
  auto backward = [&]() -> std::optional<std::size_t> {
    if (after == 0) return std::nullopt;
    return at[after - 1];
  };
  auto forward = [&]() -> std::optional<std::size_t> {
    if (after == at.size()) return std::nullopt;
    return at[after];
  };
  switch (request.direction) {
    case JumpDirection::Backward:
      return backward();
    case JumpDirection::Forward:
      return forward();
    case JumpDirection::Both:
      // Both tries forward first, so the nearest later block wins over any earlier one.
      if (auto f = forward()) return f;
      return backward();
  }
  return std::nullopt;
}

namespace {

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Levenshtein distance kept in two rows; cost grows with the product of the lengths.
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string key_as_written(std::string_view key) {
  // Undoes the key prefixes: "LABEL:LOOP" gives "LOOP" and "N:10" gives "N10". Labels stay
  // upper-cased.
  if (key.starts_with("LABEL:")) return std::string(key.substr(6));
  if (key.starts_with("N:")) return "N" + std::string(key.substr(2));
  return std::string(key);
}

// The known jump key nearest to `key`, one or two edits away, if any.
std::optional<std::string_view> nearest_key(const std::string& key, const state::StrSet& known) {
  std::optional<std::string_view> best;
  std::size_t best_distance = 3;
  for (const std::string& candidate : known) {
    // keys differing in length by more than 2 cannot be within distance 2
    const std::size_t diff = candidate.size() > key.size() ? candidate.size() - key.size()
                                                            : key.size() - candidate.size();
    if (diff > 2) continue;
    const std::size_t d = edit_distance(key, candidate);
    // Distance 0 is excluded because the exact key was already checked. Ties keep the candidate
    // met first in the set's order.
    if (d >= 1 && d <= 2 && d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace

ParsingError JumpRequest::into_not_found_error(const State& state) const {
  std::string_view searched;
  std::string_view reason;
  switch (direction) {
    case JumpDirection::Backward:
      searched = "toward the beginning of the program (GOTOB)";
      reason = "GOTOB only searches toward the beginning of the program; use GOTOF or GOTO for a "
               "destination that lies after this block";
      break;
    case JumpDirection::Forward:
      searched = "toward the end of the program (GOTOF)";
      reason = "GOTOF only searches toward the end of the program; use GOTOB or GOTO for a "
               "destination that lies before this block";
      break;
    case JumpDirection::Both:
      searched = "in both directions (GOTO/GOTOC)";
      reason = "a jump cannot enter an IF or loop body from outside";
      break;
  }
  // Settling first puts the current tree's started lists into all_jump_targets, so the hint sees
  // them.
  settle_jump_targets(state);
  std::string hint;
  if (state.all_jump_targets.empty()) {
    // no hint
  } else if (state.all_jump_targets.find(key) != state.all_jump_targets.end()) {
    hint = fmt("\n'{}' is defined, but not where this jump searches: {}.", target, reason);
  } else if (auto best = nearest_key(key, state.all_jump_targets)) {
    hint = fmt("\nDid you mean '{}'?", key_as_written(*best));
  }
  return errors::JumpTargetNotFound{state.line_text(line), target, std::string(searched),
                                    std::move(hint), line};
}

Result<Flow> interpret_goto(const Pair& goto_statement, State& state) {
  const std::uint32_t end = goto_statement.children_end();
  const std::uint32_t kw = goto_statement.children_begin();
  // The keyword is the first child and the target the next sibling; with no children, the
  // statement counts as having no target.
  const std::uint32_t target_at = kw < end ? goto_statement.next_sibling(kw) : end;
  if (target_at >= end) {
    return fail(annotate_error(goto_statement, "jump statement", "missing jump target", state));
  }
  auto text_of = [&](std::uint32_t i) { return text::trim(goto_statement.as_str_at(i), kBlanks); };
  const std::string_view keyword = text_of(kw);
  JumpDirection direction;
  bool goto_c = false;
  if (text::equals_upper(keyword, "GOTO")) direction = JumpDirection::Both;
  else if (text::equals_upper(keyword, "GOTOC")) direction = JumpDirection::Both, goto_c = true;
  else if (text::equals_upper(keyword, "GOTOB")) direction = JumpDirection::Backward;
  else if (text::equals_upper(keyword, "GOTOF")) direction = JumpDirection::Forward;
  else {
    return fail(annotate_error(goto_statement, "jump statement",
                               fmt("Unexpected jump keyword '{}'", text::to_upper(keyword)), state));
  }
  std::string target(text_of(target_at));
  std::string key = target_jump_key(target);
  const std::size_t line = node_line(goto_statement);
  // A GOTOC whose key is not visible only warns and continues; every other case returns a jump
  // request, even when its target is missing.
  if (goto_c && !state.jump_target_visible(key)) {
    text::write_warning_line(fmt(
        "Warning: GOTOC destination '{}' not found; alarm suppressed, continuing with the next "
        "block (line {})",
        target, line));
    return Flow::cont();
  }
  return Flow::jump(JumpRequest{std::move(key), std::move(target), line, direction});
}

Result<Flow> interpret_if_goto(const Pair& if_goto_statement, State& state) {
  auto parts = two_children(if_goto_statement);
  if (!parts) return fail(std::move(parts.error()));
  auto holds = evaluate_condition((*parts)[0], state);
  if (!holds) return fail(holds.error());
  // A false condition continues without touching the jump part; a condition error is passed on.
  if (!*holds) return Flow::cont();
  return interpret_goto((*parts)[1], state);
}

Result<Flow> interpret_case(const Pair& case_statement, State& state) {
  std::optional<double> selector;
  // The first expression child is the selector, evaluated once. Arms are tried in order, and the
  // first constant approximately equal to it jumps. An arm met before any selector cannot match.
  for (Pair child : case_statement.into_inner()) {
    switch (child.as_rule()) {
      case Rule::expression:
        if (!selector) {
          auto v = evaluate_expression(child, state);
          if (!v) return fail(v.error());
          selector = *v;
        }
        break;
      case Rule::case_arm: {
        auto parts = child.into_inner();
        auto constant = parts.next();
        auto jump = parts.next();
        // A malformed arm is reported as a two-element count error.
        if (!constant || !jump) return fail(errors::InvalidElementCount{2, 0});
        const std::string_view text = text::trim(constant->as_str(), kBlanks);
        auto c = parse_literal(text);
        // An unparsable constant fails only when its arm is reached, that is, when no earlier arm
        // has jumped.
        if (!c) {
          return fail(annotate_error(*constant, "CASE constant",
                                     fmt("'{}' is not a valid number", text), state));
        }
        if (selector && approximately_equal(*selector, *c)) return interpret_goto(*jump, state);
        break;
      }
      case Rule::case_default: {
        for (Pair p : child.into_inner()) {
          // The default jumps at once, so arms after it are never consulted.
          if (p.as_rule() == Rule::goto_statement) return interpret_goto(p, state);
        }
        break;
      }
      default:
        break;  // CASE and OF keywords
    }
  }
  return Flow::cont();
}

// Always continues with a warning and never restarts the program.
Flow interpret_gotos(const Pair& gotos_statement, State& /*state*/) {
  text::write_warning_line(fmt(
      "Warning: GOTOS ignored (line {}): the program restart depends on the PLC signal "
      "enableGoToStart; continuing with the next block",
      node_line(gotos_statement)));
  return Flow::cont();
}

}  // namespace kelvane::interpret_rules
