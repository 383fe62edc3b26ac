#pragma once
// Lines of a program's text: splitting it, walking it, cutting it into
// ranges of whole lines.
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::line_driver {

// The program split at "\n"; a "\r" before a "\n" is dropped; a final line
// end adds no empty line.
std::vector<std::string_view> split_lines(std::string_view program);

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
