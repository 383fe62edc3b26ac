// The word decoder's shapes and refusals, the decoded-line executor, and the
// driver's modes, jumps, errors, configuration and statistics.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <bit>
#include <cstdint>
#include <cstdlib>

#include <string>
#include <memory>
#include <random>
#include <vector>

#include "line_driver/lines.hpp"
#include "line_driver/plan.hpp"
#include "line_driver/test_line_driver_fixture.hpp"

namespace kelvane::test {
namespace {

using line_driver::DecodeResult;
using line_driver::Word;

// Renders each Word alternative as a short tag so a decoded line can be compared as one string.
// std::visit dispatches on the alternative held in w.v. The final else branch covers every
// remaining alternative, which the cases below show as M words, e.g. "M3" gives "m(M3)".
std::string describe_word(const Word& w) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Word::Number>) {
          // The value goes through errors::float_text, so a folded constant prints the same way in
          // every case: "A=1/0" gives "num(A,inf)" and "X5." gives "num(X,5)".
          return "num(" + std::string(x.name) + "," + errors::float_text(x.value) + ")";
        } else if constexpr (std::is_same_v<T, Word::Product>) {
          // One struct serves both the IC(...) form and the parenthesised product, told apart by
          // incremental. A missing variable prints "-", so "X=IC(-1.5)" gives "ic(X,-,-1.5)" and
          // "ABC=(2*R1)" gives "prod(ABC,R1,2)".
          return std::string(x.incremental ? "ic(" : "prod(") + std::string(x.name) + "," +
                 (x.var ? std::string(*x.var) : "-") + "," + errors::float_text(x.factor) + ")";
        } else if constexpr (std::is_same_v<T, Word::Call>) {
          return "call[" + std::string(x.text) + "]";
        } else if constexpr (std::is_same_v<T, Word::Expr>) {
          // lone is printed only when it is non-empty. It marks an expression that is a single
          // variable, even inside parentheses: "X=((R1))" gives "expr(X,((R1)),lone R1)", while
          // "X=R1*1" has no lone part.
          return "expr(" + std::string(x.name) + "," + std::string(x.text) +
                 (x.lone.empty() ? "" : ",lone " + std::string(x.lone)) + ")";
        } else if constexpr (std::is_same_v<T, Word::GCommand>) {
          // The group is printed with the command text as written, so "g1" gives
          // "g(gg01_motion,g1)" and its lower case is kept.
          return "g(" + std::string(x.group) + "," + std::string(x.text) + ")";
        } else {
          return "m(" + std::string(x.text) + ")";
        }
      },
      w.v);
}

