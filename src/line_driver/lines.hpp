#pragma once
// Lines of a program's text: splitting it, walking it, cutting it into
// ranges of whole lines.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "line_driver/byte_blocks.hpp"

namespace kelvane::line_driver {

// A program's lines as the start of each in its text: four bytes a line, or
// eight for a text of 4 GiB or more. The text is split at "\n"; a "\r"
// before a "\n" is dropped; a final line end adds no empty line. Line i
// ends where line i + 1 starts, less its line end ("\n", or "\r\n"); the
// start behind the last line is the text's size, or one past it when the
// text does not end with a line end, so that every line ends one byte before
// the next start.
class LineTable {
 public:
  LineTable() = default;
  // An empty table of `text`'s lines, with room for `room` of them, filled by
  // add() in the order of the lines and finished by close().
  explicit LineTable(std::string_view text, std::size_t room = 0)
      : LineTable(text, room, text.size() >= kNarrowLimit) {}
  // The table of every line of `text`; `count`, when known (not 0), is the
  // number of its lines, for which room is taken at once.
  static LineTable split(std::string_view text, std::size_t count = 0);
  // The same in eight bytes a line whatever the text's size (a test's way to
  // the form of a text of 4 GiB or more).
  static LineTable split_wide(std::string_view text);

  void add(std::size_t start) {
    if (wide_) wide_starts_.push_back(start);
    else starts_.push_back(static_cast<std::uint32_t>(start));
  }
  // After the last line's add().
  void close() {
    add(text_.empty() || text_.back() == '\n' ? text_.size() : text_.size() + 1);
    size_ = (wide_ ? wide_starts_.size() : starts_.size()) - 1;
  }

  std::string_view text() const noexcept { return text_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool wide() const noexcept { return wide_; }
  // Where line i starts in the text.
  std::size_t start(std::size_t i) const noexcept {
    return wide_ ? static_cast<std::size_t>(wide_starts_[i]) : starts_[i];
  }
  // The end of line i behind its line end.
  std::size_t terminated_end(std::size_t i) const noexcept {
    return std::min(start(i + 1), text_.size());
  }
  std::string_view operator[](std::size_t i) const noexcept {
    std::size_t begin;
    std::size_t end;  // its "\n", or the text's end
    if (wide_) [[unlikely]] {
      begin = wide_starts_[i];
      end = wide_starts_[i + 1] - 1;
    } else {
      begin = starts_[i];
      end = starts_[i + 1] - 1;
    }
    // a "\r" goes with the "\n" after it, not with the text's end
    if (end > begin && text_[end - 1] == '\r' && end < text_.size()) --end;
    return {text_.data() + begin, end - begin};
  }

 private:
  // the texts whose line starts fit four bytes, the start one past a text
  // without a final line end among them
  static constexpr std::size_t kNarrowLimit = std::size_t{0xFFFFFFFF};
  LineTable(std::string_view text, std::size_t room, bool wide);

  std::string_view text_;
  std::vector<std::uint32_t> starts_;       // the narrow form
  std::vector<std::uint64_t> wide_starts_;  // the wide one
  std::size_t size_ = 0;
  bool wide_ = false;
};

// The byte ranges of the streaming pre-check for `n` wanted ranges.
std::vector<std::pair<std::size_t, std::size_t>> cut_byte_ranges(std::string_view program,
                                                                 std::size_t n);

// The line of `text` that starts at `pos` (< text.size()), without its line
// end ("\n", or "\r\n"); `pos` moves to the start of the next line.
inline std::string_view next_line(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  const void* hit = std::memchr(text.data() + start, '\n', text.size() - start);
  if (hit == nullptr) {
    pos = text.size();
    return text.substr(start);
  }
  const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
  pos = nl + 1;
  const std::size_t end = nl > start && text[nl - 1] == '\r' ? nl - 1 : nl;
  return text.substr(start, end - start);
}

// The lines of text[pos, text.size()) one after the other, as next_line
// gives them: the line feeds are found 64 bytes at a time, as the bits of a
// mask, rather than by a search a line.
class LineWalker {
 public:
  LineWalker(std::string_view text, std::size_t pos)
      : text_(text), pos_(pos), block_(pos), feeds_(feeds_at(pos)) {}
  bool done() const { return pos_ >= text_.size(); }
  // where the next line starts
  std::size_t pos() const { return pos_; }
  std::string_view next() {
    const std::size_t start = pos_;
    while (feeds_ == 0) {
      block_ += 64;
      if (block_ >= text_.size()) {
        pos_ = text_.size();
        return text_.substr(start);
      }
      feeds_ = feeds_at(block_);
    }
    const std::size_t nl = block_ + static_cast<std::size_t>(std::countr_zero(feeds_));
    feeds_ &= feeds_ - 1;
    pos_ = nl + 1;
    const std::size_t end = nl > start && text_[nl - 1] == '\r' ? nl - 1 : nl;
    return text_.substr(start, end - start);
  }

 private:
  // the line feeds of the 64 bytes from `at` on (those of the text)
  std::uint64_t feeds_at(std::size_t at) const {
    const char* p = text_.data() + at;
    const std::size_t left = text_.size() - at;
    std::uint64_t bits = 0;
    if (kLittleEndian && left >= 64) {
      for (std::size_t b = 0; b < 4; ++b)
        bits |= test_bits(load_block(p + 16 * b) == '\n') << (16 * b);
      return bits;
    }
    for (std::size_t i = 0; i < left && i < 64; ++i)
      bits |= static_cast<std::uint64_t>(p[i] == '\n') << i;
    return bits;
  }

  std::string_view text_;
  std::size_t pos_;
  std::size_t block_;     // where the bytes of feeds_ start
  std::uint64_t feeds_;   // the line feeds of the block not walked yet
};

// Calls f(line) for every line of `text` split at "\n" (a "\r" before the
// "\n" dropped; a final line end adds no empty line), until f returns false.
template <typename F>
inline void for_each_line(std::string_view text, F&& f) {
  for (std::size_t pos = 0; pos < text.size();)
    if (!f(next_line(text, pos))) return;
}

// The text of line `index` (0-based) of the byte range [start, end).
std::string_view line_in_range(std::string_view program, std::size_t start, std::size_t end,
                               std::size_t index);

// The end of `line`, a line of `program`, behind its line end ("\n" or "\r\n").
std::size_t terminated_end(std::string_view program, std::string_view line);

// Whether a refused line ends inside a string literal that runs on over its
// line end, scanned from its start inside such a literal or not.
bool ends_inside_string(std::string_view line, bool inside);

}  // namespace kelvane::line_driver
