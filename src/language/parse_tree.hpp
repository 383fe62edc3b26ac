#pragma once
// The parse tree: the flat token list of one parse, the line index of its
// text, and the node handles that walk it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "language/rule.hpp"

namespace kelvane::types {

// One entry of the flat token list kept by a parse: one per node, in the
// order the nodes start, a node before its descendants, so that the children
// of node i run from i + 1 to its `next`, one after another by their `next`.
// Inputs are shorter than 4 GiB. Twelve bytes: a large program holds some
// twenty million of them, so the node's end is kept as its length, in the
// 24 bits its rule leaves; the few longer nodes (a program, its block list,
// a structure of over 16 MiB) keep their end in the token list's side list.
struct NodeToken {
  std::uint32_t pos;   // byte offset of the node's start in the input
  std::uint32_t next;  // the index behind its last descendant
  Rule rule : 8;
  std::uint32_t span : 24;  // end - pos, or kLongSpan
  static constexpr std::uint32_t kLongSpan = (std::uint32_t{1} << 24) - 1;
  NodeToken(std::size_t p, Rule r) : pos(static_cast<std::uint32_t>(p)), next(0), rule(r), span(0) {}
};

// The token list of one parse: one contiguous block that grows in place where
// the allocator can (large blocks are remapped, not copied).
class TokenBuffer {
 public:
  TokenBuffer() = default;
  TokenBuffer(const TokenBuffer&) = delete;
  TokenBuffer& operator=(const TokenBuffer&) = delete;
  TokenBuffer(TokenBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        mapped_(std::exchange(o.mapped_, false)),
        long_ends_(std::move(o.long_ends_)) {}
  TokenBuffer& operator=(TokenBuffer&& o) noexcept;
  ~TokenBuffer();

  const NodeToken& operator[](std::size_t i) const { return data_[i]; }
  NodeToken& operator[](std::size_t i) { return data_[i]; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const NodeToken* begin() const { return data_; }
  const NodeToken* end() const { return data_ + size_; }

  // The byte offset of the end of node i.
  std::uint32_t end_of(std::size_t i) const {
    const NodeToken& t = data_[i];
    if (t.span != NodeToken::kLongSpan) [[likely]] return t.pos + t.span;
    return long_end(i);
  }
  // Sets the end of node i (no earlier than its start).
  void set_end(std::size_t i, std::size_t end) {
    NodeToken& t = data_[i];
    const std::size_t span = end - t.pos;
    if (span < NodeToken::kLongSpan) [[likely]] {
      t.span = static_cast<std::uint32_t>(span);
      return;
    }
    set_long_end(i, end);
  }

  void reserve(std::size_t n);
  [[gnu::always_inline]] void emplace_back(std::size_t pos, Rule rule) {
    if (size_ == capacity_) [[unlikely]] grow();
    new (data_ + size_) NodeToken(pos, rule);
    ++size_;
  }
  // Appends the tokens of `from`, their sibling indices moved by `shift`
  // (the index the first of them takes).
  void append(const TokenBuffer& from, std::uint32_t shift);
  // Drops every token from index n on.
  void truncate(std::size_t n) {
    if (n < size_) size_ = n;
  }

 private:
  [[gnu::noinline]] void grow();
  std::uint32_t long_end(std::size_t i) const;
  void set_long_end(std::size_t i, std::size_t end);
  void release() noexcept;
  NodeToken* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;  // a block of its own pages rather than a heap block
  // (index, end) of the nodes whose length does not fit their token; a
  // token dropped and made again at the same index sets its entry anew
  std::vector<std::pair<std::uint32_t, std::uint32_t>> long_ends_;
};

// Byte offsets at which lines begin (0 and after every "\n"), of a text the
// parser takes (shorter than 4 GiB): four bytes a line, counted before they
// are kept so that the list is made once at its size.
struct LineIndex {
  std::vector<std::uint32_t> starts;
  explicit LineIndex(std::string_view input);
  // The lines of the part [begin, end) of `input` alone: line 1 starts at
  // `begin` (a line's start), and only offsets from `begin` on are looked up.
  LineIndex(std::string_view input, std::size_t begin, std::size_t end);
  // 1-based (line, column in characters) of a byte offset.
  std::pair<std::size_t, std::size_t> line_col(std::string_view input, std::size_t pos) const;
  // The same without an index, for a text of any size.
  static std::pair<std::size_t, std::size_t> locate(std::string_view input, std::size_t pos);
};

// Where the lines of a tree's nodes were found lately (1-based, without a
// line offset): the line of the node looked up last, since blocks run in
// source order and the next lookup starts from it, and the lines of the
// nodes looked up lately by where they start, since a loop's blocks run pass
// after pass. Hints only: a line is checked before it is used, and an entry
// holds its node's start and line in one word, read and written whole, so
// that the threads that read a tree share them. A copy takes the last line.
class LineHint {
 public:
  LineHint() = default;
  LineHint(const LineHint& o) : line_(o.get()) {}
  LineHint& operator=(const LineHint& o) {
    set(o.get());
    return *this;
  }
  std::size_t get() const { return line_.load(std::memory_order_relaxed); }
  void set(std::size_t line) const { line_.store(line, std::memory_order_relaxed); }
  // The line of the node starting at `pos`; 0 when not kept.
  std::size_t find(std::uint32_t pos) const {
    const std::uint64_t e = kept_[slot(pos)].load(std::memory_order_relaxed);
    return (e >> 32) == pos ? static_cast<std::uint32_t>(e) : 0;
  }
  void keep(std::uint32_t pos, std::size_t line) const {
    kept_[slot(pos)].store(std::uint64_t{pos} << 32 | static_cast<std::uint32_t>(line),
                           std::memory_order_relaxed);
  }

 private:
  static constexpr unsigned kKeptBits = 6;
  static std::size_t slot(std::uint32_t pos) { return (pos * 0x9E3779B1u) >> (32 - kKeptBits); }
  mutable std::atomic<std::size_t> line_{1};
  mutable std::atomic<std::uint64_t> kept_[std::size_t{1} << kKeptBits] = {};
};

struct ParseTree {
  TokenBuffer tokens;
  std::string_view input;
  LineIndex lines;
  LineHint line_hint;

  // The input text the node at token index i matched.
  std::string_view text_of(std::size_t i) const {
    return input.substr(tokens[i].pos, tokens.end_of(i) - tokens[i].pos);
  }
};

class Pairs;

// One node of a parse tree: a small handle sharing the token list; copying it
// (or `clone`) copies no text and no tokens.
class Pair {
 public:
  Pair(std::shared_ptr<const ParseTree> tree, std::uint32_t start, std::size_t line_offset = 0)
      : tree_(std::move(tree)), start_(start), line_offset_(line_offset) {}

  Rule as_rule() const { return tree_->tokens[start_].rule; }
  // The exact input text the node's rule matched.
  std::string_view as_str() const {
    return tree_->input.substr(start_pos(), end_pos() - start_pos());
  }
  std::size_t start_pos() const { return tree_->tokens[start_].pos; }
  std::size_t end_pos() const { return tree_->tokens.end_of(start_); }
  // Direct children in source order, each with this node's line offset.
  Pairs into_inner() const;
  // 1-based (line + line_offset, column in characters) of the node's start.
  std::pair<std::size_t, std::size_t> line_col() const;
  std::size_t line_offset() const { return line_offset_; }
  Pair with_line_offset(std::size_t offset) const { return Pair(tree_, start_, offset); }
  Pair clone() const { return *this; }
  std::string_view input() const { return tree_->input; }
  const std::shared_ptr<const ParseTree>& tree() const { return tree_; }
  std::uint32_t token_index() const { return start_; }

  // Walking the children by token index, without a handle per step (each
  // handle shares the tree): the first child's index, the index behind the
  // last child, the sibling after the child at index i, and its rule and
  // start.
  std::uint32_t children_begin() const { return start_ + 1; }
  std::uint32_t children_end() const { return next_index(); }
  std::uint32_t next_sibling(std::uint32_t i) const { return tree_->tokens[i].next; }
  Rule rule_at(std::uint32_t i) const { return tree_->tokens[i].rule; }
  std::size_t start_pos_at(std::uint32_t i) const { return tree_->tokens[i].pos; }
  std::string_view as_str_at(std::uint32_t i) const { return tree_->text_of(i); }
  // The node at token index i of this tree, with this node's line offset.
  Pair node_at(std::uint32_t i) const { return Pair(tree_, i, line_offset_); }
  // Moves this handle to the node at token index i of its tree, keeping its
  // line offset: a walk over siblings with one handle, which shares the tree
  // once rather than at every step.
  void move_to(std::uint32_t i) { start_ = i; }

 private:
  std::uint32_t next_index() const { return tree_->tokens[start_].next; }
  std::shared_ptr<const ParseTree> tree_;
  std::uint32_t start_;
  std::size_t line_offset_;
};

// A sequence of sibling nodes: tokens [start, end) of one tree.
class Pairs {
 public:
  Pairs(std::shared_ptr<const ParseTree> tree, std::uint32_t start, std::uint32_t end,
        std::size_t line_offset)
      : tree_(std::move(tree)), pos_(start), end_(end), line_offset_(line_offset) {}

  // The next sibling, or nothing at the end.
  std::optional<Pair> next() {
    if (pos_ >= end_) return std::nullopt;
    Pair p(tree_, pos_, line_offset_);
    pos_ = tree_->tokens[pos_].next;
    return p;
  }
  std::optional<Pair> peek() const {
    if (pos_ >= end_) return std::nullopt;
    return Pair(tree_, pos_, line_offset_);
  }
  bool empty() const { return pos_ >= end_; }
  std::size_t count() const;  // number of remaining siblings

  class iterator {
   public:
    iterator(const Pairs* owner, std::uint32_t pos) : owner_(owner), pos_(pos) {}
    Pair operator*() const { return Pair(owner_->tree_, pos_, owner_->line_offset_); }
    iterator& operator++() { pos_ = owner_->tree_->tokens[pos_].next; return *this; }
    bool operator!=(const iterator& o) const { return pos_ != o.pos_; }
    bool operator==(const iterator& o) const { return pos_ == o.pos_; }
   private:
    const Pairs* owner_;
    std::uint32_t pos_;
  };
  iterator begin() const { return iterator(this, pos_); }
  iterator end() const { return iterator(this, end_); }

 private:
  std::shared_ptr<const ParseTree> tree_;
  std::uint32_t pos_;
  std::uint32_t end_;
  std::size_t line_offset_;
};

inline Pairs Pair::into_inner() const {
  return Pairs(tree_, start_ + 1, next_index(), line_offset_);
}

// Tells whether a line (without its line end) may stand in a block list as a
// block node that holds only its block number: a line whose caller runs it
// from its text, and which the grammar takes whole as one block.
using LineSkimmer = bool (*)(std::string_view line);

// The nodes of a tree in token order, one "depth:rule@start-end " each.
// Under a block whose line `collapse` takes (a line without "\r"), only its
// block number node is given: the node a skimmed block holds, so that a
// skimmed parse and a full one can be compared.
std::string describe_tree(const ParseTree& tree, LineSkimmer collapse = nullptr);

}  // namespace kelvane::types