// "refused", "blank", or the decoded fields: N, label, words, comment, content flag.
std::string decode(std::string_view line) {
  // The vector starts with one word so the test can check that decode_line appends after what is
  // already there and never clears it. A decoded range must therefore begin at index 1.
  std::vector<Word> words;
  words.push_back(Word{Word::Number{1.0, "X"}});  // a word of an earlier line
  // 7 is an arbitrary line number; it must come back unchanged in d.line_no.
  const DecodeResult r = line_driver::decode_line(line, 7, words);
  // A refused line must append nothing, even if it refused after reading some words, so only the
  // seeded word remains.
  if (r.needs_grammar()) {
    EXPECT_EQ(words.size(), 1u) << "a refused line leaves no words: " << line;
    return "refused";
  }
  if (r.is_blank()) return "blank";
  const DecodeResult::Decoded& d = *r.decoded();
  EXPECT_EQ(d.line_no, 7u);
  // The range is half-open, [begin, end), and must cover exactly the words this call appended.
  EXPECT_EQ(d.words.begin, 1u);
  EXPECT_EQ(d.words.end, words.size());
  std::string s;
  if (d.block_number) s += "N" + std::string(*d.block_number) + " ";
  if (d.label) s += *d.label + ": ";
  for (std::size_t i = d.words.begin; i < d.words.end; ++i) s += describe_word(words[i]) + " ";
  if (d.comment) s += "comment[" + std::string(*d.comment) + "] ";
  // A line with no content is, for example, a label standing alone, as in "START:".
  if (!d.has_content) s += "(no content)";
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Each case decodes one line and compares the rendered fields with the expected text. "refused"
// means the quick decoder left the line to the grammar, not that the line is invalid.
TEST(LineDecoder, ShapesAndRefusals) {
  struct Case {
    std::string line;
    std::string expected;
  };
  // Rules shown by the cases: N must be upper case, come first and be followed by whitespace;
  // words must be separated by whitespace ("X10Y20" is refused); labels are upper-cased ("start:"
  // gives "START:"); constant expressions are folded ("ABC = 2*3 - 1" gives 5); sixteen nested
  // parentheses are accepted and seventeen refused; a 32-character label is accepted and a
  // 33-character one refused.
  const std::vector<Case> cases = {
      {"", "blank"},
      {" \t  ", "blank"},
      {"START:", "START: (no content)"},
      {"start: X1", "START: num(X,1)"},
      {"N10 X10.5 Y-2 ;go", "N10 num(X,10.5) num(Y,-2) comment[;go]"},
      {"N0010", "N0010"},
      {"N10X5", "refused"},
      {"n10 X1", "refused"},
      {"X1 N20", "refused"},
      {"R1=5", "num(R1,5)"},
      {"L100", "call[L100]"},
      {"P2", "call[P2]"},
      {"R1=R2*2+1 X=-R1/4", "expr(R1,R2*2+1) expr(X,-R1/4)"},
      {"R1=R2", "expr(R1,R2,lone R2)"},  // a lone variable may be a text: looked at when it runs
      {"Y=-r2 X=R1*1", "expr(Y,-r2,lone r2) expr(X,R1*1)"},
      {"R1=R2 AND 1", "refused"},
      {"R1=SIN(R2)+1", "refused"},
      {"R1=R[2]+1", "refused"},
      {"R1=R2+", "refused"},
      {"R-1", "refused"},
      {"X10Y20", "refused"},
      {"X10 Y20", "num(X,10) num(Y,20)"},
      {"X1Y2Z", "refused"},
      {"X", "call[X]"},
      {"g1 x5", "g(gg01_motion,g1) num(X,5)"},
      {"G01", "refused"},
      {"G1.5", "refused"},
      {"G-1", "refused"},
      {"M3 m30", "m(M3) m(m30)"},
      {"M3.1", "refused"},
      {"ASPLINE X1", "g(gg01_motion,ASPLINE) num(X,1)"},
      {"ASPLINE(1)", "refused"},
      {"TRANS X10", "refused"},
      {"CIP", "g(gg01_motion,CIP)"},
      {"FOO", "call[FOO]"},
      {"FOO (1, -2.5)", "call[FOO (1, -2.5)]"},
      {"FOO  X1", "call[FOO  ] num(X,1)"},
      {"FOO()", "call[FOO()]"},
      {"FOO(1,)", "refused"},
      {"FOO(A)", "refused"},
      {"FOO(1", "refused"},
      {"ABC = 2*3 - 1", "num(ABC,5)"},
      {"ABC=(2*R1)", "prod(ABC,R1,2)"},
      {"B=( R1 * 3 )", "prod(B,R1,3)"},
      {"B=(R1)", "expr(B,(R1),lone R1)"},
      {"B=(-R1*2)", "expr(B,(-R1*2))"},
      {"B=(1+R1)", "expr(B,(1+R1))"},
      // parentheses in expressions; a product followed by an operator is one
      {"X=(R2+R4)/2 Y=R1*(R2-(1/R3))", "expr(X,(R2+R4)/2) expr(Y,R1*(R2-(1/R3)))"},
      {"X=(R1*2)+3", "expr(X,(R1*2)+3)"},
      {"X=( 1 + 2 ) * -3", "num(X,-9)"},
      {"X=((R1))", "expr(X,((R1)),lone R1)"},
      {"X=(R1>2)*1", "refused"},
      {"X=(R1+1", "refused"},
      {"X=" + std::string(16, '(') + "R1+1" + std::string(16, ')'), "expr(X," + std::string(16, '(') + "R1+1" + std::string(16, ')') + ")"},
      {"X=" + std::string(17, '(') + "R1+1" + std::string(17, ')'), "refused"},
      {"B=(2*IF)", "refused"},
      {"B=(2*TRANS)", "prod(B,TRANS,2)"},
      {"X=IC(-1.5)", "ic(X,-,-1.5)"},
      {"x=ic(2*Q)", "ic(x,Q,2)"},
      {"X=IC(2+1)", "refused"},
      {"X=(R1)", "expr(X,(R1),lone R1)"},
      {"X=SIN(1)", "refused"},
      {"T=\"DRILL\"", "refused"},
      {"IF=1", "refused"},
      {"TRANS=1", "refused"},
      {"DEF REAL A", "refused"},
      {"A AND B", "refused"},
      {"DEF=5", "num(DEF,5)"},
      {"DEFINT B", "refused"},
      {"DEFREALX=2", "refused"},
      {"N=2", "num(N,2)"},
      {"N30 N=2", "refused"},
      {"N30 n=IC(1)", "refused"},
      {"B=(2*NOT)", "refused"},
      {"B=(not*2)", "refused"},
      {std::string(33, 'A') + ":", "refused"},
      {std::string(32, 'A') + ":", std::string(32, 'A') + ": (no content)"},
      {"A1: X1", "refused"},
      {"_A: X1", "_A: num(X,1)"},
      {"X1\r", "refused"},
      {"X1 ;c\r", "num(X,1) comment[;c\r]"},
      {"X1 $", "refused"},
      {"X[1]=2", "refused"},
      {"A=5--3", "num(A,8)"},
      {"A=- -3", "num(A,3)"},
      {"A=1/0", "num(A,inf)"},
      {"A=-4/-2", "num(A,2)"},
      {"A=1+2*3", "num(A,7)"},
      {"A=-.5", "refused"},
      {"A=+5", "refused"},
      {"A=5 B=6", "num(A,5) num(B,6)"},
      {"A=5B=6", "refused"},
      {"X5.", "num(X,5)"},
      {"X.5", "refused"},
      {"X1e3", "refused"},
      {"X1_", "refused"},
      {"X+1", "refused"},
      {"X1..2", "refused"},
      {"N10 ;only", "N10 comment[;only]"},
      {";", "comment[;]"},
  };
  // The streamed message names the failing line, because a bare table index would not show which
  // case broke.
  for (const Case& c : cases) EXPECT_EQ(decode(c.line), c.expected) << "line: " << c.line;
}

// Conditions compiled to steps: sides and relations, or nothing for the
// tree's forms; read straight from the text (a condition read once), the
// same forms are taken and give the truth their steps give.
TEST(LineDecoder, ConditionsCompileToSidesAndRelations) {
  // Each case gives the expected compile result and the expected truth under the fixed variable
  // values read below.
  struct Case {
    const char* text;
    // The number of operands joined by the relations: "R1==R2>=0" has 3 sides and 2 relations, and
    // a bare "R1" has 1 side and none.
    std::size_t sides;  // 0: refused
    std::vector<std::string> relations;
    // The truth is stored as an int so one field can hold true (1), false (0) and refused (-1) and
    // compare directly with the optional result.
    int holds = -1;  // with R1=1 R2=2 R3=3 R10=5; -1: refused
  };
  // Worked values: "R1+1<=R2*(2-R3)" is 2 <= 2*(2-3) = -2, false. "-R2/4*2 > -R1" is -1 > -1,
  // false. "R1-1" is 0, false. "R3==R1+R2+0.00000000000001" holds, so == accepts that difference
  // of 1e-14.
  const Case cases[] = {
      {"R10<7", 2, {"<"}, 1},
      {" R1 <> -3 ", 2, {"<>"}, 1},
      {"R1+1<=R2*(2-R3)", 2, {"<="}, 0},
      {"R1==R2>=0", 3, {"==", ">="}, 1},
      {"R1", 1, {}, 1},
      {"R1-1", 1, {}, 0},
      {"-R2/4*2 > -R1", 2, {">"}, 0},
      {"R3==R1+R2+0.00000000000001", 2, {"=="}, 1},
      {"R1><2", 0, {}},
      {"(R1<2)", 0, {}},
      {"R1 AND R2", 0, {}},
      {"SIN(R1)>0", 0, {}},
      {"R[1]<2", 0, {}},
      {"R1=2", 0, {}},
      {"R1<", 0, {}},
      {"", 0, {}},
      {"NOT R1", 0, {}},
  };
  // the variables read, in their order
  struct Held {
    // Each name requested is appended with a trailing space, so the string records both which
    // variables were read and in what order.
    std::string reads;
  } held;
  // The evaluator passes its context pointer back to this callback. Returning nullopt marks a name
  // with no value.
  auto read = [](void* context, std::string_view name) -> std::optional<double> {
    auto& h = *static_cast<Held*>(context);
    h.reads.append(name).append(" ");
    if (name == "R1") return 1.0;
    if (name == "R2") return 2.0;
    if (name == "R3") return 3.0;
    if (name == "R10") return 5.0;
    return std::nullopt;
  };
  // One object is reused for every case, so compile_condition_text must replace the earlier sides
  // and relations; any leftover entries would fail the size and relation checks.
  line_driver::CompiledCondition compiled;  // each case written over the one before
  for (const Case& c : cases) {
    // A refused form returns false; its side count is then taken as 0 to match the table.
    const bool taken = line_driver::compile_condition_text(c.text, compiled);
    EXPECT_EQ(taken ? compiled.sides.size() : 0u, c.sides) << c.text;
    if (taken) {
      EXPECT_EQ(compiled.relations, c.relations) << c.text;
    }
    // The truth is also computed directly from the text, not from the compiled steps, so both
    // readings must agree case by case. Reads accumulate in held across cases until it is cleared
    // below.
    const std::optional<bool> holds = line_driver::evaluate_condition_text(c.text, read, &held);
    EXPECT_EQ(holds ? int{*holds} : -1, c.holds) << c.text;
  }
  // a variable no value is given for leaves the condition, read no further
  held.reads.clear();
  // R1 is read first, then RX, which has no value; evaluation stops there. R2 is never read, as
  // the recorded order shows, and no true result comes back.
  EXPECT_FALSE(line_driver::evaluate_condition_text("R1 + RX < R2", read, &held));
  EXPECT_EQ(held.reads, "R1 RX ");
}

TEST(LineDecoder, NumbersAndFrameKeywords) {
  std::size_t pos = 0;
  // The number ends at the ';': the six characters of "-12.50" are consumed and pos points at the
  // semicolon.
  EXPECT_EQ(line_driver::parse_number("-12.50;", pos), -12.5);
  EXPECT_EQ(pos, 6u);
  pos = 0;
  // A 401-digit integer overflows double and reads as infinity instead of failing.
  EXPECT_EQ(line_driver::parse_number("1" + std::string(400, '0'), pos),
            std::numeric_limits<double>::infinity());
  // every number reads as the C library reads its text, short or long
  for (std::string text : {"0.1", "0.3", "-0", "-0.0", "2.675", "1.", "123456789012345",
                           "0.000000000000001", "1234567890123456", "9007199254740993",
                           "3.14159265358979323846", "0.1000000000000000055511151231257827",
                           "-98765.4321", "000000000000000000001.5", "4.35", "1e0"}) {
    pos = 0;
    const auto read = line_driver::parse_number(text, pos);
    // Exponent notation is not a number here, so "1e0" must be refused even though strtod would
    // accept it.
    if (text == "1e0") {
      EXPECT_FALSE(read);
      continue;
    }
    ASSERT_TRUE(read) << text;
    const double expected = std::strtod(text.c_str(), nullptr);
    // Comparing bit patterns instead of doubles makes the rounding match strtod exactly. It also
    // separates "-0" from "0", which == would treat as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*read), std::bit_cast<std::uint64_t>(expected)) << text;
  }
  // Every malformed text must fail without moving pos, so a caller can try another reading from
  // the same place.
  for (std::string_view bad : {"", "-", ".5", "-.5", "+1", "1e3", "1.2.3", "1_", "1a"}) {
    pos = 0;
    EXPECT_FALSE(line_driver::parse_number(bad, pos)) << bad;
    EXPECT_EQ(pos, 0u);
  }
  // Frame keywords match in any letter case, but only as whole words: "TRANSX" and "TRAN" are
  // rejected.
  for (std::string_view kw : {"TRANS", "atrans", "Rot", "AROT", "ROTS", "AROTS", "CROTS", "SCALE",
                              "ASCALE", "MIRROR", "amirror"})
    EXPECT_TRUE(line_driver::is_frame_keyword(kw)) << kw;
  for (std::string_view kw : {"TRANSX", "TRAN", "", "DEF"})
    EXPECT_FALSE(line_driver::is_frame_keyword(kw)) << kw;
}

TEST(LineDriverConfig, EnvironmentSwitches) {
  // stage1 is off only for "0" or for "off" in any letter case. Values such as "false", "00", "
  // 0", "no" or an empty string leave it on, just as an unset variable does.
  for (auto [value, enabled] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {"0", false}, {"off", false}, {"OFF", false}, {"Off", false},
           {"false", true}, {"00", true}, {"", true}, {" 0", true}, {"no", true}}) {
    EnvVar v("NC_STAGE1", value);
    EXPECT_EQ(runtime::PathOptions::from_environment().stage1, enabled) << value.value_or("(unset)");
  }
  // Anything other than an optional '+' followed by decimal digits that fit size_t falls back to
  // 67108864 bytes (64 MiB). This covers "-1", "1e6", "12a", "", "+" and 2^64, while 2^64-1 is
  // accepted as SIZE_MAX.
  for (auto [value, bytes] : std::vector<std::pair<std::optional<std::string>, std::size_t>>{
           {std::nullopt, 67108864}, {"+100", 100}, {"0", 0}, {"-1", 67108864}, {"1e6", 67108864},
           {"12a", 67108864}, {"", 67108864}, {"+", 67108864}, {"18446744073709551615", SIZE_MAX},
           {"18446744073709551616", 67108864}}) {
    EnvVar v("NC_STREAM_MIN_BYTES", value);
    EXPECT_EQ(runtime::PathOptions::from_environment().stream_min_bytes, bytes) << value.value_or("(unset)");
  }
  {
    // An empty value turns statistics on. The byte string in the next case turns them off, so an
    // empty value does not mean unset here.
    EnvVar v("NC_STAGE1_STATS", "");
    EXPECT_TRUE(runtime::PathOptions::from_environment().stats);
  }
  {
    EnvVar v("NC_STAGE1_STATS", "\xff");
    EXPECT_FALSE(runtime::PathOptions::from_environment().stats);
  }
  // The pool always reports at least one thread, so jobs can run on a machine that reports no
  // concurrency.
  EXPECT_GE(runtime::pool_threads(), 1u);
}

