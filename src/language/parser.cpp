#include "language/parser.hpp"

#include <memory>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "language/grammar.hpp"

namespace kelvane::types {

namespace {

using namespace grammar;

// --- entry ------------------------------------------------------------------

using MatchFn = bool (*)(Input&, PState&);

template <typename R>
bool run(Input& in, PState& st) {
  return control<R>::template match<pg::apply_mode::nothing, pg::rewind_mode::required,
                                    pg::nothing, control>(in, st);
}

constexpr MatchFn kMatchers[kRuleCount] = {
#define RULE(name, description) run<g::name>,
#include "language/rules.def"
#undef RULE
};

// --- failure ----------------------------------------------------------------

// What stopped a parse before it could end.
std::string abort_message(Abort abort) {
  switch (abort) {
    case Abort::TooDeep:
      return "nesting too deep: more than " + std::to_string(kMaxNesting) +
             " nested levels of parentheses, brackets, calls or control structures";
    case Abort::TooManyWords:
      return "the block has more than " + std::to_string(limits::kMaxWordsPerBlock) +
             " words; at most " + std::to_string(limits::kMaxWordsPerBlock) +
             " words per block are supported";
    default:
      return "program too large for the parser: at most 4 GiB of text and 2^32 parse-tree tokens";
  }
}

// The failure of a parse that did not match, or was stopped (`known` false
// when the rule is none of the grammar's).
ParseFailure failure_of(const PState& st, bool known, std::string_view input) {
  if (!known) return custom_failure("no such grammar rule", st.abort_pos, input);
  if (st.abort != Abort::None) return custom_failure(abort_message(st.abort), st.abort_pos, input);
  return attempt_failure(st.attempts.rules(false), st.attempts.rules(true), st.attempt_pos, input);
}

}  // namespace

ParseResult NCParser::parse(Rule rule, std::string_view input, LineSkimmer skim) {
  const auto index = static_cast<std::size_t>(rule);
  const bool known = index < kRuleCount;
  PState st;
  st.begin = input.data();
  st.skim = skim;
  // a line parsed alone stands inside the program's block list
  if (rule != Rule::file && rule != Rule::blocks) st.block_lists = 1;
  Input in(input.data(), input.data() + input.size(), "");
  bool ok = false;
  if (known && input.size() > limits::kMaxParseBytes) {
    st.abort = Abort::TooLarge;  // token positions are 32 bits wide
  } else if (known) {
    // about 0.8 nodes per byte in programs; large lists grow without copying
    st.tokens.reserve(input.size() < 65536 ? input.size() + 16 : input.size() / 4);
    ok = kMatchers[index](in, st);
  }
  if (!ok || st.abort != Abort::None) {
    // the attempts inside a skimmed line were not made: the error is the full parse's
    if (skim != nullptr) return parse(rule, input, nullptr);
    return std::unexpected(failure_of(st, known, input));
  }
  auto tree = std::make_shared<ParseTree>(ParseTree{std::move(st.tokens), input, LineIndex(input), {}});
  const auto count = static_cast<std::uint32_t>(tree->tokens.size());
  return Pairs(std::move(tree), 0, count, 0);
}

namespace {

// One part of a program parsed on its own: the tokens of its blocks (the
// first part's behind the places of the file and blocks nodes; the last
// part's followed by the end-of-input node).
struct ProgramPart {
  std::size_t begin = 0;
  std::size_t end = 0;
  PState st;
  bool ok = false;
};

template <typename R>
bool run_part(Input& in, PState& st) {
  return control<R>::template match<pg::apply_mode::nothing, pg::rewind_mode::required,
                                    pg::nothing, control>(in, st);
}

// `head`: a part after the first gets the place of a blocks node before its
// blocks, which make its tree as they stand.
void parse_program_part(std::string_view input, ProgramPart& part, bool first, bool last,
                        LineSkimmer skim, bool head = false) {
  PState& st = part.st;
  st.begin = input.data();
  st.skim = skim;
  // the part's blocks stand inside the program's block list
  st.block_lists = 1;
  const std::size_t bytes = part.end - part.begin;
  st.tokens.reserve(bytes < 65536 ? bytes + 16 : bytes / 4);
  if (first) {
    st.tokens.emplace_back(0, Rule::file);
    st.tokens.emplace_back(0, Rule::blocks);
  } else if (head) {
    st.tokens.emplace_back(part.begin, Rule::blocks);
  }
  Input in(input.data() + part.begin, input.data() + part.end, "");
  skip_ws(in, st);
  if (first) st.tokens[1] = NodeToken(offset(in, st), Rule::blocks);
  const bool ok = last ? run_part<wseq<blocks_body, opt_<g::newline>, g::EOI>>(in, st)
                       : run_part<wseq<blocks_body, pg::eof>>(in, st);
  // a text in quotes that ran on to the end of a part may go on behind it
  part.ok = ok && st.abort == Abort::None && (last || !st.quote_ran_out);
}

}  // namespace

std::optional<std::vector<std::pair<std::size_t, std::size_t>>> NCParser::part_ranges(
    std::string_view input, std::span<const std::size_t> cuts) {
  const std::size_t n = cuts.size() + 1;
  std::vector<std::pair<std::size_t, std::size_t>> ranges(n);
  std::size_t begin = 0;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t end = input.size();
    if (k + 1 < n) {
      const std::size_t cut = cuts[k];
      if (cut < begin || cut >= input.size() || input[cut] != '\n') return std::nullopt;
      end = cut > begin && input[cut - 1] == '\r' ? cut - 1 : cut;
    }
    ranges[k] = {begin, end};
    if (k + 1 < n) begin = cuts[k] + 1;
  }
  return ranges;
}

