/*
 * Checks how a parse failure becomes a user-facing message. describe_parse_error reads a
 * ParseFailure (line text, 1-based column, expected rules and the parser's own display) and tries
 * the fixed sequence of explanations numbered 1 to 6 in the case names. The first step that
 * applies wins, and the last one lists rule descriptions from rule_description.
 * text_from_error_column supplies the quoted leftover text: it is trimmed, counted in characters
 * and cut at 40 characters. Failures are built by hand with failure() or taken from real
 * NCParser::parse results, and the last test checks that the structure pre-scan words its keyword
 * errors identically.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "language/errors.hpp"
#include "language/parse_explain.hpp"
#include "language/structure_scan.hpp"
#include "language/parser.hpp"

using namespace kelvane;
using parse_explain::describe_parse_error;
using parse_explain::rule_description;
using parse_explain::text_from_error_column;
using types::ParseFailure;
using types::Rule;

namespace {
// Fills only the fields describe_parse_error reads and leaves custom at its default. The display
// defaults to "parser text", which comes back unchanged only when no earlier step applies and the
// expected list is empty, as in step 3.
ParseFailure failure(std::string line, std::size_t column, std::vector<Rule> positives,
                     std::string display = "parser text") {
  ParseFailure f;
  f.line_text = std::move(line);
  f.column = column;
  f.positives = std::move(positives);
  f.display = std::move(display);
  return f;
}

// Closing part of every step-5 message. It follows the quoted leftover text and supplies the
// closing quote.
const std::string kAfterBlock =
    "' after a complete block: only a comment (;...) or the end of the line may follow here. "
    "If this is a second statement, put it on its own line";
}  // namespace

TEST(DescribeParseError, StepsInOrder) {
  struct Case { const char* what; ParseFailure f; std::string text; };
  // Each case is named after the step expected to answer it. Cases marked "needs" or "goes on"
  // show a step being skipped because a condition fails, so the next step answers. For example,
  // with "G1 X10   " the text from column 8 trims to nothing, so step 5 has no leftover text and
  // step 6 lists the expected rules.
  const std::vector<Case> cases = {
      {"1: misplaced closing keyword wins over any expected list",
       failure("X10 ENDIF", 5, {Rule::EOI, Rule::comment}),
       "ENDIF must start its own block: a control-structure keyword cannot follow other "
       "content on the same line, so put ENDIF on its own line"},
      {"2: jump label on a structure line", failure("LBL1: WHILE R1<3 X", 18, {Rule::comment}),
       "the jump label LBL1: is not allowed in a block with WHILE (a real control raises "
       "alarm 12630), so write the label alone in the block before it"},
      {"3: empty expected list gives the parser's text", failure("X=)", 3, {}, "raw text"),
       "raw text"},
      {"4: text after a structure head",
       failure("WHILE R1<3 X10", 12, {Rule::comment, Rule::relational_operator, Rule::op_add}),
       "unexpected text 'X10' on the WHILE line: a control-structure keyword stands alone in "
       "its block and only a comment (;...) may follow it. If this is a statement of the "
       "body, put it on the next line"},
      {"4 needs a head keyword: IF lines go on",
       failure("IF R1 X10", 7, {Rule::comment, Rule::op_add}),
       "expected a comment (;...), or an operator"},
      {"4 needs comment expected", failure("LOOP X", 6, {Rule::op_add}), "expected an operator"},
      {"5: leftover after a complete block", failure("G1 X10 )", 8, {Rule::EOI, Rule::newline, Rule::comment}),
       "unexpected text ')" + kAfterBlock},
      {"5: only whitespace left falls through to the list",
       failure("G1 X10   ", 8, {Rule::EOI, Rule::newline, Rule::comment}),
       "expected the end of the program, or a new line, or a comment (;...)"},
      {"4 without text goes on to 5 and 6",
       failure("ELSE  ", 5, {Rule::EOI, Rule::comment}),
       "expected the end of the program, or a comment (;...)"},
      {"5: long leftover is cut at 40 characters",
       failure("X1 " + std::string(45, 'a'), 4, {Rule::EOI}),
       "unexpected text '" + std::string(40, 'a') + "..." + kAfterBlock},
      {"6: repeated descriptions kept once",
       failure("R1=1+", 6, {Rule::op_add, Rule::op_sub, Rule::neg, Rule::not_op, Rule::primary}),
       "expected an operator, or an expression"},
      {"6: concat_operand expands in place",
       failure("R1=", 4, {Rule::axis_increment, Rule::concat_operand, Rule::string}),
       "expected an incremental value IC(...), or an expression, or a quoted string"},
      {"6: rules above m_command read as G codes",
       failure("G", 1, {Rule::m_command, Rule::g_command_numbered, Rule::g_command}),
       "expected an M code, or a G code"},
  };
  // Expected descriptions are joined as "expected A, or B, or C". Rules with the same description
  // appear once, in the order of the positive list.
  for (const auto& c : cases) EXPECT_EQ(describe_parse_error(c.f), c.text) << c.what;

  ParseFailure custom = failure("X", 1, {Rule::EOI}, "call limit reached");
  // A custom failure short-circuits every step: its display is returned as is, even though an
  // expected rule is present.
  custom.custom = true;
  EXPECT_EQ(describe_parse_error(custom), "call limit reached");
}

TEST(DescribeParseError, RealParserFailures) {
  struct Case { std::string program; std::size_t line; std::size_t column; std::string text; };
  // Line and column come from the parser and are 1-based. "X10 ENDIF" reports column 6, the start
  // of ENDIF. "IF R1==1 GOTOF" reports column 15, one past the last character, because the jump
  // target is missing at the end of the text.
  const std::vector<Case> cases = {
      {"X10 ENDIF", 1, 6,
       "ENDIF must start its own block: a control-structure keyword cannot follow other "
       "content on the same line, so put ENDIF on its own line"},
      {"WHILE R1<3 X10\nENDWHILE", 1, 12,
       "unexpected text 'X10' on the WHILE line: a control-structure keyword stands alone in "
       "its block and only a comment (;...) may follow it. If this is a statement of the "
       "body, put it on the next line"},
      {"R1=5\nR2=", 2, 4, "expected an incremental value IC(...), or an expression, or a quoted string"},
      {"IF R1==1 GOTOF", 1, 15, "expected a jump destination (label or block number)"},
  };
  for (const auto& c : cases) {
    auto r = types::NCParser::parse(Rule::file, c.program);
    ASSERT_FALSE(r.has_value()) << c.program;
    EXPECT_EQ(r.error().line, c.line) << c.program;
    EXPECT_EQ(r.error().column, c.column) << c.program;
    EXPECT_EQ(describe_parse_error(r.error()), c.text) << c.program;
  }
}

TEST(TextFromErrorColumn, TrimAndCut) {
  struct Case { std::size_t column; std::string line; std::optional<std::string> text; };
  // The column is 1-based, and 0 is read like 1. The result is trimmed at both ends and is nullopt
  // when nothing remains or the column lies past the end. Beyond 40 characters the text is cut to
  // 40 and "..." is appended. In the ideographic-space case the leading blank is trimmed first,
  // which leaves 39 'x' plus two 'é' (41 characters), so one 'é' is dropped and "..." is added.
  const std::vector<Case> cases = {
      {1, "  abc  ", "abc"},
      {0, "abc", "abc"},
      {3, "abcdef", "cdef"},
      {4, "abc", std::nullopt},
      {2, "a   \t", std::nullopt},
      {99, "abc", std::nullopt},
      // columns and the cut count characters, not bytes
      {3, "\u00E4\u00F6\u00FC\u00DF", "\u00FC\u00DF"},
      {1, std::string(40, 'x'), std::string(40, 'x')},
      {1, std::string(41, 'x'), std::string(40, 'x') + "..."},
      {1, "\u3000" + std::string(39, 'x') + "\u00E9\u00E9", std::string(39, 'x') + "\u00E9..."},
      // Unicode whitespace is trimmed at both ends
      {1, "\u00A0)\u2003", ")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_from_error_column(c.column, c.line), c.text) << c.line << " @" << c.column;
}

TEST(RuleDescription, Table) {
  struct Case { Rule rule; const char* text; };
  // Several rules share a description: file and block both read "an NC block", and op_or and
  // not_op both read "an operator". Step 6 relies on this when it merges repeats.
  const Case cases[] = {
      {Rule::EOI, "the end of the program"},
      {Rule::file, "an NC block"},
      {Rule::block, "an NC block"},
      {Rule::newline, "a new line"},
      {Rule::WHITESPACE, "whitespace"},
      {Rule::comment, "a comment (;...)"},
      {Rule::body_end_kw, "a control-structure keyword (ELSE/ENDIF/...)"},
      {Rule::label_name, "a jump label"},
      {Rule::goto_kw, "a jump (GOTO/GOTOF/GOTOB/GOTOC)"},
      {Rule::gotos_statement, "GOTOS"},
      {Rule::case_arm, "a CASE arm (<constant> GOTO...)"},
      {Rule::if_goto_statement, "IF"},
      {Rule::repeat_until_statement, "REPEAT"},
      {Rule::data_type, "a data type (REAL/INT/BOOL)"},
      {Rule::variable_single_char, "an axis letter"},
      {Rule::string, "a quoted string"},
      {Rule::value_none, "SET/REP values"},
      {Rule::float_, "a number"},
      {Rule::op_or, "an operator"},
      {Rule::not_op, "an operator"},
      {Rule::tool_selection, "a tool selection (T=\"...\")"},
      {Rule::frame_kw, "a frame instruction (TRANS/ROT/...)"},
      {Rule::non_returning_function_call, "a subprogram call"},
      {Rule::nc_variable, "a $-variable"},
      {Rule::m_command, "an M code"},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_description(c.rule), c.text) << types::rule_name(c.rule);
  // Rules that have no description of their own fall back to "a G code", including concat_operand,
  // which step 6 expands before describing.
  const Rule g_code_rules[] = {Rule::single_line, Rule::sparse_lines, Rule::QUOTE,
                               Rule::structure_line_kw, Rule::structure_head_kw, Rule::block_if_kw,
                               Rule::head_end, Rule::block_number_set, Rule::reserved,
                               Rule::concat_operand, Rule::op, Rule::prefix,
                               Rule::function_argument, Rule::g_command_numbered, Rule::g_command};
  for (Rule r : g_code_rules) EXPECT_EQ(rule_description(r), "a G code") << types::rule_name(r);
  // every rule has a description
  for (std::size_t i = 0; i < types::kRuleCount; ++i)
    EXPECT_FALSE(rule_description(static_cast<Rule>(i)).empty()) << i;
}

// A misplaced or labelled structure keyword is explained in the same words
// whether the pre-scan finds it or a parse fails on its line.
TEST(DescribeParseError, KeywordMistakesAsThePreScanExplainsThem) {
  struct Case { std::string program; std::string line; };
  const Case cases[] = {
      {"IF R1==1\nX10 ENDIF\n", "X10 ENDIF"},
      {"L1: WHILE R1<3\nENDWHILE\n", "L1: WHILE R1<3"},
  };
  for (const Case& c : cases) {
    auto scanned = structure_scan::check_structures(c.program);
    ASSERT_FALSE(scanned.has_value()) << c.program;
    // get_if gives a null pointer when the error holds a different alternative, so the assertion
    // below also checks that the pre-scan reported a ParseContext.
    const auto* context = scanned.error().get_if<errors::ParseContext>();
    ASSERT_NE(context, nullptr) << c.program;
    // The failure is built with column 1 and only EOI expected, so the message can only come from
    // the keyword steps that look at the line text. It must match the pre-scan's message word for
    // word.
    EXPECT_EQ(describe_parse_error(failure(c.line, 1, {Rule::EOI})), context->message) << c.line;
  }
}