// The line walker gives the lines next_line gives, from any start, across
// the 64-byte blocks it finds line feeds in: lines of every length, line
// ends "\n" and "\r\n", a last line with and without its line end.
TEST(LineDriverLines, WalkerGivesTheLinesOfNextLine) {
  // A fixed seed makes the 300 generated programs the same on every run.
  std::mt19937 random(20261212);
  // "\r\r\n" leaves one carriage return in the line, and "\n\n" adds an empty line.
  const char* const ends[] = {"\n", "\r\n", "\r\r\n", "\n\n"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    // round % 40 gives between 0 and 39 lines. Every fifth line may be up to 149 bytes long, so
    // some lines span several 64-byte blocks, while the others stay under 20 bytes.
    for (int k = round % 40; k > 0; --k) {
      text += std::string(random() % (k % 5 == 0 ? 150 : 20), 'x');
      if (random() % 9 == 0) text += "\r";
      text += ends[random() % std::size(ends)];
    }
    // Even rounds end with an unterminated "last" line; odd rounds end on a line end.
    if (round % 2 == 0) text += "last";
    // The start is any byte, often in the middle of a line. The walker must then agree with
    // next_line from that same byte.
    const std::size_t from = text.empty() ? 0 : random() % text.size();
    std::size_t pos = from;
    line_driver::LineWalker walk(text, from);
    // next_line advances pos, and the walker's position must match it after each line.
    while (pos < text.size()) {
      ASSERT_FALSE(walk.done());
      const std::string_view expected = line_driver::next_line(text, pos);
      EXPECT_EQ(walk.next(), expected);
      EXPECT_EQ(walk.pos(), pos);
    }
    EXPECT_TRUE(walk.done());
  }
}