std::optional<Pairs> NCParser::parse_part(std::string_view input,
                                          std::pair<std::size_t, std::size_t> range, bool first,
                                          bool last, LineSkimmer skim) {
  if (input.size() > limits::kMaxParseBytes) return std::nullopt;
  ProgramPart part;
  part.begin = range.first;
  part.end = range.second;
  parse_program_part(input, part, first, last, skim, true);
  if (!part.ok) return std::nullopt;
  TokenBuffer& tokens = part.st.tokens;
  if (tokens.size() >= limits::kMaxParseTokens) return std::nullopt;
  // the first part's file node goes: its blocks node heads the tree
  const std::uint32_t head = first ? 1 : 0;
  std::uint32_t stop = first ? 2 : 1;
  std::uint32_t last_block = stop;
  while (stop < tokens.size() && tokens[stop].rule == Rule::block) {
    last_block = stop;
    stop = tokens[stop].next;
  }
  TokenBuffer list;
  if (first) {
    // the blocks node and its blocks, without the file node before them
    list.reserve(stop - head);
    for (std::uint32_t i = head; i < stop; ++i) {
      list.emplace_back(tokens[i].pos, tokens[i].rule);
      list[i - head].next = i == head ? 0 : tokens[i].next - head;
      list.set_end(i - head, tokens.end_of(i));
    }
  } else {
    // the blocks node over the part's blocks, in the place left for it: the
    // part's tokens are its tree without a copy
    tokens.truncate(stop);
    tokens[0] = NodeToken(stop > 1 ? tokens[1].pos : range.first, Rule::blocks);
    list = std::move(tokens);
  }
  list[0].next = static_cast<std::uint32_t>(list.size());
  // the blocks end where their last block ends (every part holds a block)
  if (list.size() > 1) list.set_end(0, list.end_of(last_block - head));
  auto tree = std::make_shared<ParseTree>(
      ParseTree{std::move(list), input, LineIndex(input, range.first, range.second), {}});
  const auto count = static_cast<std::uint32_t>(tree->tokens.size());
  return Pairs(std::move(tree), 0, count, 0);
}

namespace {

// The lines of a part whose parse is told without the grammar: lines the
// skimmer takes, which the parse takes whole as blocks; empty lines and
// comment lines; and the structure lines of the plainest shape (the keyword
// in capitals at the line's start, one blank, a condition of no brackets),
// nested a few deep.
class PlainLines {
 public:
  explicit PlainLines(LineSkimmer skim) : skim_(skim) {}

  // Whether the part's blocks surely parse as the part's parse takes them;
  // false when unsure, for the grammar to tell.
  bool vouch(std::string_view input, std::pair<std::size_t, std::size_t> range) {
    const std::string_view text = input.substr(range.first, range.second - range.first);
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = text.find('\n', start);
      std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos
                                                                             : nl - start);
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
        line.remove_suffix(1);
      if (!take(line)) return false;
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    return open_.empty();
  }

 private:
  enum class Open : std::uint8_t { If, IfElse, While, Loop, Repeat };
  // a few levels, far inside the parse's nesting bound with a condition's own
  static constexpr std::size_t kMostOpen = 8;

  bool take(std::string_view line) {
    if (line.empty()) return true;
    if (line.find('\r') != std::string_view::npos) return false;
    const char c = line.front();
    if (c == ' ' || c == '\t') return false;  // the parse's blanks before a block
    if (c == ';') return true;                  // a comment alone
    const bool closing = grammar::skimmed_block::at_body_end(line.data(), line.data() + line.size());
    if (line == "ELSE") return close_to(Open::If, Open::IfElse);
    if (line == "ENDIF")
      return close_to(Open::If, std::nullopt) || close_to(Open::IfElse, std::nullopt);
    if (line == "ENDWHILE") return close_to(Open::While, std::nullopt);
    if (line == "ENDLOOP") return close_to(Open::Loop, std::nullopt);
    if (line.starts_with("UNTIL "))
      return condition(line.substr(6)) && close_to(Open::Repeat, std::nullopt);
    // every other line that starts with a closing word is the grammar's
    if (closing) return false;
    if (skim_(line)) return true;  // a block of its own, whatever it says
    if (line == "LOOP") return open(Open::Loop);
    if (line == "REPEAT") return open(Open::Repeat);
    if (line.starts_with("IF ")) return condition(line.substr(3)) && open(Open::If);
    if (line.starts_with("WHILE ")) return condition(line.substr(6)) && open(Open::While);
    return false;
  }

