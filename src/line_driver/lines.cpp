/*
 * Splits a program text into lines and byte ranges of whole lines: LineTable reserves room for its
 * line starts, narrow or wide, and fills them by one walk, cut_byte_ranges cuts the text at
 * newlines for parallel work, and the helpers find one line within a range, a line's end past its
 * terminator, and whether a line ends inside a string literal.
 */
#include "line_driver/lines.hpp"

// Lines of a program text and byte ranges of whole lines.
namespace kelvane::line_driver {

LineTable::LineTable(std::string_view text, std::size_t room, bool wide)
    : text_(text), wide_(wide) {
  // and the start behind the last line
  if (wide_) wide_starts_.reserve(room + 1);
  else starts_.reserve(room + 1);
}

namespace {

void add_every_line(LineTable& table) {
  for (LineWalker walk(table.text(), 0); !walk.done(); walk.next()) table.add(walk.pos());
  table.close();
}

}  // namespace

LineTable LineTable::split(std::string_view text, std::size_t count) {
  // With no count, one line per 24 bytes is guessed: a 2400-byte text reserves 102 starts.
  LineTable table(text, count != 0 ? count : text.size() / 24 + 1);
  add_every_line(table);
  return table;
}

LineTable LineTable::split_wide(std::string_view text) {
  LineTable table(text, text.size() / 24 + 1, true);
  add_every_line(table);
  return table;
}

std::vector<std::pair<std::size_t, std::size_t>> cut_byte_ranges(std::string_view program,
                                                                 std::size_t n) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  const std::size_t len = program.size();
  if (n == 0) n = 1;
  const std::size_t chunk = len / n;
  std::size_t e = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const std::size_t c = i * chunk;
    // Each cut falls after the first newline at or past i*chunk, and a cut not past the last is
    // skipped: a text shorter than n has chunk 0 and stays one range.
    if (c <= e) continue;
    const std::size_t nl = program.find('\n', c);
    // With no newline left, the rest becomes the last range; an empty program gives none.
    if (nl == std::string_view::npos) break;
    ranges.emplace_back(e, nl + 1);
    e = nl + 1;
  }
  if (e < len) ranges.emplace_back(e, len);
  return ranges;
}

std::string_view line_in_range(std::string_view program, std::size_t start, std::size_t end,
                               std::size_t index) {
  std::string_view found;
  std::size_t k = 0;
  for_each_line(program.substr(start, end - start), [&](std::string_view line) {
    // An index past the range's last line leaves found empty.
    if (k++ == index) {
      found = line;
      return false;
    }
    return true;
  });
  return found;
}

std::size_t terminated_end(std::string_view program, std::string_view line) {
  // The line must lie inside program, since its offset comes from its pointer.
  std::size_t end = static_cast<std::size_t>(line.data() - program.data()) + line.size();
  if (end < program.size() && program[end] == '\r') ++end;  // the "\r" of a "\r\n"
  if (end < program.size() && program[end] == '\n') ++end;
  return end;
}

// Outside a literal a ";" begins the comment, which runs to the end of the line.
bool ends_inside_string(std::string_view line, bool inside) {
  // `inside` says whether the line begins within a literal; each quote flips it.
  for (const char c : line) {
    if (c == '"') inside = !inside;
    else if (c == ';' && !inside) return false;
  }
  return inside;
}

}  // namespace kelvane::line_driver
