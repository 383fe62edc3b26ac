/*
 * Finds the source line of a parse-tree node and builds errors that point at that line, gives
 * access to a node's children, and provides small helpers for building messages and reading
 * numbers. node_line first asks the tree's line hint for a cached answer. On a miss it calls
 * walk_to_line, which steps a few lines from the last line found or else binary-searches the line
 * starts, and then caches the result. Every error builder calls node_line and then state.line_text
 * for that same line, so the reported line and its text always match.
 */
#include "core/interpret_rules.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "core/interpret_rules_internal.hpp"
#include "core/error_context.hpp"
#include "base/text.hpp"

// What every part of the block interpreter uses: where a node stands, the
// errors located at it, node access and the small builders of messages.
namespace kelvane::interpret_rules {

using errors::fail;

// ---------------------------------------------------------------------------
// Locations

namespace {
// The line of a node starting at `pos`, found from the line looked up last.
std::size_t walk_to_line(const types::ParseTree& tree, std::size_t pos) {
  const auto& starts = tree.lines.starts;
  // Blocks are executed in source order, so the line of the previous lookup
  // is usually the answer or a few lines before it; a loop's next pass
  // starts a few lines back.
  std::size_t line = tree.line_hint.get();  // 1-based, without line offset
  const std::size_t n = starts.size();
  if (line >= 1 && line <= n && starts[line - 1] <= pos) {
    std::size_t steps = 0;
    while (line < n && starts[line] <= pos && steps < 8) {
      ++line;
      ++steps;
    }
    // More lines still start before pos after 8 steps, so the nearby walk is abandoned in favour
    // of the binary search.
    if (line < n && starts[line] <= pos) line = 0;  // too far ahead: search
  } else if (line >= 1 && line <= n) {
    // The hinted line starts after pos, so step back at most 16 lines looking for the first line
    // starting at or before pos.
    std::size_t steps = 0;
    while (line > 1 && starts[line - 1] > pos && steps < 16) {
      --line;
      ++steps;
    }
    if (starts[line - 1] > pos) line = 0;  // too far back: search
  } else {
    line = 0;
  }
  if (line == 0) {
    const auto it = std::upper_bound(starts.begin(), starts.end(), pos);
    line = static_cast<std::size_t>(it - starts.begin());
    if (line == 0) line = 1;
  }
  return line;
}
}  // namespace

std::size_t node_line(const types::Pair& node) {
  const types::ParseTree& tree = *node.tree();
  const std::size_t pos = node.start_pos();
  // A cached answer for this exact position skips the walk. A result of 0 means no answer was
  // cached.
  std::size_t line = tree.line_hint.find(static_cast<std::uint32_t>(pos));
  if (line == 0) {
    line = walk_to_line(tree, pos);
    tree.line_hint.keep(static_cast<std::uint32_t>(pos), line);
  }
  // The hint is updated on every lookup, hit or miss, so the next walk starts from this line.
  tree.line_hint.set(line);
  // The node's offset is added only after caching, so the cache and hint hold lines relative to
  // the tree.
  return line + node.line_offset();
}

std::string line_text_of(const state::State& state, std::size_t line) {
  return state.line_text(line);
}

errors::ParsingError annotate_error(const types::Pair& node, std::string_view context,
                                    std::string_view message, const state::State& state) {
  const std::size_t line = node_line(node);
  return errors::ParsingError::with_context(line, state.line_text(line), context, message);
}

std::pair<std::size_t, std::string> get_error_context(const types::Pair& node,
                                                      const state::State& state) {
  const std::size_t line = node_line(node);
  return {line, state.line_text(line)};
}
ParsingError unexpected_rule_error(const Pair& node, std::string_view context,
                                   std::string details, const State& state) {
  const std::size_t line = node_line(node);
  return errors::UnexpectedRule{std::string(context), state.line_text(line), std::move(details),
                                line, node.as_rule()};
}

ParsingError unexpected_rule(std::string_view context, std::string_view details_prefix,
                             const Pair& node, const State& state) {
  return unexpected_rule_error(node, context, cat({details_prefix, types::rule_name(node.as_rule())}),
                               state);
}

// ---------------------------------------------------------------------------
// Nodes

std::optional<Pair> first_child(const Pair& node) {
  const auto& tokens = node.tree()->tokens;
  const std::uint32_t start = node.token_index();
  // A token's next index points past its subtree. When it equals start + 1 the node has no
  // children; otherwise its first child is the very next token.
  if (tokens[start].next <= start + 1) return std::nullopt;  // no children
  return Pair(node.tree(), start + 1, node.line_offset());
}

std::vector<Pair> children(const Pair& node) {
  const types::Pairs inner = node.into_inner();
  std::vector<Pair> out;
  out.reserve(inner.count());
  for (Pair p : inner) out.push_back(std::move(p));
  return out;
}

Result<std::array<Pair, 2>> two_children(const Pair& node) {
  const std::uint32_t end = node.children_end();
  const std::uint32_t first = node.children_begin();
  // The error reports 2 expected against the 0 or 1 children found. Any children after the second
  // are ignored.
  if (first >= end) return fail(errors::InvalidElementCount{2, std::size_t{0}});
  const std::uint32_t second = node.next_sibling(first);
  if (second >= end) return fail(errors::InvalidElementCount{2, std::size_t{1}});
  return std::array<Pair, 2>{node.node_at(first), node.node_at(second)};
}

const Columns& columns() {
  // Built once, on the first call, and shared by every later caller.
  static const Columns c;
  return c;
}

// ---------------------------------------------------------------------------
// Messages and numbers

std::string cat(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  // Any int64 fits in 24 characters, sign included, so to_chars cannot run out of room here.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

std::uint64_t saturating_u64(double v) {
  // NaN, zero and negative values all give 0, because the negated comparison is also true for NaN.
  if (!(v > 0.0)) return 0;
  // Values of 2^64 and above saturate at the largest uint64, since casting them would be
  // undefined.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::optional<double> parse_literal(std::string_view text) {
  text = text::trim(text, kBlanks);
  if (text.empty()) return std::nullopt;
  double v = 0.0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes no leading '+', so it is skipped here. A leading '-' is passed through to the
  // parser.
  if (*first == '+') ++first;
  // The quick reader is tried first, and from_chars runs only when it gives nothing.
  if (auto quick = text::short_decimal({first, last})) return quick;
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // overflow reads as an infinity, underflow as zero, like strtod
    const std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
  }
  // Text with no number, or with characters left after the number, gives nothing.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return v;
}

}  // namespace kelvane::interpret_rules