TEST(LineDriverLines, SplittingAndByteRanges) {
  using V = std::vector<std::string_view>;
  // Collects the lines of a LineTable in order, so whole splits can be compared as vectors.
  auto lines_of = [](std::string_view text) {
    const line_driver::LineTable table = line_driver::LineTable::split(text);
    V lines;
    for (std::size_t i = 0; i < table.size(); ++i) lines.push_back(table[i]);
    return lines;
  };
  EXPECT_EQ(lines_of(""), V{});
  // A final line feed ends the last line and does not open an empty one: "\n" gives one empty
  // line.
  EXPECT_EQ(lines_of("\n"), V{""});
  // A line feed takes one carriage return with it, but a lone carriage return at the end stays in
  // the line, as in "c\r".
  EXPECT_EQ(lines_of("a\r\nb\n\nc\r"), (V{"a", "b", "", "c\r"}));
  // Only one carriage return is removed before "\n", so "a\r\r\n" gives "a\r".
  EXPECT_EQ(lines_of("a\r\r\n"), V{"a\r"});

  EXPECT_TRUE(line_driver::cut_byte_ranges("", 4).empty());
  std::string program;
  for (int i = 0; i < 500; ++i) program += "X" + std::to_string(i) + (i % 7 ? "\n" : " ;long line\n");
  program += "Y1";  // no final line end
  // For every n the ranges must be contiguous, non-empty, end on a line feed (except the last) and
  // cover the whole program. The count is held to at most n only for n up to 64, so asking for
  // 5000 ranges is allowed to give more than 5000.
  for (std::size_t n : {1, 2, 8, 64, 5000}) {
    const auto ranges = line_driver::cut_byte_ranges(program, n);
    ASSERT_FALSE(ranges.empty());
    std::size_t expected_start = 0;
    for (const auto& [start, end] : ranges) {
      EXPECT_EQ(start, expected_start);
      EXPECT_LT(start, end);
      if (end < program.size()) {
        EXPECT_EQ(program[end - 1], '\n') << "ranges hold whole lines";
      }
      expected_start = end;
    }
    EXPECT_EQ(expected_start, program.size());
    if (n <= 64) {
      EXPECT_LE(ranges.size(), n);
    }
  }
}

