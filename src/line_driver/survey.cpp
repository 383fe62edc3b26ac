#include "line_driver/survey.hpp"

#include <array>
#include <bit>
#include <string>

#include "language/modal_groups.hpp"
#include "line_driver/byte_blocks.hpp"
#include "line_driver/lines.hpp"
#include "runtime/pool.hpp"
#include "line_driver/quick.hpp"

// One pass over a program large enough to stream, in byte ranges on the pool:
// the lines the quick decoder takes need nothing more, the few others are
// noted for the structure check and the streaming pre-check.
namespace kelvane::line_driver {

namespace {

// The lines a range notes for the pre-check; a range of more such lines is
// looked at whole again (a program of many lines for the word decoder or the
// grammar, which seldom streams).
constexpr std::size_t kNotedOthers = 4096;

// The longest line plain_words_line reads: one bit more marks its end.
constexpr std::size_t kPlainLine = 62;

// The G codes 0 to 999 that the vocabulary knows, written without leading zeros.
struct KnownGCodes {
  std::array<bool, 1000> known{};
  KnownGCodes() {
    for (std::size_t code = 0; code < known.size(); ++code)
      known[code] = modal_groups::classify_g_command("G" + std::to_string(code)).has_value();
  }
};

// The classes of the bytes of a line, a bit a byte.
struct PlainClasses {
  std::uint64_t blank = 0, digit = 0, point = 0, minus = 0, semicolon = 0;
  std::uint64_t address = 0;  // A to K but G, S to Z
  std::uint64_t gm = 0;       // G and M
  // Those of the 16 * kBlocks bytes at p (the others none).
  template <std::size_t kBlocks>
  [[gnu::always_inline]] void read(const char* p) {
    for (std::size_t b = 0; b < kBlocks; ++b) {
      const ByteBlock v = load_block(p + 16 * b);
      const ByteTest g = v == 'G';
      blank |= test_bits((v == ' ') | (v == '\t')) << (16 * b);
      digit |= test_bits(static_cast<ByteBlock>(v - '0') < 10) << (16 * b);
      point |= test_bits(v == '.') << (16 * b);
      minus |= test_bits(v == '-') << (16 * b);
      semicolon |= test_bits(v == ';') << (16 * b);
      address |= test_bits(((static_cast<ByteBlock>(v - 'A') < 11) & ~g) |
                           (static_cast<ByteBlock>(v - 'S') < 8)) << (16 * b);
      gm |= test_bits(g | (v == 'M')) << (16 * b);
    }
  }
};

// Whether the line at s, whose bytes' classes are `c`, is one that
// plain_words_line passes, and its words.
[[gnu::always_inline]] inline bool plain_words(std::string_view s, const PlainClasses& c,
                                               std::size_t& words) {
  const std::size_t n = s.size();
  std::uint64_t blank = c.blank, digit = c.digit, point = c.point, minus = c.minus;
  // the words end where the comment begins, or at the line's end
  const std::uint64_t semicolon = c.semicolon & ((std::uint64_t{1} << n) - 1);
  const std::uint64_t end = semicolon != 0 ? semicolon & -semicolon : std::uint64_t{1} << n;
  const std::uint64_t head = end - 1;
  blank &= head;
  digit &= head;
  point &= head;
  minus &= head;
  // the address letters, G and M words, and N only as the first word, the
  // block number
  const std::size_t first = static_cast<std::size_t>(std::countr_zero(~blank));
  const std::uint64_t block = first < n && s[first] == 'N' ? (std::uint64_t{1} << first) & head : 0;
  const std::uint64_t address = c.address & head;
  const std::uint64_t g_or_m = c.gm & head;
  const std::uint64_t letters = address | g_or_m | block;
  const std::uint64_t word = letters | digit | point | minus;
  if (letters == 0 || (word | blank) != head) return false;
  // a word begins with its letter, behind a blank or at the line's start
  if ((letters & ~((blank << 1) | 1u)) != 0 || ((word & ~letters) & ~(word << 1)) != 0)
    return false;
  // a letter is followed by a digit, an address letter by "-" too, and a
  // "-" by a digit
  if (((letters << 1) & ~digit & ~minus) != 0 || (minus & ~(address << 1)) != 0 ||
      ((minus << 1) & ~digit) != 0)
    return false;
  // one "." a number, right behind the digits behind its address letter or
  // its "-" (none in a block number, a G or an M word)
  const std::uint64_t digits_start = digit & ~(digit << 1);
  const std::uint64_t after_integer =
      (digit + (digits_start & ((address | minus) << 1))) & ~digit;
  if ((point & ~after_integer) != 0) return false;
  // a number ends at a blank, the comment or the line's end
  if ((((digit | point) << 1) & ~(digit | point | blank | end)) != 0) return false;
  // a G word of one to three digits, no leading zero, that the vocabulary knows
  static const KnownGCodes known;
  for (std::uint64_t left = g_or_m; left != 0; left &= left - 1) {
    const std::size_t at = static_cast<std::size_t>(std::countr_zero(left)) + 1;
    if (s[at - 1] != 'G') continue;
    const std::size_t run = static_cast<std::size_t>(std::countr_zero(~(digit >> at)));
    if (run > 3 || (run > 1 && s[at] == '0')) return false;
    std::size_t code = 0;
    for (std::size_t i = at; i < at + run; ++i) code = code * 10 + static_cast<std::size_t>(s[i] - '0');
    if (!known.known[code]) return false;
  }
  // (the bits counted in place: the machine's population count may be a call)
  std::uint64_t x = letters & ~block;
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
  words = static_cast<std::size_t>((x * 0x0101010101010101u) >> 56);
  return true;
}

// plain_words_line, inline where the survey reads its lines.
[[gnu::always_inline]] inline bool plain_line(std::string_view s, std::size_t readable,
                                              std::size_t& words) {
  const std::size_t n = s.size();
  if (!kLittleEndian || n > kPlainLine || readable < 64) return false;
  PlainClasses c;
  if (n < 32) c.read<2>(s.data());
  else c.read<4>(s.data());
  return plain_words(s, c, words);
}

}  // namespace

bool plain_words_line(std::string_view s, std::size_t readable, std::size_t& words) {
  return plain_line(s, readable, words);
}

namespace {

// Where each line starts goes into `keep` as well when it is given. False, the pass
// stopping there, at a line that opens a structure and starts before
// `opening_before`.
bool survey_range(std::string_view program, RangeSurvey& r, LineTable* keep,
                  std::size_t opening_before = 0) {
  for (LineWalker walk(program.substr(0, r.end), r.start); !walk.done();) {
    const std::size_t start = walk.pos();
    const std::string_view line = walk.next();
    if (keep != nullptr) keep->add(start);
    const std::size_t index = r.lines++;
    std::size_t words = 0;
    // most lines need no more than a look at their bytes: the run decodes
    // them as it runs them
    if (plain_line(line, program.size() - start, words)) {
      ++r.non_blank;
      r.kinds.push_back(LineKind::Decoded);
      r.quick_words += words;
      continue;
    }
    const QuickForm form = quick_classify(line, program.size() - start, words);
    if (form == QuickForm::Blank) {
      r.kinds.push_back(LineKind::Blank);
      continue;
    }
    ++r.non_blank;
    if (form == QuickForm::Quick) {
      r.kinds.push_back(LineKind::Decoded);
      r.quick_words += words;
      continue;
    }
    r.kinds.push_back(LineKind::Other);
    // no line the quick decoder takes starts with a structure keyword: its
    // first word is an address, a G or M word or CR
    const structure_scan::StructureWord word = structure_scan::structure_word(line);
    if (word != structure_scan::StructureWord::Other) {
      if (start < opening_before && structure_scan::opens_structure(line, word)) return false;
      r.keywords.push_back(structure_scan::KeywordLine{index + 1, line, word});
    }
    if (r.others.size() < kNotedOthers) r.others.emplace_back(start, index);
    else r.more_others = true;
  }
  return true;
}

}  // namespace

bool may_stream(std::string_view program, const state::State& state, const runtime::PathOptions& options) {
  // streaming keeps no jump table: a run whose targets a later program may
  // ask for is taken in memory
  return program.size() >= options.stream_min_bytes && !state.record_all_jump_targets;
}

bool keeps_quick_cells(std::size_t threads) {
  return threads >= 2 && runtime::runs_in_flight() <= 1;
}

bool surveys_in_memory(std::string_view program, std::size_t threads) {
  return program.size() >= limits::kMemorySurveyMinBytes && !keeps_quick_cells(threads);
}

namespace {

constexpr std::size_t kLookForStructureBytes = std::size_t{1} << 20;

std::size_t wanted_ranges(std::string_view program, std::size_t threads) {
  return (threads >= 2 && program.size() >= limits::kParallelDecodeMinBytes) ? 8 * threads : 1;
}

// The program's ranges, each line in one of them; nothing, the pass stopping
// there, at a line that opens a structure and starts before
// `opening_before` (of a pass over one range).
std::optional<ProgramSurvey> survey_ranges(std::string_view program, std::size_t threads,
                                           bool for_memory, std::size_t opening_before) {
  ProgramSurvey survey;
  survey.started = std::chrono::steady_clock::now();
  for (const auto& [start, end] : cut_byte_ranges(program, wanted_ranges(program, threads))) {
    RangeSurvey& r = survey.ranges.emplace_back();
    r.start = start;
    r.end = end;
  }
  if (survey.ranges.size() == 1) {
    // a survey for a run in memory splits the lines as it walks them, rather
    // than leaving them to a walk of their own (lines of 16 bytes or more
    // taking the room reserved)
    LineTable* keep = nullptr;
    if (for_memory) {
      survey.lines = LineTable(program, program.size() / 16 + 1);
      keep = &survey.lines;
    }
    if (!survey_range(program, survey.ranges[0], keep, opening_before)) return std::nullopt;
    if (keep != nullptr) keep->close();
    survey.holds_lines = for_memory;
    return survey;
  }
  runtime::for_each_on_pool(survey.ranges.size(),
                   [&](std::size_t k) { survey_range(program, survey.ranges[k], nullptr); });
  return survey;
}

}  // namespace

std::optional<ProgramSurvey> survey_unless_structured(std::string_view program,
                                                      std::size_t threads, bool for_memory) {
  // the pass over one range looks for the structure itself, the lines
  // before it walked once
  if (wanted_ranges(program, threads) == 1)
    return survey_ranges(program, threads, for_memory, kLookForStructureBytes);
  if (structure_scan::opens_structure_within(program, kLookForStructureBytes)) return std::nullopt;
  return survey_ranges(program, threads, for_memory, 0);
}

ProgramSurvey survey_program(std::string_view program, std::size_t threads, bool for_memory) {
  return *survey_ranges(program, threads, for_memory, 0);
}

std::vector<structure_scan::KeywordLine> ProgramSurvey::keyword_lines() const {
  std::vector<structure_scan::KeywordLine> out;
  std::size_t before = 0;  // lines of the ranges before
  for (const RangeSurvey& r : ranges) {
    for (structure_scan::KeywordLine k : r.keywords) {
      k.number += before;
      out.push_back(k);
    }
    before += r.lines;
  }
  return out;
}

}  // namespace kelvane::line_driver
