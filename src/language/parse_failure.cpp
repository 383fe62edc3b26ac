#include "language/parse_failure.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/text.hpp"
#include "language/parse_tree.hpp"

namespace kelvane::types {

namespace {

// The line holding `pos`, with its line end; line ends shown as ␍/␊ when the
// position is on one, removed otherwise.
std::string failure_line_text(std::string_view input, std::size_t pos) {
  std::size_t start = 0;
  if (pos > 0) {
    const std::size_t nl = input.rfind('\n', pos - 1);
    if (nl != std::string_view::npos) start = nl + 1;
  }
  std::size_t end = input.size();
  if (!input.empty() && pos + 1 != input.size()) {
    const std::size_t nl = input.find('\n', pos);
    if (nl != std::string_view::npos) end = nl + 1;
  }
  if (start > end) start = end;
  const std::string_view line = input.substr(start, end - start);
  const bool visualize =
      pos < input.size() && (input[pos] == '\n' || input[pos] == '\r');
  std::string out;
  out.reserve(line.size() + 8);
  for (const char c : line) {
    if (c == '\r') {
      if (visualize) out += "\u240D";
    } else if (c == '\n') {
      if (visualize) out += "\u240A";
    } else {
      out += c;
    }
  }
  return out;
}

std::string enumerate_rules(const std::vector<Rule>& rules) {
  std::string out;
  const std::size_t n = rules.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += n == 2 ? " or " : (i + 1 == n ? ", or " : ", ");
    out += rule_name(rules[i]);
  }
  return out;
}

std::string failure_message(const ParseFailure& f) {
  if (f.custom) return f.custom_message;
  const bool has_neg = !f.negatives.empty();
  const bool has_pos = !f.positives.empty();
  if (has_neg && has_pos)
    return "unexpected " + enumerate_rules(f.negatives) + "; expected " +
           enumerate_rules(f.positives);
  if (has_neg) return "unexpected " + enumerate_rules(f.negatives);
  if (has_pos) return "expected " + enumerate_rules(f.positives);
  return "unknown parsing error";
}

// " --> L:C", the line, a marker under the column, and the message. A long
// line shows its window around the column.
std::string failure_display(const ParseFailure& f) {
  const std::string line_no = std::to_string(f.line);
  const std::string s(line_no.size(), ' ');
  // the window around the byte of the column's character
  const text::LineWindow window = text::line_window(
      f.line_text, text::byte_offset_of_char(f.line_text, f.column > 1 ? f.column - 1 : 0));
  std::string underline;
  for (std::size_t i = 0; i < window.at; ++i) {
    const char c = window.text[i];
    if ((static_cast<unsigned char>(c) & 0xC0u) == 0x80u) continue;
    underline += c == '\t' ? '\t' : ' ';
  }
  underline += "^---";
  std::string out;
  out += s + "--> " + line_no + ":" + std::to_string(f.column) + "\n";
  out += s + " |\n";
  out += line_no + " | " + window.text + "\n";
  out += s + " | " + underline + "\n";
  out += s + " |\n";
  out += s + " = " + failure_message(f);
  return out;
}

void sort_dedup(std::vector<Rule>& rules) {
  std::sort(rules.begin(), rules.end());  // equal rules are alike: no need for stability
  rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
}

// Places a failure at byte `pos` of `input` (the end at most) and gives it
// its line, column, line text and display.
ParseFailure locate(ParseFailure f, std::size_t pos, std::string_view input) {
  f.pos = std::min(pos, input.size());
  std::tie(f.line, f.column) = LineIndex::locate(input, f.pos);
  f.line_text = failure_line_text(input, f.pos);
  f.display = failure_display(f);
  return f;
}

}  // namespace

ParseFailure custom_failure(std::string message, std::size_t pos, std::string_view input) {
  ParseFailure f;
  f.custom = true;
  f.custom_message = std::move(message);
  return locate(std::move(f), pos, input);
}

ParseFailure attempt_failure(std::vector<Rule> positives, std::vector<Rule> negatives,
                             std::size_t pos, std::string_view input) {
  ParseFailure f;
  f.positives = std::move(positives);
  f.negatives = std::move(negatives);
  sort_dedup(f.positives);
  sort_dedup(f.negatives);
  return locate(std::move(f), pos, input);
}

void offset_failure_lines(ParseFailure& failure, std::size_t offset) {
  failure.line += offset;
  failure.display = failure_display(failure);
}

}  // namespace kelvane::types