// The survey of a large program finds its structure lines among the lines
// the quick decoder leaves: the structure check over them gives what the
// scan of every line gives, result or error, wherever in the program's byte
// ranges the structures stand.
TEST(LineDriverLines, SurveyFindsTheStructuresOfTheFullScan) {
  // The snippets mix balanced structures, unmatched ones ("ENDIF" alone, "WHILE" with no end),
  // keywords inside comments, lower-case keywords, a keyword after a label, and a keyword after
  // another word.
  const std::vector<std::string> snippets = {
      "",
      "IF R1==1\nX1\nENDIF\n",
      "WHILE R1<3\nR1=R1+1\nENDWHILE\nN10 LOOP\nENDLOOP\nREPEAT\nUNTIL R1>5\n",
      "IF R1==1 GOTOF END1\nEND1:\n",
      "R1=1 ; ENDIF in a comment\nX1 ;WHILE\n",
      "ENDIF\n",
      "WHILE R1<3\r\nX1\n",
      "IF R1\nWHILE R2\nENDWHILE\n",
      "START: IF R1==1\nENDIF\n",
      "X1 ENDIF\nIF R1\n",
      "n20 if r1\nelse\nendif\n",
  };
  std::string quick;
  // The filler is plain, quickly decoded lines, at least a third of kParallelDecodeMinBytes, so
  // the three copies bring each program to about that size.
  for (int i = 0; quick.size() < limits::kParallelDecodeMinBytes / 3; ++i)
    quick += "N" + std::to_string(i) + " G1 X" + std::to_string(i % 89) + ".5 Y-2 ;c\n";
  // Maps a result or its error to one string, so the survey-based check and the full scan can be
  // compared whether they succeed or fail, error line included.
  auto describe = [](const errors::Result<bool>& r) {
    if (r) return std::string(*r ? "opened" : "none");
    const auto loc = r.error().location();
    return r.error().message() + " @" + std::to_string(loc ? loc->line : 0);
  };
  for (std::size_t a = 0; a < snippets.size(); ++a) {
    // b steps by 3, so snippets 0, 3, 6 and 9 frame every a: at the start, between the fillers,
    // and at the end.
    for (std::size_t b = 0; b < snippets.size(); b += 3) {
      const std::string program = snippets[b] + quick + snippets[a] + quick + snippets[b] + quick;
      const line_driver::ProgramSurvey survey = line_driver::survey_program(program);
      EXPECT_EQ(describe(structure_scan::check_keyword_lines(program, survey.keyword_lines())),
                describe(structure_scan::check_structures(program)))
          << "snippets " << a << " and " << b;
    }
  }
}

TEST(DecodedLineExecutor, CellsStateAndErrors) {
  Config config;
  state::State state = make_state(config);
  // The state is given the whole program text before any line is executed on its own.
  const std::string program = "N10 G1 X1 ;c\nSTART:\nG18 X10 I2 M30 X5\nS=5\n";
  state.set_input(std::string_view(program));
  auto rows = output::OutputRows::collecting();
  std::vector<Word> words;
  // words is cleared on each call, so each line's words start at index 0 and no earlier words
  // remain.
  auto run = [&](std::string_view line, std::size_t no) {
    words.clear();
    const DecodeResult r = line_driver::decode_line(line, no, words);
    EXPECT_TRUE(r.decoded()) << line;
    return line_driver::execute_decoded(*r.decoded(), words, rows, state);
  };
  ASSERT_TRUE(run("N10 G1 X1 ;c", 1));
  std::vector<std::string> names;
  for (const auto& c : rows.open_row_view().cells) names.emplace_back(c.name);
  // in the order the grammar path writes them
  EXPECT_EQ(names, (std::vector<std::string>{"N", "gg01_motion", "X", "comment"}));

  // a label alone leaves the row open
  ASSERT_TRUE(run("START:", 2));
  // A label-only line opens no new row, so the open row is still the one from the first line.
  EXPECT_EQ(rows.open_row_view().line, 1u);

  state.set_translation("X", 5.0);
  state.set_translation("I", 7.0);
  auto flow = run("G18 X10 I2 M30 X5", 3);
  ASSERT_TRUE(flow);
  EXPECT_TRUE(flow->is_end());
  // G18 selects plane index 1 in the state.
  EXPECT_EQ(state.active_plane, 1);
  const output::CellMap& cells = rows.open_row_view().cells;
  EXPECT_EQ(std::get<double>(*cells.get("X")), 10.0) << "X5 after M30 still applies";
  EXPECT_EQ(std::get<double>(*cells.get("I")), 2.0) << "no translation on I";
  EXPECT_EQ(state.axes.at("X"), 5.0);

  // SONE holds a string, so assigning it a number must fail. The lower-case "sone" in the line
  // refers to the same upper-case variable.
  state.string_table["SONE"] = "abc";
  words.clear();
  const DecodeResult r = line_driver::decode_line("X2 sone=5", 4, words);
  ASSERT_TRUE(r.decoded());
  auto failed = line_driver::execute_decoded(*r.decoded(), words, rows, state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), "parse_context");
  EXPECT_NE(failed.error().message().find(
                "'SONE' is a STRING variable; it cannot be assigned a number"),
            std::string::npos);
  EXPECT_NE(failed.error().message().find("on line 4"), std::string::npos);
  // The error does not remove the cells already written for X2 by the same line.
  EXPECT_TRUE(rows.open_row_view().cells.get("X")) << "cells written before the error stay";
}