  bool open(Open kind) {
    if (open_.size() >= kMostOpen) return false;
    open_.push_back(kind);
    return true;
  }
  // Closes the innermost structure when it is of `kind`, or turns it into
  // `then` (an IF at its ELSE).
  bool close_to(Open kind, std::optional<Open> then) {
    if (open_.empty() || open_.back() != kind) return false;
    if (then) {
      open_.back() = *then;
    } else {
      open_.pop_back();
    }
    return true;
  }

  // A condition the grammar reads whole, without brackets (whose nesting
  // counts), texts, comments or jumps.
  bool condition(std::string_view text) {
    if (text.empty() || text.front() == ' ' || text.front() == '\t' || text.back() == ' ' ||
        text.back() == '\t')
      return false;
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x80 || c == '(' || c == '[' || c == ';' || c == '"' || c == '\'' || c == ':' ||
          (c & ~0x20) == 'G')
        return false;
    }
    if (known_.contains(text)) return true;
    const ParseResult parsed = NCParser::parse(Rule::condition, text);
    if (!parsed) return false;
    const std::optional<Pair> node = parsed->peek();
    if (!node || node->end_pos() != text.size()) return false;
    known_.insert(text);
    return true;
  }

  LineSkimmer skim_;
  std::vector<Open> open_;
  std::unordered_set<std::string_view> known_;  // conditions read whole before
};

}  // namespace

bool NCParser::part_parses(std::string_view input, std::pair<std::size_t, std::size_t> range,
                           bool first, bool last, LineSkimmer skim, TokenBuffer& scratch) {
  if (input.size() > limits::kMaxParseBytes) return false;
  if (skim != nullptr && PlainLines(skim).vouch(input, range)) return true;
  ProgramPart part;
  part.begin = range.first;
  part.end = range.second;
  part.st.tokens = std::move(scratch);
  part.st.tokens.truncate(0);
  parse_program_part(input, part, first, last, skim);
  const bool ok = part.ok && part.st.tokens.size() < limits::kMaxParseTokens;
  scratch = std::move(part.st.tokens);
  return ok;
}

ParseResult NCParser::parse_file(std::string_view input, LineSkimmer skim,
                                 std::span<const std::size_t> cuts, PartRunner run) {
  auto whole = [&] { return parse(Rule::file, input, skim); };
  if (cuts.empty() || run == nullptr || input.size() > limits::kMaxParseBytes) return whole();
  const auto ranges = part_ranges(input, cuts);
  if (!ranges) return whole();
  const std::size_t n = ranges->size();
  std::vector<ProgramPart> parts(n);
  for (std::size_t k = 0; k < n; ++k) std::tie(parts[k].begin, parts[k].end) = (*ranges)[k];
  run(n, [&](std::size_t k) { parse_program_part(input, parts[k], k == 0, k + 1 == n, skim); });
  std::size_t total = 0;
  for (const ProgramPart& part : parts) {
    if (!part.ok) return whole();
    total += part.st.tokens.size();
  }
  if (total >= limits::kMaxParseTokens) return whole();

  // the parts' nodes behind the first part's, their sibling indices moved
  TokenBuffer tokens = std::move(parts[0].st.tokens);
  tokens.reserve(total);
  std::uint32_t last_start = 2;  // the last part's first block
  for (std::size_t k = 1; k < n; ++k) {
    const TokenBuffer& t = parts[k].st.tokens;
    last_start = static_cast<std::uint32_t>(tokens.size());
    tokens.append(t, static_cast<std::uint32_t>(tokens.size()));
    parts[k].st.tokens = TokenBuffer();
  }
  const auto count = static_cast<std::uint32_t>(tokens.size());
  const std::uint32_t eoi = count - 1;  // the last part ends with the end of input
  tokens.set_end(0, input.size());
  tokens[0].next = count;
  tokens[1].next = eoi;
  // the blocks end where their last block ends (every part holds a block)
  for (std::uint32_t i = last_start; i < eoi; i = tokens[i].next) tokens.set_end(1, tokens.end_of(i));
  auto tree = std::make_shared<ParseTree>(ParseTree{std::move(tokens), input, LineIndex(input), {}});
  return Pairs(std::move(tree), 0, count, 0);
}

}  // namespace kelvane::types
