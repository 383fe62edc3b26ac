#include "language/parse_tree.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <sys/mman.h>

#include "base/text.hpp"

namespace kelvane::types {

// ---------------------------------------------------------------------------
// Token storage

static_assert(std::is_trivially_copyable_v<NodeToken>);
static_assert(sizeof(NodeToken) == 12);

TokenBuffer& TokenBuffer::operator=(TokenBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    mapped_ = std::exchange(o.mapped_, false);
    long_ends_ = std::move(o.long_ends_);
  }
  return *this;
}

TokenBuffer::~TokenBuffer() { release(); }

void TokenBuffer::release() noexcept {
  if (data_ == nullptr) return;
  if (mapped_) {
    ::munmap(static_cast<void*>(data_), capacity_ * sizeof(NodeToken));
  } else {
    std::free(static_cast<void*>(data_));
  }
  data_ = nullptr;
}

namespace {
constexpr std::size_t kPageBytes = 4096;
// Token lists from this size on get pages of their own, which grow by
// remapping instead of copying. They are not asked for huge pages: on a
// virtual machine whose host takes back free memory, huge pages come from
// the blocks it took, and their first touch costs several times the 4 KiB
// page faults (2.2 s more on a 100 MB program with loops).
constexpr std::size_t kMappedBytes = std::size_t(4) << 20;
}  // namespace

void TokenBuffer::reserve(std::size_t n) {
  if (n <= capacity_) return;
  std::size_t bytes = n * sizeof(NodeToken);
  if (bytes < kMappedBytes) {
    void* p = std::realloc(static_cast<void*>(data_), bytes);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<NodeToken*>(p);
    capacity_ = n;
    return;
  }
  // whole pages, a whole number of tokens
  const std::size_t unit = kPageBytes * sizeof(NodeToken);
  bytes = (bytes + unit - 1) / unit * unit;
  void* p = nullptr;
  if (mapped_) {
    p = ::mremap(static_cast<void*>(data_), capacity_ * sizeof(NodeToken), bytes,
                 MREMAP_MAYMOVE);
  } else {
    p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED && data_ != nullptr)
      std::memcpy(p, static_cast<const void*>(data_), size_ * sizeof(NodeToken));
  }
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (!mapped_) std::free(static_cast<void*>(data_));
  data_ = static_cast<NodeToken*>(p);
  capacity_ = bytes / sizeof(NodeToken);
  mapped_ = true;
}

void TokenBuffer::grow() { reserve(capacity_ < 64 ? 64 : capacity_ * 2); }

void TokenBuffer::append(const TokenBuffer& from, std::uint32_t shift) {
  const std::size_t n = from.size();
  if (size_ + n > capacity_) reserve(std::max(size_ + n, capacity_ * 2));
  NodeToken* out = data_ + size_;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = from.data_[i];
    out[i].next += shift;
  }
  for (const auto& [index, end] : from.long_ends_)
    if (index < n && from.data_[index].span == NodeToken::kLongSpan) set_long_end(index + shift, end);
  size_ += n;
}

std::uint32_t TokenBuffer::long_end(std::size_t i) const {
  for (const auto& [index, end] : long_ends_)
    if (index == i) return end;
  return data_[i].pos;  // not reached: every long span has its entry
}

void TokenBuffer::set_long_end(std::size_t i, std::size_t end) {
  data_[i].span = NodeToken::kLongSpan;
  const auto at = static_cast<std::uint32_t>(i);
  for (auto& entry : long_ends_) {
    if (entry.first == at) {
      entry.second = static_cast<std::uint32_t>(end);
      return;
    }
  }
  long_ends_.emplace_back(at, static_cast<std::uint32_t>(end));
}

// ---------------------------------------------------------------------------
// Lines and columns

LineIndex::LineIndex(std::string_view input) : LineIndex(input, 0, input.size()) {}