// Lines 1-6 are valid, line 7 is not: nothing runs, the error names line 7.
TEST(LineDriver, SyntaxErrorBeforeAnyRowInBothModes) {
  const std::string program = "N1 X1\nX2\nR1=2\nX=R1\nFOO(1)\nG1 Y2\nX1 ) ;bad\nX3\n";
  // A missing threshold and a threshold of 0 are the two modes. The refusal must come before any
  // row in both.
  for (std::optional<std::size_t> threshold : {std::optional<std::size_t>(), std::optional<std::size_t>(0)}) {
    const Outcome out = run_lines(program, Config::streaming_from(threshold));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error_kind, "parse_context");
    EXPECT_EQ(out.error_line, 7u);
    EXPECT_NE(out.error->find("Parse error in line parsing on line 7"), std::string::npos) << *out.error;
    EXPECT_NE(out.error->find("Line: X1 ) ;bad"), std::string::npos);
    EXPECT_TRUE(out.rows.empty());
  }
}

// A block of more words than the bound is left to the grammar, which fails
// it with one error on every path: line by line, streamed, and inside a
// parsed program.
TEST(LineDriver, ABlockOfTooManyWordsFails) {
  // Builds a block of exactly n words: G1 followed by n-1 X1 words.
  auto words = [](std::size_t n) {
    std::string line = "G1";
    for (std::size_t i = 1; i < n; ++i) line += " X1";
    return line;
  };
  std::vector<kelvane::line_driver::Word> kept;
  // 65536 words is the bound, and it is still decoded, keeping every word.
  const auto at_bound = kelvane::line_driver::decode_line(words(65536), 1, kept);
  ASSERT_NE(at_bound.decoded(), nullptr);
  EXPECT_EQ(kept.size(), 65536u);
  kept.clear();
  // One word more is refused, and nothing is appended for the partial line.
  const auto beyond = kelvane::line_driver::decode_line(words(65537), 1, kept);
  EXPECT_TRUE(beyond.needs_grammar()) << "the grammar gives the error every path gives";
  EXPECT_TRUE(kept.empty());

  const std::string message =
      "the block has more than 65536 words; at most 65536 words per block are supported";
  // words the decoder refuses are counted by the grammar alike
  std::string assignments = "R1=SIN(1)";
  for (std::size_t i = 1; i < 65537; ++i) assignments += " R1=SIN(1)";
  for (const std::string& line : {words(65537), assignments}) {
    const std::string program = "X1\n" + line + "\nX2\n";
    for (std::optional<std::size_t> threshold :
         {std::optional<std::size_t>(), std::optional<std::size_t>(0)}) {
      const Outcome out = run_lines(program, Config::streaming_from(threshold));
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error_kind, "parse_context");
      EXPECT_EQ(out.error_line, 2u);
      EXPECT_NE(out.error->find(message), std::string::npos) << out.error->substr(0, 300);
      // The error must stay below 12000 characters although the line is hundreds of kilobytes
      // long, so only a window of the line is quoted.
      EXPECT_LT(out.error->size(), 12000u) << "the line shows in its window";
      EXPECT_TRUE(out.rows.empty()) << "a refused line fails before any line runs";
    }
    const Outcome parsed = run_grammar(program);
    ASSERT_TRUE(parsed.error);
    EXPECT_EQ(parsed.error_line, 2u);
    EXPECT_NE(parsed.error->find(message), std::string::npos) << parsed.error->substr(0, 300);
  }
  // At the bound the program runs normally and gives one row per line.
  const Outcome ok = run_lines("X1\n" + words(65536) + "\n");
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.rows.size(), 2u);
}

TEST(LineDriver, RuntimeErrorsNameTheirLine) {
  // "B=(3*NOPE)" decodes as a product, so the unknown variable is found only when the line runs,
  // after the two earlier lines have already produced rows.
  const Outcome out = run_lines("X1\nY1\nB=(3*NOPE)\n");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error_kind, "undefined_variable");
  EXPECT_EQ(out.error_line, 3u);
  EXPECT_EQ(out.rows.size(), 2u) << "the rows of the lines before the error are delivered";
}

