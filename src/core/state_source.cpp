// The program's source text in the state, and its lines found by number
// through a sampled index of line starts.
#include "core/state.hpp"

#include <cstring>

namespace kelvane::state {

// Holds the program text behind a shared pointer and finds line n (counted from 1) through an
// index that records one line start every LineIndex::kStride lines. get_line builds the index
// once, under call_once, and then scans forward with memchr from the nearest recorded start.
// line_text turns a missing line into kNoLineText. Every set_input installs a fresh, empty index
// along with the new text.
std::optional<std::string_view> State::get_line(std::size_t n) const {
  const std::string_view text = source_text();
  if (!line_starts) return n == 1 ? std::optional<std::string_view>(text) : std::nullopt;
  std::call_once(line_starts->made, [&] {
    line_starts->starts.push_back(0);
    line_starts->newlines =
        text::sampled_line_feeds(text, LineIndex::kStride, line_starts->starts);
  });
  // A text with k line feeds has k+1 lines, the last of which may be empty.
  if (n == 0 || n > line_starts->newlines + 1) return std::nullopt;
  const std::size_t block = (n - 1) / LineIndex::kStride;
  if (block >= line_starts->starts.size()) return std::nullopt;
  std::size_t begin = line_starts->starts[block];
  // Line n lies in block (n-1)/kStride, after skipping (n-1)%kStride further newlines from that
  // block's start.
  for (std::size_t skip = (n - 1) % LineIndex::kStride; skip > 0; --skip) {
    const void* hit = std::memchr(text.data() + begin, '\n', text.size() - begin);
    if (hit == nullptr) return std::nullopt;
    begin = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) + 1;
  }
  if (begin > text.size()) return std::nullopt;
  const void* hit = std::memchr(text.data() + begin, '\n', text.size() - begin);
  const std::size_t end =
      hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
  // Only the '\n' is left out of the returned view, so any other trailing character stays in it.
  return text.substr(begin, end - begin);
}

std::string State::line_text(std::size_t n) const {
  auto line = get_line(n);
  return line ? std::string(*line) : std::string(kNoLineText);
}

void State::set_input(SourceText text) {
  line_starts = std::make_shared<LineIndex>();
  source = std::make_shared<const SourceText>(std::move(text));
}

void State::set_input(std::shared_ptr<const std::string> text) {
  // A null pointer becomes an empty string, so the view always refers to text kept alive by
  // SourceText.
  if (!text) text = std::make_shared<const std::string>();
  const std::string_view view(*text);
  set_input(SourceText{view, std::move(text)});
}

void State::set_input(std::string_view text) {
  set_input(std::make_shared<const std::string>(text));
}

}  // namespace kelvane::state