// Two passes over the text, 64 bytes at a step: the line feeds counted, so
// that the list is made at its size, then the offset behind each written.
LineIndex::LineIndex(std::string_view input, std::size_t begin, std::size_t end) {
  const char* const base = input.data();
  const char* p = base + begin;
  const char* const stop = base + end;
  starts.resize(1 + text::count_line_feeds(std::string_view(p, static_cast<std::size_t>(stop - p))));
  std::uint32_t* out = starts.data();
  *out++ = static_cast<std::uint32_t>(begin);
#if defined(__SSE2__)
  for (; stop - p >= 64; p += 64) {
    const auto at = static_cast<std::uint32_t>(p - base) + 1;
    for (std::uint64_t mask = text::line_feed_mask_64(p); mask != 0; mask &= mask - 1)
      *out++ = at + static_cast<std::uint32_t>(std::countr_zero(mask));
  }
#endif
  for (; p < stop; ++p)
    if (*p == '\n') *out++ = static_cast<std::uint32_t>(p - base) + 1;
}

namespace {
// Characters are counted as UTF-8 lead bytes: every byte that is not a
// continuation byte starts a character, so any byte sequence has a count.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0u) != 0x80u;
  return n;
}
}  // namespace

std::pair<std::size_t, std::size_t> LineIndex::line_col(std::string_view input,
                                                        std::size_t pos) const {
  pos = std::min(pos, input.size());
  const auto it = std::upper_bound(starts.begin(), starts.end(), pos);
  const std::size_t line = static_cast<std::size_t>(it - starts.begin());  // >= 1
  const std::size_t start = starts[line - 1];
  return {line, 1 + count_chars(input.substr(start, pos - start))};
}

std::pair<std::size_t, std::size_t> LineIndex::locate(std::string_view input, std::size_t pos) {
  pos = std::min(pos, input.size());
  const std::string_view before = input.substr(0, pos);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last = before.rfind('\n');
  const std::size_t start = last == std::string_view::npos ? 0 : last + 1;
  return {line, 1 + count_chars(input.substr(start, pos - start))};
}

std::pair<std::size_t, std::size_t> Pair::line_col() const {
  auto lc = tree_->lines.line_col(tree_->input, start_pos());
  lc.first += line_offset_;
  return lc;
}

std::size_t Pairs::count() const {
  std::size_t n = 0;
  for (std::uint32_t p = pos_; p < end_; p = tree_->tokens[p].next) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Description

std::string describe_tree(const ParseTree& tree, LineSkimmer collapse) {
  std::string out;
  const TokenBuffer& t = tree.tokens;
  std::vector<std::uint32_t> open;  // the ends of the enclosing nodes
  auto node = [&](std::uint32_t k, std::size_t depth) {
    out += std::to_string(depth) + ":" + std::string(rule_name(t[k].rule)) + "@" +
           std::to_string(t[k].pos) + "-" + std::to_string(t.end_of(k)) + " ";
  };
  for (std::uint32_t i = 0; i < t.size();) {
    while (!open.empty() && open.back() <= i) open.pop_back();
    node(i, open.size());
    const std::size_t end = t.end_of(i);
    const std::string_view text = tree.input.substr(t[i].pos, end - t[i].pos);
    // the skimmer is asked about a block that runs to its line's end, as
    // the skimmed parse asks it; a block before a keyword on its line (its
    // block number, "N20 ENDLOOP") is parsed in full there
    const std::string_view after = tree.input.substr(end);
    const bool to_line_end = after.empty() || after.front() == '\n' || after.starts_with("\r\n");
    if (collapse != nullptr && t[i].rule == Rule::block && to_line_end &&
        text.find('\r') == std::string_view::npos && collapse(text)) {
      for (std::uint32_t j = i + 1; j < t[i].next; ++j)
        if (t[j].rule == Rule::block_number) node(j, open.size() + 1);
      i = t[i].next;
      continue;
    }
    open.push_back(t[i].next);
    ++i;
  }
  return out;
}

}  // namespace kelvane::types
