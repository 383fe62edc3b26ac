#include "language/structure_scan.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <exception>
#include <vector>

#include "base/text.hpp"
#include "runtime/threads.hpp"

namespace kelvane::structure_scan {

namespace {

[[gnu::always_inline]] inline bool is_word_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
// The blanks between a block number's N and its digits, and around content:
// ASCII whitespace without the vertical tab.
bool is_blank_byte(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

[[gnu::always_inline]] inline std::size_t word_run(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size() && is_word_byte(static_cast<unsigned char>(s[i]))) ++i;
  return i - from;
}

using Word = StructureWord;

[[gnu::always_inline]] inline Word classify_word(std::string_view run) {
  // the keywords are letters alone, two to eight of them: most runs that
  // start with one of their letters ("R2", "E_OFFS", "F400") are told here
  if (run.size() < 2 || run.size() > 8) return Word::Other;
  for (char c : run)
    if (!text::is_ascii_letter(c)) return Word::Other;
  // no two keywords share their first letter and their length
  struct Entry { std::string_view text; Word word; };
  static constexpr Entry kNone{{}, Word::Other};
  static constexpr Entry kEnds[5] = {{"ELSE", Word::Else},       {"ENDIF", Word::EndIf},
                                     {"ENDFOR", Word::EndFor},   {"ENDLOOP", Word::EndLoop},
                                     {"ENDWHILE", Word::EndWhile}};
  const Entry* e = &kNone;
  switch (text::ascii_upper(run[0])) {
    case 'I': { static constexpr Entry k{"IF", Word::If}; e = &k; break; }
    case 'W': { static constexpr Entry k{"WHILE", Word::While}; e = &k; break; }
    case 'F': { static constexpr Entry k{"FOR", Word::For}; e = &k; break; }
    case 'L': { static constexpr Entry k{"LOOP", Word::Loop}; e = &k; break; }
    case 'R': { static constexpr Entry k{"REPEAT", Word::Repeat}; e = &k; break; }
    case 'U': { static constexpr Entry k{"UNTIL", Word::Until}; e = &k; break; }
    case 'E': if (run.size() >= 4) e = &kEnds[run.size() - 4]; break;
    default: break;
  }
  return run.size() == e->text.size() && text::equals_upper(run, e->text) ? e->word : Word::Other;
}

// The kind a closing word closes.
Structure closed_kind(Word w) {
  switch (w) {
    case Word::EndIf: return Structure::If;
    case Word::EndWhile: return Structure::While;
    case Word::EndFor: return Structure::For;
    case Word::EndLoop: return Structure::Loop;
    default: return Structure::Repeat;  // Until
  }
}

// The leading word run after the block prefix, when it can be a structure
// word (first letter E, F, I, L, R, U or W); empty otherwise.
[[gnu::always_inline]] inline bool may_start_structure_word(char c) {
  switch (text::ascii_upper(c)) {
    case 'E': case 'F': case 'I': case 'L': case 'R': case 'U': case 'W':
      return true;
    default:
      return false;
  }
}

// Whether the line is plainly no structure line: an ASCII block number and
// blanks, then a first word that starts with another letter and is no jump
// label. Most lines of a large program are, and are told at a glance.
[[gnu::always_inline]] inline bool plainly_no_structure_line(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == 'N' || text[i] == 'n')) {
    std::size_t d = i + 1;
    while (d < text.size() && text::is_ascii_digit(text[d])) ++d;
    if (d == i + 1) return false;  // N without digits right behind: the full split
    i = d;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  }
  if (i >= text.size() || !text::is_ascii_letter(text[i]) || may_start_structure_word(text[i]))
    return false;
  const std::size_t end = i + word_run(text, i);
  return end == text.size() || text[end] != ':';
}

std::string_view structure_run(std::string_view text) {
  if (plainly_no_structure_line(text)) return {};
  const BlockPrefix p = split_block_prefix(text);
  const std::size_t n = word_run(p.rest, 0);
  if (n == 0 || !may_start_structure_word(p.rest[0])) return {};
  return p.rest.substr(0, n);
}

struct OpenEntry {
  std::size_t line;
  Structure kind;
  std::string_view text;
};