TEST(LineDriver, BackwardJumpsCountAgainstTheLimit) {
  Config config;
  config.iteration_limit = 3;
  const Outcome out = run_lines("N10 X1\nY2\nGOTOF N30\nX9\nN30 GOTOB N10\n", config);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error_kind, "loop_limit");
  EXPECT_NE(out.error->find("3"), std::string::npos) << *out.error;
  std::size_t x1 = 0;
  for (const Row& row : out.rows) {
    EXPECT_NE(row.line, 4u) << "the forward jump skips line 4";
    if (row.line == 1) ++x1;
  }
  EXPECT_EQ(x1, 3u);

  config.iteration_limit = 0;
  // With a limit of 0, the very first backward jump already fails.
  const Outcome zero = run_lines("N10 X1\nGOTOB N10\n", config);
  EXPECT_EQ(zero.error_kind, "loop_limit");
}

TEST(LineDriver, JumpsByLineIndex) {
  // a label alone on its line is a target; execution goes on after it
  const Outcome out = run_lines("R1=0\nGOTOF THERE\nX1\nTHERE:\nX2\n");
  EXPECT_FALSE(out.error);
  ASSERT_EQ(out.rows.size(), 2u);  // R1=0 (a variable change) and X2
  EXPECT_EQ(out.rows[1].line, 5u);

  // An unknown target reports the flow as a jump as well as the error kind.
  const Outcome missing = run_lines("X1\nGOTOF NOWHERE\nX2\n");
  EXPECT_EQ(missing.flow, "jump");
  EXPECT_EQ(missing.error_kind, "jump_target_not_found");
}

TEST(LineDriver, ScopeIsPushedAndPopped) {
  // Covers an empty program, a missing jump target and a syntax error, so label_scopes must be
  // empty again after a normal end and after both kinds of error.
  for (const std::string program : {"", "X1\nGOTOF NOWHERE\n", "X1\nY1 )\n"}) {
    for (std::optional<std::size_t> threshold : {std::optional<std::size_t>(), std::optional<std::size_t>(0)}) {
      state::State state = make_state({});
      state.set_input(std::string_view(program));
      auto rows = output::OutputRows::collecting();
      // Stderr is captured and discarded to keep the error paths' output out of the test log.
      testing::internal::CaptureStderr();
      auto flow = run_line_path(state, rows, Config::streaming_from(threshold).path);
      testing::internal::GetCapturedStderr();
      EXPECT_TRUE(state.label_scopes.empty()) << program;
      if (program.empty()) {
        ASSERT_TRUE(flow);
        EXPECT_TRUE(flow->is_continue());
      }
    }
  }
}

// A final line ending in a lone carriage return is refused by the decoder. The
// grammar reads no line end there: the line fails, as in the whole program.
TEST(LineDriver, FinalCarriageReturn) {
  for (const std::string program : {"X1\r\nX2\r", "X1\r\n  \r"}) {
    const Outcome out = run_lines(program);
    ASSERT_TRUE(out.error) << program;
    EXPECT_EQ(out.error_line, 2u);
    EXPECT_TRUE(out.rows.empty());
    // The line path must give the same outcome as a run of the whole program through the grammar.
    expect_same_outcome(run_grammar(program), out, program);
  }
}

