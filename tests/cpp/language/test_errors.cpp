/*
 * Checks the interpreter's error text: how float_text prints doubles, the exact message each
 * ParsingError variant renders, which variants report a location, the kind name for each variant
 * index, and how cut_line_text shortens very long source lines. Most checks are tables run through
 * one loop, with a few variants listed twice to cover optional text. The framed helper rebuilds
 * the header that located errors put in front of their details. The long-line cases work out
 * window offsets byte by byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "language/errors.hpp"

using namespace kelvane::errors;
using kelvane::types::Rule;

// Expected strings are plain decimals with no exponent: 1e21 prints all 22 digits, 1e-7 prints all
// its leading zeros, negative zero keeps its minus sign, and NaN and the infinities get fixed
// words.
TEST(FloatText, ShortestRoundTripWithoutExponent) {
  struct Case { double value; const char* text; };
  const Case cases[] = {
      {1.0, "1"},         {0.1, "0.1"},   {-2.5, "-2.5"},
      {1e21, "1000000000000000000000"},   {1e-7, "0.0000001"},
      {-0.0, "-0"},       {0.0, "0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

// The largest double is about 1.797e308, so its integer part written out has 309 digits; only the
// length and the leading digits are compared.
TEST(FloatText, ExtremesKeepEveryDigit) {
  const std::string max = float_text(std::numeric_limits<double>::max());
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.substr(0, 6), "179769");
  const std::string tiny = float_text(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny.substr(0, 2), "0.");
  // For the smallest subnormal only the "0." prefix and a round trip through strtod are checked,
  // which shows that no significant digit was dropped.
  EXPECT_EQ(std::strtod(tiny.c_str(), nullptr), std::numeric_limits<double>::denorm_min());
}

namespace {
// The 40-dash rule and the "Line: " label that open the source-line part of every framed message.
const std::string kHead = std::string(40, '-') + "\nLine: ";
std::string framed(const std::string& title, const std::string& line, const std::string& text) {
  return "\n" + title + " on line " + line + "\n" + kHead + text + "\n\nDetails: ";
}
}  // namespace

TEST(ParsingErrorText, EveryVariantDisplaysExactly) {
  struct Case { ParsingError error; std::string text; };
  // Framed variants add their details after "Details: ". ParseError, UnexpectedAxis and the two
  // variable-name errors render one unframed sentence with no trailing newline. An empty
  // UnsupportedStatement hint still leaves its line, so that text ends in a blank line. The
  // JumpTargetNotFound suffix follows the alarm sentence directly, including its leading space.
  const std::vector<Case> cases = {
      {ParsingError::with_context(12, "X1", "ctx", "msg"),
       framed("Parse error in ctx", "12", "X1") + "msg\n"},
      {UnknownVariable{"R[1]=A[2]", "A[2]", 3},
       framed("Parse error in array element read", "3", "R[1]=A[2]") +
           "Undefined array element 'A[2]'.\n"
           "This error occurs when an array element or an indexed system variable is\n"
           "read before any value was assigned to it. Define it before use, for example\n"
           "in an initial state file, or set the `allow_undefined_variables` flag to\n"
           "true (this will initialize undefined variables to 0.0).\n"},
      {UndefinedVariable{"X=FOO", "FOO", 4},
       framed("Parse error in assignment", "4", "X=FOO") +
           "Undefined variable 'FOO'.\n"
           "This error occurs when using an undefined variable in an expression.\n"
           "To fix this, make sure to define the variable before using it. This can \n"
           "be done by adding common definitions to an initial state file, or by\n"
           "setting the `allow_undefined_variables` flag to true (this will initialize\n"
           "undefined variables to 0.0).\n"},
      {UnexpectedRule{"block", "L", "d", 5, Rule::assignment_multi},
       framed("Unexpected rule 'assignment_multi' encountered in block", "5", "L") + "d\n"},
      {ParseError{"No blocks found"}, "Parse error: No blocks found"},
      {InvalidElementCount{3, 2}, "Expected 3 elements, found 2"},
      {InvalidCondition{}, "Invalid condition"},
      {UnexpectedOperator{"<<"}, "Unexpected operator: <<"},
      {LoopLimit{"1000"}, "Loop limit of 1000 reached"},
      {TooManyMCommands{"M3 M4 M5 M6 M7 M8", "six M words", 6},
       framed("Too many M commands in a single block", "6", "M3 M4 M5 M6 M7 M8") +
           "six M words\nTo fix this, ensure that each block contains at most one M command.\n"},
      {UnexpectedAxis{"Q", "X, Y, Z", "Q1", 7}, "Unexpected axis 'Q'. Valid axes are: X, Y, Z"},
      {AxisUsedAsVariable{"X", "DEF REAL X", 8},
       "Cannot define a variable named 'X', as it conflicts with an axis name"},
      {ReservedNameUsedAsVariable{"PW", "DEF REAL PW", 9},
       "Cannot define a variable named 'PW', as it is a reserved block address (spline PW/SD/PL)"},
      {MissingAxisMapping{"R[X]=1", "X", 10},
       framed("Missing axis mapping", "10", "R[X]=1") +
           "No mapping found for axis 'X' in array indexing operation.\n"
           "To fix this, provide an axis_index_map that includes 'X'."},
      {InvalidAxisIndex{"R[Y]=1", "Y", 11, 99},
       framed("Invalid axis mapping", "11", "R[Y]=1") +
           "Invalid index 99 for axis 'Y' in array indexing operation.\n"
           "Array indices must be non-negative and within the valid range."},
      {UnsupportedStatement{"GOTOS", "GOTOS", "", 12},
       framed("Unsupported statement", "12", "GOTOS") +
           "GOTOS is not supported by this interpreter.\n\n"},
      {UnsupportedStatement{"MCALL", "MCALL", "Try X.", 12},
       framed("Unsupported statement", "12", "MCALL") +
           "MCALL is not supported by this interpreter.\nTry X.\n"},
      {JumpTargetNotFound{"GOTOF E1", "E1", "forward", "", 13},
       framed("Jump destination not found", "13", "GOTOF E1") +
           "No block with the jump label or block number 'E1' was found\n"
           "searching forward (alarm 14080 on a real control).\n"
           "Note: jump destinations inside IF/LOOP/FOR/WHILE/REPEAT bodies cannot be\n"
           "reached from outside those bodies.\n"},
      {JumpTargetNotFound{"GOTOF E1", "E1", "forward", " Did you mean E2?", 13},
       framed("Jump destination not found", "13", "GOTOF E1") +
           "No block with the jump label or block number 'E1' was found\n"
           "searching forward (alarm 14080 on a real control). Did you mean E2?\n"
           "Note: jump destinations inside IF/LOOP/FOR/WHILE/REPEAT bodies cannot be\n"
           "reached from outside those bodies.\n"},
      {UnmatchedStructure{"ENDIF", "ENDIF without a preceding IF", 14},
       framed("Unmatched control structure", "14", "ENDIF") + "ENDIF without a preceding IF.\n"},
      {UnknownGCommand{"G777", "G777", 15},
       framed("Unknown G code", "15", "G777") +
           "'G777' is not a G code known to this interpreter (a real control\n"
           "raises alarm 12470 \"undefined G function\"). If this is meant to be a\n"
           "subprogram call, note that program names cannot look like a G code.\n"},
      {InvalidFunctionArity{"R1=SIN(1,2)", "SIN", 16, 1, 2},
       framed("Invalid function call", "16", "R1=SIN(1,2)") +
           "Function SIN expects 1 argument(s), but received 2.\n"},
  };
  // Failures are tagged with kind(), which names the variant of the failing row.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text) << c.error.kind();
}

// with_context builds the parse_context variant, and its frame title is "Parse error in
// <context>".
TEST(ParsingErrorText, WithContextShape) {
  const auto e = ParsingError::with_context(12, std::string("G1 X"), "block", "bad");
  const std::string text = e.message();
  // 30 is the leading newline plus the 29 characters of "Parse error in block on line ", and 13 is
  // the length of "Details: bad\n".
  EXPECT_EQ(text.substr(0, 30), "\nParse error in block on line ");
  EXPECT_EQ(text.substr(text.size() - 13), "Details: bad\n");
  EXPECT_EQ(e.kind(), "parse_context");
}

// location() has a column only for a directly built ParseContext, and a context only for the
// parse-context and unexpected-rule variants. Every variant with a source line gives its line text
// and number.
TEST(ParsingErrorLocation, ByVariant) {
  struct Case {
    ParsingError error;
    std::optional<std::size_t> column;
    std::optional<std::string> context;
    std::optional<std::string> line_text;
    std::size_t line;
  };
  const std::vector<Case> cases = {
      {ParsingError::with_context(12, "L", "C", "M"), std::nullopt, "C", "L", 12},
      {ParseContext{5, "X1 )", "initial file parsing", "m", 3}, 5, "initial file parsing",
       "X1 )", 3},
      {UnexpectedRule{"ctx", "L2", "d", 2, Rule::block}, std::nullopt, "ctx", "L2", 2},
      {UnknownVariable{"L", "A", 1}, std::nullopt, std::nullopt, "L", 1},
      {UndefinedVariable{"L", "A", 2}, std::nullopt, std::nullopt, "L", 2},
      {TooManyMCommands{"L", "d", 3}, std::nullopt, std::nullopt, "L", 3},
      {UnexpectedAxis{"Q", "X", "L", 4}, std::nullopt, std::nullopt, "L", 4},
      {AxisUsedAsVariable{"X", "L", 5}, std::nullopt, std::nullopt, "L", 5},
      {ReservedNameUsedAsVariable{"PW", "L", 6}, std::nullopt, std::nullopt, "L", 6},
      {MissingAxisMapping{"L", "X", 7}, std::nullopt, std::nullopt, "L", 7},
      {InvalidAxisIndex{"L", "X", 8, 1}, std::nullopt, std::nullopt, "L", 8},
      {UnsupportedStatement{"L", "S", "", 9}, std::nullopt, std::nullopt, "L", 9},
      {JumpTargetNotFound{"L", "T", "s", "", 10}, std::nullopt, std::nullopt, "L", 10},
      {UnmatchedStructure{"L", "d", 11}, std::nullopt, std::nullopt, "L", 11},
      {UnknownGCommand{"L", "G9", 12}, std::nullopt, std::nullopt, "L", 12},
      {InvalidFunctionArity{"L", "F", 13, 1, 2}, std::nullopt, std::nullopt, "L", 13},
  };
  for (const auto& c : cases) {
    const auto loc = c.error.location();
    ASSERT_TRUE(loc.has_value()) << c.error.kind();
    EXPECT_EQ(loc->column, c.column) << c.error.kind();
    EXPECT_EQ(loc->context, c.context) << c.error.kind();
    EXPECT_EQ(loc->line_text, c.line_text) << c.error.kind();
    EXPECT_EQ(loc->line, c.line) << c.error.kind();
  }
  // Variants without a source line give no location at all, rather than one with empty fields.
  const ParsingError unlocated[] = {ParseError{"x"},    InvalidElementCount{1, 2},
                                    InvalidCondition{}, UnexpectedOperator{"x"},
                                    LoopLimit{"1"}};
  for (const auto& e : unlocated) EXPECT_FALSE(e.location().has_value()) << e.kind();
}

TEST(ParsingErrorKind, StringsByOrdinal) {
  const char* expected[] = {
      "parse_context", "unknown_variable", "undefined_variable", "unexpected_rule",
      "parse_error", "invalid_element_count", "invalid_condition", "unexpected_operator",
      "loop_limit", "too_many_m_commands", "unexpected_axis",
      "axis_used_as_variable", "reserved_name_used_as_variable", "missing_axis_mapping",
      "invalid_axis_index", "unsupported_statement", "jump_target_not_found",
      "unmatched_structure", "unknown_g_command", "invalid_function_arity"};
  // Each index maps to one name, in the same order as the table: index 0 is parse_context and
  // index 19 is invalid_function_arity.
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(kind_string(i), expected[i]) << i;
  // One past the last index gives an empty string rather than failing.
  EXPECT_EQ(kind_string(20), "");
  // A default-built variant still reports its kind, because only the active alternative decides
  // it.
  EXPECT_EQ(ParsingError(InvalidFunctionArity{}).kind(), "invalid_function_arity");
}

// A failing line longer than the bound is cut to a window around its column,
// each cut end marked with the bytes left out; shorter lines stay whole.
TEST(LongLines, AreCutToAWindowAroundTheColumn) {
  const std::string whole(4096, 'a');
  // A 4096-byte line is still under the bound and comes back unchanged whatever the column; so
  // does a short line holding a two-byte UTF-8 character.
  EXPECT_EQ(cut_line_text(whole, 100), whole);
  EXPECT_EQ(cut_line_text("G1 X\xc3\xa9", 3), "G1 X\xc3\xa9");

  // 10000 bytes: "x" at byte 5000, the rest "a"
  std::string line(10000, 'a');
  // Columns count from 1, so the 'x' at byte 5000 sits under column 5001.
  line[5000] = 'x';
  // Each case gives the first kept byte. The window is 2048 bytes with 1024 before the column's
  // byte, and it is pushed back inside the line at either end. Column 5001 gives 5000 − 1024 =
  // 3976. Column 500 would start below zero, so it starts at 0. Columns 9999 and 20000 would run
  // past the end, so the window starts at 7952.
  struct Case {
    std::optional<std::size_t> column;
    std::size_t begin;  // of the kept bytes
  } cases[] = {
      {std::nullopt, 0}, {1, 0}, {500, 0}, {5001, 5000 - 1024}, {9999, 10000 - 2048},
      {20000, 10000 - 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column ? *c.column : 0);
    const std::string cut = cut_line_text(line, c.column);
    std::string expected;
    // Each marker counts the bytes dropped at its end; for begin 3976 the end marker is 10000 −
    // 3976 − 2048 = 3976 as well.
    if (c.begin > 0) expected += "[... " + std::to_string(c.begin) + " bytes]";
    expected += line.substr(c.begin, 2048);
    const std::size_t after = 10000 - c.begin - 2048;
    if (after > 0) expected += "[... " + std::to_string(after) + " bytes]";
    EXPECT_EQ(cut, expected);
  }

  // columns count characters, and cuts fall between them
  std::string wide;
  // 3000 two-byte characters make 6000 bytes with boundaries at even bytes, so the window ends
  // 2976 and 5024 need no adjustment, and 976 bytes follow.
  for (int i = 0; i < 3000; ++i) wide += "\xc3\xa9";  // 2 bytes each
  const std::string cut = cut_line_text(wide, 2001);    // byte 4000
  EXPECT_EQ(cut, "[... 2976 bytes]" + wide.substr(2976, 2048) + "[... 976 bytes]");
  // Column 2001 is 'a' plus 1999 two-byte characters in, byte 3999. The window 2975..5023 starts
  // and ends on odd boundaries, leaving 6001 − 5023 = 978 bytes after it.
  std::string odd = "a" + wide;  // every character boundary at an odd byte
  const std::string cut_odd = cut_line_text(odd, 2001);  // byte 3999
  EXPECT_EQ(cut_odd, "[... 2975 bytes]" + odd.substr(2975, 2048) + "[... 978 bytes]");
  // Three-byte characters put boundaries at multiples of 3. Column 2001 starts at byte 6000, so
  // 4976 rounds up to 4977 and 7024 down to 7023, keeping 2046 bytes with 1977 after.
  std::string euro;
  for (int i = 0; i < 3000; ++i) euro += "\xe2\x82\xac";  // 3 bytes each
  // byte 6000: the window 4976..7024 moves in to the characters inside it
  EXPECT_EQ(cut_line_text(euro, 2001),
            "[... 4977 bytes]" + euro.substr(4977, 2046) + "[... 1977 bytes]");
  // Without a column the window starts at byte 0. Its end at 2048 falls inside a character, so it
  // moves in to 2047, dropping 6001 − 2047 = 3954 bytes.
  const std::string tail = cut_line_text(odd, std::nullopt);
  EXPECT_EQ(tail, odd.substr(0, 2047) + "[... 3954 bytes]");
}

TEST(LongLines, EveryErrorWithALineTextCutsIt) {
  std::string line(1000000, 'a');
  line[700000] = 'x';
  // Each variant carries the million-byte line. The last one carries it only in its message, so
  // the asserts below also show that the message text gets cut.
  const std::vector<ParsingError> errors{
      ParseContext{700001, line, "line parsing", "expected a statement", 1},
      ParsingError::with_context(2, line, "FOR statement", "m"),
      UnknownVariable{line, "A[1]", 3},
      UnexpectedRule{"ctx", line, "details", 4, Rule::EOI},
      JumpTargetNotFound{line, "L1", "the program", "", 5},
      ParseContext{std::nullopt, "G1", "c", "display " + line, 6},
  };
  for (const ParsingError& e : errors) {
    SCOPED_TRACE(std::string(e.kind()));
    const auto at = e.location();
    ASSERT_TRUE(at.has_value());
    ASSERT_TRUE(at->line_text.has_value());
    // 2100 allows the 2048-byte window plus its markers.
    EXPECT_LE(at->line_text->size(), 2100u);
    // The whole message, frame and details included, stays within 6000 bytes and shows at least
    // one cut marker.
    EXPECT_LE(e.message().size(), 6000u);
    EXPECT_NE(e.message().find(" bytes]"), std::string::npos);
  }
  // The window for column 700001 keeps the 'x' at byte 700000. The reported column stays the
  // original one, not one counted from the window's start.
  EXPECT_NE(errors[0].location()->line_text->find('x'), std::string::npos);
  EXPECT_EQ(errors[0].location()->column, 700001u);
}