// The lines of a source: split at "\n", a "\r" before the "\n" dropped.
template <typename F>
bool for_each_line(std::string_view source, F&& f) {
  std::size_t start = 0;
  std::size_t number = 1;
  while (true) {
    const std::size_t nl = source.find('\n', start);
    std::string_view line = source.substr(start, nl == std::string_view::npos ? source.npos
                                                                               : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (!f(number, line)) return false;
    if (nl == std::string_view::npos) return true;
    start = nl + 1;
    ++number;
  }
}

errors::ParsingError unmatched(std::size_t line, std::string_view text, std::string details) {
  return errors::UnmatchedStructure{std::string(text), std::move(details), line};
}

// ELSE on line `number`: it must stand in an open IF.
std::optional<errors::ParsingError> check_else(const std::vector<OpenEntry>& stack,
                                               std::size_t number, std::string_view line) {
  if (stack.empty()) return unmatched(number, line, "ELSE without a preceding IF");
  if (stack.back().kind == Structure::If) return std::nullopt;
  return unmatched(number, line,
                   "ELSE does not belong to an IF: the innermost open structure is " +
                       std::string(opening_word(stack.back().kind)) + " from line " +
                       std::to_string(stack.back().line));
}

// A closing word on line `number`: it closes the innermost open structure,
// which must be of its kind.
std::optional<errors::ParsingError> close_structure(std::vector<OpenEntry>& stack, Word word,
                                                    std::size_t number, std::string_view line) {
  const Structure kind = closed_kind(word);
  const std::string closing(closing_word(kind));
  if (stack.empty()) {
    return unmatched(number, line,
                     closing + " without a preceding " + std::string(opening_word(kind)));
  }
  const OpenEntry top = stack.back();
  stack.pop_back();
  if (top.kind == kind) return std::nullopt;
  return unmatched(number, line,
                   closing + " closes " + std::string(opening_word(kind)) +
                       ", but the innermost open structure is " +
                       std::string(opening_word(top.kind)) + " from line " +
                       std::to_string(top.line) + " (expected " +
                       std::string(closing_word(top.kind)) + ")");
}

// The line feeds of a source from a byte on, in order: found 64 bytes at a
// time where the machine reads them so (most lines are short), else one by
// one.
class LineFeeds {
 public:
  LineFeeds(std::string_view source, std::size_t from) : source_(source), at_(from) {
    mask_ = mask_at(at_);
  }
  // The next line feed's offset; npos when there is none.
  std::size_t next() {
#if defined(__SSE2__)
    while (mask_ == 0) {
      at_ += 64;
      if (at_ >= source_.size()) return std::string_view::npos;
      mask_ = mask_at(at_);
    }
    const std::size_t found = at_ + static_cast<std::size_t>(std::countr_zero(mask_));
    mask_ &= mask_ - 1;
    return found;
#else
    const std::size_t found = source_.find('\n', at_);
    if (found != std::string_view::npos) at_ = found + 1;
    return found;
#endif
  }

 private:
  // The line feeds of the 64 bytes from `at` (fewer at the end) as bits.
  std::uint64_t mask_at(std::size_t at) const {
#if defined(__SSE2__)
    if (at + 64 <= source_.size()) return text::line_feed_mask_64(source_.data() + at);
    std::uint64_t mask = 0;
    for (std::size_t i = at; i < source_.size(); ++i)
      if (source_[i] == '\n') mask |= std::uint64_t{1} << (i - at);
    return mask;
#else
    (void)at;
    return 0;
#endif
  }

  std::string_view source_;
  std::size_t at_;
  std::uint64_t mask_ = 0;
};

// structure_word, inline where the scan reads every line.
[[gnu::always_inline]] inline Word word_of_line(std::string_view line) {
  // the common line: an ASCII block number and blanks, then a first word
  // that is no jump label, read as structure_run reads it
  std::size_t i = 0;
  if (i < line.size() && (line[i] == 'N' || line[i] == 'n')) {
    std::size_t d = i + 1;
    while (d < line.size() && text::is_ascii_digit(line[d])) ++d;
    i = d == i + 1 ? line.size() : d;  // N without digits right behind: the full split
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  }
  if (i < line.size() && text::is_ascii_letter(line[i])) {
    if (!may_start_structure_word(line[i])) {
      const std::size_t end = i + word_run(line, i);
      if (end == line.size() || line[end] != ':') return Word::Other;
    } else {
      const std::size_t end = i + word_run(line, i);
      if (end == line.size() || line[end] != ':') return classify_word(line.substr(i, end - i));
    }
  }
  const std::string_view run = structure_run(line);
  return run.empty() ? Word::Other : classify_word(run);
}

// Calls f(line) for every keyword line among the lines that start in
// [begin, end) of `source` (`end` a line start, or the end of the source),
// split as for_each_line splits the whole source and numbered from 1, until
// f returns false; how many lines there are (up to the last one read).
template <typename F>
std::size_t for_each_keyword_line(std::string_view source, std::size_t begin, std::size_t end,
                                  F&& f) {
  std::size_t start = begin;
  std::size_t number = 0;
  LineFeeds feeds(source, begin);
  while (start < end || end == source.size()) {
    const std::size_t nl = feeds.next();
    std::string_view line = source.substr(start, nl == std::string_view::npos ? source.npos
                                                                               : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    ++number;
    // a comment cannot reach into the block's first word: the line's first
    // word is the code's
    if (const Word word = word_of_line(line); word != Word::Other)
      if (!f(KeywordLine{number, line, word})) break;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return number;
}

// The structure walk proper over the keyword lines, given in order; the
// error before any re-report.
class StackWalk {
 public:
  StackWalk(std::string_view source, std::size_t parts, std::vector<std::size_t>* cuts)
      : source_(source), parts_(parts), cuts_(cuts) {}

  // Takes the next keyword line; false once the walk has failed.
  bool step(const KeywordLine& k) {
    const std::size_t number = k.number;
    const std::string_view line = k.line;
    const std::string_view code = line.substr(0, line.find(';'));
    // a labelled keyword line has the label's ":"; most have none
    if (auto lk = line.find(':') == std::string_view::npos ? std::nullopt
                                                           : labelled_structure_keyword(line)) {
      error_ = errors::ParseContext{lk->column, std::string(line), "control structure check",
                                    labelled_message(*lk), number};
      return false;
    }
    auto push = [&](Structure kind) {
      stack_.push_back({number, kind, line});
      opened_ = true;
    };
    switch (k.word) {
      case Word::If:
        if (!contains_goto_word(code)) push(Structure::If);
        break;
      case Word::While: push(Structure::While); break;
      case Word::For: push(Structure::For); break;
      case Word::Loop: push(Structure::Loop); break;
      case Word::Repeat: push(Structure::Repeat); break;
      case Word::Else: error_ = check_else(stack_, number, line); break;
      case Word::EndIf:
      case Word::EndWhile:
      case Word::EndFor:
      case Word::EndLoop:
      case Word::Until:
        error_ = close_structure(stack_, k.word, number, line);
        if (!error_) note_cut(line);
        break;
      case Word::Other: break;
    }
    return !error_;
  }

  errors::Result<bool> finish() {
    if (error_ && cuts_ != nullptr) cuts_->clear();
    if (error_) return errors::fail(std::move(*error_));
    if (!stack_.empty()) {
      const OpenEntry& top = stack_.back();
      return errors::fail(unmatched(top.line, top.text,
                                    std::string(opening_word(top.kind)) +
                                        " is never closed: no matching " +
                                        std::string(closing_word(top.kind)) +
                                        " before the end of the program"));
    }
    return opened_;
  }

 private:
  // a closing line that leaves no structure open ends a part: the first
  // line end at or behind the next target offset (of parts - 1 cuts, evenly
  // spaced)
  void note_cut(std::string_view line) {
    if (cuts_ == nullptr || !stack_.empty() || next_cut_ >= parts_) return;
    std::size_t at = static_cast<std::size_t>(line.data() + line.size() - source_.data());
    if (at < source_.size() && source_[at] == '\r') ++at;
    if (at >= source_.size() || source_[at] != '\n') return;
    if (at < source_.size() / parts_ * next_cut_) return;
    cuts_->push_back(at);
    while (next_cut_ < parts_ && at >= source_.size() / parts_ * next_cut_) ++next_cut_;
  }

  std::string_view source_;
  std::size_t parts_;
  std::vector<std::size_t>* cuts_;
  std::vector<OpenEntry> stack_;
  bool opened_ = false;
  std::optional<errors::ParsingError> error_;
  std::size_t next_cut_ = 1;
};

// The walk over the keyword lines of the whole source, numbered in it. A
// large source's second half is screened for them on another thread while
// this one walks the first.
errors::Result<bool> walk_source(std::string_view source, bool two_threads, std::size_t parts,
                                 std::vector<std::size_t>* cuts) {
  StackWalk walk(source, parts, cuts);
  auto step = [&walk](const KeywordLine& k) { return walk.step(k); };
  constexpr std::size_t kTwoThreadsFrom = std::size_t{4} << 20;
  const std::size_t cut =
      two_threads && source.size() >= kTwoThreadsFrom ? source.find('\n', source.size() / 2)
                                                      : std::string_view::npos;
  if (cut == std::string_view::npos) {
    for_each_keyword_line(source, 0, source.size(), step);
    return walk.finish();
  }
  std::vector<KeywordLine> second;
  std::exception_ptr failure;
  runtime::Thread other = runtime::start_thread({runtime::kScanThreadName}, [&] {
    try {
      for_each_keyword_line(source, cut + 1, source.size(), [&second](const KeywordLine& k) {
        second.push_back(k);
        return true;
      });
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (!other) {  // no thread to spare: the whole source on this one
    for_each_keyword_line(source, 0, source.size(), step);
    return walk.finish();
  }
  std::size_t first_lines = 0;
  bool failed = false;
  try {
    first_lines = for_each_keyword_line(source, 0, cut + 1, [&](const KeywordLine& k) {
      failed = !walk.step(k);
      return !failed;
    });
  } catch (...) {
    other.join();
    throw;
  }
  other.join();
  if (failure) std::rethrow_exception(failure);
  if (!failed) {
    for (KeywordLine& k : second) {
      k.number += first_lines;
      if (!walk.step(k)) break;
    }
  }
  return walk.finish();
}

// The keyword mistake that explains a failed walk better than the stack
// does, if any: the first closing keyword hidden behind other content.
errors::Result<bool> explain_failure(std::string_view source, errors::Result<bool> result) {
  if (result) return result;
  std::optional<errors::ParsingError> misplaced;
  for_each_line(source, [&](std::size_t number, std::string_view line) {
    if (auto mk = misplaced_structure_keyword(line)) {
      misplaced = errors::ParseContext{mk->column, std::string(line), "control structure check",
                                       misplaced_message(*mk), number};
      return false;
    }
    return true;
  });
  if (misplaced) return errors::fail(std::move(*misplaced));
  return result;
}

}  // namespace

std::string_view opening_word(Structure kind) {
  switch (kind) {
    case Structure::If: return "IF";
    case Structure::While: return "WHILE";
    case Structure::For: return "FOR";
    case Structure::Loop: return "LOOP";
    case Structure::Repeat: return "REPEAT";
  }
  return "";
}

std::string_view closing_word(Structure kind) {
  switch (kind) {
    case Structure::If: return "ENDIF";
    case Structure::While: return "ENDWHILE";
    case Structure::For: return "ENDFOR";
    case Structure::Loop: return "ENDLOOP";
    case Structure::Repeat: return "UNTIL";
  }
  return "";
}

BlockPrefix split_block_prefix(std::string_view text) {
  std::string_view rest = text::trim_unicode_start(text);
  // block number: N, optional blanks, an optional minus sign right before at
  // least one digit (the grammar reads N-60 as a block number too)
  if (rest.size() > 1 && (rest[0] == 'N' || rest[0] == 'n')) {
    std::size_t i = 1;
    while (i < rest.size() && is_blank_byte(static_cast<unsigned char>(rest[i]))) ++i;
    if (i < rest.size() && rest[i] == '-') ++i;
    std::size_t digits = 0;
    while (i + digits < rest.size() && rest[i + digits] >= '0' && rest[i + digits] <= '9')
      ++digits;
    if (digits > 0) rest = text::trim_unicode_start(rest.substr(i + digits));
  }
  BlockPrefix out;
  const std::size_t n = word_run(rest, 0);
  if (n > 0 && n < rest.size() && rest[n] == ':') {
    const std::size_t label_start = static_cast<std::size_t>(rest.data() - text.data());
    out.label = std::make_pair(label_start, label_start + n);
    rest = text::trim_unicode_start(rest.substr(n + 1));
  }
  out.rest = rest;
  out.rest_start = static_cast<std::size_t>(rest.data() - text.data());
  return out;
}

std::optional<std::string> first_structure_word(std::string_view text) {
  const std::string_view run = structure_run(text);
  if (run.empty()) return std::nullopt;
  return text::to_upper(run);
}

bool contains_goto_word(std::string_view text) {
  bool ascii = true;
  bool has_g = false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) { ascii = false; break; }
    has_g |= (c & ~0x20) == 'G';
  }
  // an ASCII text without the letter G holds no jump word (a text that is
  // not ASCII is upper-cased first: letters outside it may become its own)
  if (ascii && !has_g) return false;
  const std::string upper = ascii ? text::to_upper(text) : text::upper_case(text);
  const std::string_view u = upper;
  auto word_at = [&](std::size_t i) {
    return i < u.size() && is_word_byte(static_cast<unsigned char>(u[i]));
  };
  std::size_t from = 0;
  while (true) {
    const std::size_t at = u.find("GOTO", from);
    if (at == std::string_view::npos) return false;
    const bool before_ok = at == 0 || !is_word_byte(static_cast<unsigned char>(u[at - 1]));
    std::size_t after = at + 4;
    if (after < u.size() && (u[after] == 'B' || u[after] == 'C' || u[after] == 'F' ||
                             u[after] == 'S'))
      ++after;
    if (before_ok && !word_at(after)) return true;
    from = at + 4;
  }
}

std::optional<LabelledKeyword> labelled_structure_keyword(std::string_view line) {
  const std::string_view run = structure_run(line);
  if (run.empty()) return std::nullopt;
  const Word word = classify_word(run);
  if (word == Word::Other) return std::nullopt;
  if (word == Word::If && contains_goto_word(line.substr(0, line.find(';'))))
    return std::nullopt;
  const BlockPrefix p = split_block_prefix(line);
  if (!p.label) return std::nullopt;
  const auto [start, end] = *p.label;
  return LabelledKeyword{std::string(line.substr(start, end - start)), text::to_upper(run),
                         start + 1};
}

std::string labelled_message(const LabelledKeyword& k) {
  return "the jump label " + k.label + ": is not allowed in a block with " + k.keyword +
         " (a real control raises alarm 12630), so write the label alone in the block before it";
}

std::string misplaced_message(const MisplacedKeyword& k) {
  return k.keyword +
         " must start its own block: a control-structure keyword cannot follow other content "
         "on the same line, so put " +
         k.keyword + " on its own line";
}

std::optional<MisplacedKeyword> misplaced_structure_keyword(std::string_view line) {
  static constexpr std::array<std::string_view, 6> kClosing = {
      "ELSE", "ENDIF", "UNTIL", "ENDFOR", "ENDLOOP", "ENDWHILE"};
  bool content = false;
  bool in_string = false;
  std::size_t i = split_block_prefix(line).rest_start;
  while (i < line.size()) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (in_string) {
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == ';') return std::nullopt;
    if (is_word_byte(c)) {
      const std::size_t n = word_run(line, i);
      const std::string_view run = line.substr(i, n);
      if (content) {
        for (auto kw : kClosing)
          if (text::equals_upper(run, kw)) return MisplacedKeyword{std::string(kw), i + 1};
      }
      content = true;
      i += n;
      continue;
    }
    if (!is_blank_byte(c)) {
      content = true;
      if (c == '"') in_string = true;
    }
    ++i;
  }
  return std::nullopt;
}

StructureWord structure_word(std::string_view line) { return word_of_line(line); }

bool opens_structure_within(std::string_view source, std::size_t bytes) {
  std::size_t start = 0;
  while (start < source.size() && start < bytes) {
    const std::size_t nl = source.find('\n', start);
    std::string_view line = source.substr(start, nl == std::string_view::npos ? source.npos
                                                                               : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (opens_structure(line, structure_word(line))) return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

bool opens_structure(std::string_view line, StructureWord word) {
  switch (word) {
    case Word::If: return !contains_goto_word(line.substr(0, line.find(';')));
    case Word::While: case Word::For: case Word::Loop: case Word::Repeat: return true;
    default: return false;
  }
}

errors::Result<bool> check_structures(std::string_view source, bool two_threads,
                                      std::size_t parts, std::vector<std::size_t>* cuts) {
  return explain_failure(source, walk_source(source, two_threads, parts, cuts));
}

errors::Result<bool> check_keyword_lines(std::string_view source,
                                         const std::vector<KeywordLine>& lines, std::size_t parts,
                                         std::vector<std::size_t>* cuts) {
  StackWalk walk(source, parts, cuts);
  for (const KeywordLine& k : lines)
    if (!walk.step(k)) break;
  return explain_failure(source, walk.finish());
}

}  // namespace kelvane::structure_scan