// Picks the statistics lines out of the warnings text. A last line without a line feed is still
// read, because the end of the text is used as its end.
std::vector<std::string> stats_lines(const std::string& err) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < err.size()) {
    std::size_t nl = err.find('\n', pos);
    if (nl == std::string::npos) nl = err.size();
    const std::string line = err.substr(pos, nl - pos);
    if (line.starts_with("STAGE1_STATS ")) out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

// A program that may not stream takes the kinds of its lines from the survey
// of its byte ranges: the same kinds, continuation lines and counts as a pass
// of its own gives, one range or many (a program of several MiB).
TEST(LineDriver, SurveysOfRangesAndOfLinesAgree) {
  // The MSG string holds a line feed, so its second line is a continuation line. The last lines
  // look plain but repeat words or have malformed numbers.
  const std::string mixed =
      "N10 G1 X1 Y2 ; cut\n"
      "\n"
      "R1=R1+1\n"
      "X=R1 Y=2*R1\n"
      "LBL: G0 Z5\n"
      "   \r\n"
      "MSG(\"two\nlines\") X1\n"
      "GOTOB LBL\n"
      "M3 M8 S1000\n"
      "IF R1>2 GOTOF END\n"
      "CR=2.5 X3\n"
      // plain lines the quick decoder leaves, and lines that look plain
      "N20 G4 F2\n"
      "X1 X2 ;twice\n"
      "G1 G0 M30\n"
      "X1.2.3 Y1\n"
      "G1000 X-.5\n";
  std::string large;
  while (large.size() < 6u << 20) large += mixed;
  // Checks an empty program, the mix with and without a final line end, and the large program.
  for (const std::string& program : {std::string(), mixed, mixed + "X9", large}) {
    const line_driver::LineTable lines = line_driver::LineTable::split(program);
    const line_driver::LineKinds own = line_driver::survey_lines(lines, program.size());
    // a survey for a run in memory on one thread keeps the lines it walks
    const line_driver::ProgramSurvey kept = line_driver::survey_program(program, 1, true);
    const std::string name = program.substr(0, 40) + "... (" + std::to_string(program.size()) + ")";
    // Every non-empty program must come back with its lines kept, and those lines must match
    // split_lines one by one.
    EXPECT_TRUE(kept.holds_lines || program.empty()) << name;
    if (kept.holds_lines) {
      const std::vector<std::string_view> split = split_lines(program);
      ASSERT_EQ(kept.lines.size(), split.size()) << name;
      for (std::size_t i = 0; i < split.size(); ++i) ASSERT_EQ(kept.lines[i], split[i]) << name << i;
    }
    // Kinds taken from the survey that kept its lines must equal those of a pass over the line
    // table.
    EXPECT_TRUE(line_driver::survey_lines(lines, kept).kinds == own.kinds) << name;
    const line_driver::LineKinds ranged =
        line_driver::survey_lines(lines, line_driver::survey_program(program));
    // The survey over byte ranges must agree on kinds and on every count, not only on kinds.
    EXPECT_TRUE(own.kinds == ranged.kinds) << name;
    EXPECT_EQ(own.continuation, ranged.continuation) << name;
    EXPECT_EQ(own.non_blank, ranged.non_blank) << name;
    EXPECT_EQ(own.needs_grammar, ranged.needs_grammar) << name;
    EXPECT_EQ(own.total_words, ranged.total_words) << name;
    EXPECT_EQ(own.has_goto, ranged.has_goto) << name;
    // No line may be left as Other after a survey of ranges.
    for (line_driver::LineKind k : ranged.kinds) ASSERT_NE(k, line_driver::LineKind::Other) << name;
  }
}

TEST(LineDriver, StatisticsLines) {
  for (std::optional<std::size_t> threshold : {std::optional<std::size_t>(), std::optional<std::size_t>(0)}) {
    Config config = Config::streaming_from(threshold);
    // Statistics are forced on here instead of being read from the environment.
    config.path.stats = true;
    // Worked counts: four lines, one blank, so non_blank=3. FOO(R1) is refused, so
    // needs_grammar=1. The remaining words are X1, G1 and Y2, so words=3.
    const auto lines = stats_lines(run_lines("X1\n\nFOO(R1)\nG1 Y2\n", config).warnings);
    // Without a threshold the run reports a decode line and a setup line, both timed in seconds.
    if (!threshold) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_TRUE(lines[0].starts_with(
          "STAGE1_STATS non_blank=3 needs_grammar=1 total_lines=4 pass1_decode="))
          << lines[0];
      EXPECT_TRUE(lines[0].ends_with("s words=3 nchunks=1")) << lines[0];
      EXPECT_TRUE(lines[1].starts_with("STAGE1_STATS pass2_setup_done=")) << lines[1];
      EXPECT_TRUE(lines[1].ends_with("s (pass1+pass2, before execution)")) << lines[1];
      continue;
    }
    // At threshold 0 the run streams and reports a single line with mode=streaming.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(
        "STAGE1_STATS mode=streaming non_blank=3 needs_grammar=1 total_lines=4 preflight="))
        << lines[0];
    // A program with a jump is reported in the two-line form even at threshold 0. Its counts are 3
    // non-blank lines, the GOTOF line needing the grammar, and words X1 and X2.
    const auto fallback = stats_lines(run_lines("X1\nGOTOF EE\nEE: X2\n", config).warnings);
    ASSERT_EQ(fallback.size(), 2u);
    EXPECT_TRUE(fallback[0].starts_with("STAGE1_STATS non_blank=3 needs_grammar=1 total_lines=3"))
        << fallback[0];
    EXPECT_TRUE(fallback[0].ends_with("s words=2 nchunks=1")) << fallback[0];
  }
}

}  // namespace
}  // namespace kelvane::test

namespace kelvane::test {
namespace {

// Parallel work of a run whose consumer is gone: no job starts once it has
// left, and the run is told so.
TEST(LineDriverPool, NoJobStartsOnceTheConsumerIsGone) {
  // The shared flag is the consumer's liveness; the probe reads it and the scope applies it to the
  // pool calls made below.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  const runtime::CancelProbe probe(alive);
  const runtime::RunCancelScope scope(probe);
  std::atomic<std::size_t> ran{0};
  // While the consumer is alive, all 64 jobs run.
  runtime::for_each_on_pool(64, [&](std::size_t) { ++ran; });
  EXPECT_EQ(ran.load(), 64u);

  // The first job to start lets the consumer go; every job that started
  // before that waits for it inside, so that each thread starts at most one
  // job before the consumer is gone however the threads are scheduled: the
  // jobs that do something are at most one a thread.
  ran = 0;
  std::atomic<bool> gone{false};
  // for_each_on_pool must throw RunCancelled once it sees the consumer gone.
  EXPECT_THROW(runtime::for_each_on_pool(64,
                                             [&](std::size_t) {
                                               if (ran++ == 0) {
                                                 alive->store(false);
                                                 gone = true;
                                               }
                                               while (!gone) std::this_thread::yield();
                                             }),
               runtime::RunCancelled);
  // No more jobs ran than there are threads, and fewer than all 64.
  EXPECT_LE(ran.load(), runtime::pool_threads());
  EXPECT_LT(ran.load(), 64u);

  ran = 0;
  // The consumer is already gone, so no job starts at all and the call throws at once.
  EXPECT_THROW(runtime::for_each_on_pool(64, [&](std::size_t) { ++ran; }),
               runtime::RunCancelled);
  EXPECT_EQ(ran.load(), 0u);
}

}  // namespace
}  // namespace kelvane::test
