/*
 * Checks NCParser end to end: the trees each start rule builds, which words and blocks the grammar
 * accepts or rejects, and the Pair and Pairs handles through which a tree is read. Trees are
 * compared as compact text dumps, so each case fixes both the node structure and every leaf's
 * exact text, blanks included. Later tests cover character-based line and column counting with a
 * line offset, the LineIndex of line starts, arbitrary bytes, very large texts and nodes, a PEGTL
 * analysis of the grammar, and parse_file. parse_file parses a program in parts at given cuts and
 * must give the same token buffer as one parse.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <tao/pegtl/contrib/analyze.hpp>

#include "language/grammar.hpp"
#include "language/parse_tree.hpp"
#include "language/parser.hpp"
#include "language/rule.hpp"

using namespace kelvane::types;

namespace {

// Compact tree dump: a leaf is (rule "text"), an inner node (rule child ...).
void dump_into(const Pair& p, std::string& out) {
  // Only leaves show their text. An inner node shows only its children, so a change in an inner
  // node's extent is visible only through its leaves.
  out += '(';
  out += rule_name(p.as_rule());
  Pairs children = p.into_inner();
  if (children.empty()) {
    out += " \"";
    // The text is inserted unescaped, so quotes and carriage returns in a leaf appear raw in the
    // dump, as in the comment ";a\rb".
    out += p.as_str();
    out += '"';
  }
  for (const Pair& c : children) {
    out += ' ';
    dump_into(c, out);
  }
  out += ')';
}

std::string dump(const Pairs& pairs) {
  std::string out;
  for (const Pair& p : pairs) {
    // Top-level pairs are separated by one space, matching the separator between children.
    if (!out.empty()) out += ' ';
    dump_into(p, out);
  }
  return out;
}

std::string parse_dump(Rule rule, std::string_view text) {
  auto r = NCParser::parse(rule, text);
  // A failure becomes "FAIL " followed by the parser's display, so a mismatch in check_trees
  // prints the parser's message.
  if (!r) return "FAIL " + r.error().display;
  return dump(*r);
}

// The first node of `rule` in pre-order, if any.
std::optional<Pair> find(const Pair& p, Rule rule) {
  // Pre-order: the node itself is tested before its children, so an outer node wins over an inner
  // node of the same rule.
  if (p.as_rule() == rule) return p;
  for (const Pair& c : p.into_inner())
    if (auto f = find(c, rule)) return f;
  return std::nullopt;
}

std::optional<Pair> find(const Pairs& pairs, Rule rule) {
  for (const Pair& p : pairs)
    if (auto f = find(p, rule)) return f;
  return std::nullopt;
}

struct TreeCase {
  Rule rule;
  const char* text;
  const char* tree;
};

void check_trees(const std::vector<TreeCase>& cases) {
  // Each case names the start rule, because the same text can give different trees or fail
  // depending on where the parse begins.
  for (const auto& c : cases)
    EXPECT_EQ(parse_dump(c.rule, c.text), c.tree) << "input: " << c.text;
}

// Shorthands for the deep but regular expression chains.
std::string val(const std::string& v) { return "(primary (value \"" + v + "\"))"; }
std::string var(const std::string& v) { return "(primary (variable (identifier \"" + v + "\")))"; }
// An assignment's right side is wrapped in string_expression and concat_operand even when it holds
// no string, so numeric assignments need this wrapper too.
std::string sx(const std::string& inner) {
  return "(string_expression (concat_operand (expression " + inner + ")))";
}
// A single_line parse always ends in an empty EOI leaf after its block.
std::string line(const std::string& block) {
  return "(single_line " + block + " (EOI \"\"))";
}
std::string assign(const std::string& name, const std::string& expr) {
  return line("(block (statement (assignment (variable (identifier \"" + name + "\")) " + sx(expr) +
              ")))");
}
// The tree of the statement "X1": axis letter X with the value 1.
const char* kAxisX1 = "(statement (axis_word (variable_single_char \"X\") (value \"1\")))";

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(Rules, TextFormsAndOrder) {
  EXPECT_EQ(rule_name(Rule::EOI), "EOI");
  // Enum value 54 is assignment_multi and g_command is 90. These checks fix the numbering, which
  // other code can depend on through casts such as the one in RuleDescription.
  EXPECT_EQ(rule_name(static_cast<Rule>(54)), "assignment_multi");
  // The enumerator float_ prints without its trailing underscore.
  EXPECT_EQ(rule_name(Rule::float_), "float");
  EXPECT_EQ(rule_name(Rule::g_command), "g_command");
  EXPECT_EQ(static_cast<int>(Rule::g_command), 90);
  EXPECT_LT(Rule::comment, Rule::block);
  std::ostringstream os;
  os << Rule::if_statement;
  EXPECT_EQ(os.str(), "if_statement");
  // Rule fits in one byte, the size the token buffer's rule field is built around.
  static_assert(sizeof(Rule) == 1);
}

TEST(Words, NumbersAxisWordsAndIdentifiers) {
  // A number directly followed by a letter is no number, so X10Y20, X1E5 and N10X20 each become
  // one call. The axis letter may be lower case, but a block number needs upper-case N: "N 10" is
  // a block number, while "n10" is a call. Only upper-case G01 gets a g_command_numbered wrapper.
  // An M code takes a following blank into its text ("M3 "), while "M34" does not. DEF needs a
  // size to be a definition.
  check_trees({
      {Rule::single_line, "X-5", line("(block (statement (axis_word (variable_single_char \"X\") (value \"-5\"))))").c_str()},
      {Rule::single_line, "x -5", line("(block (statement (axis_word (variable_single_char \"x\") (value \"-5\"))))").c_str()},
      {Rule::single_line, "X1.", line("(block (statement (axis_word (variable_single_char \"X\") (value \"1.\"))))").c_str()},
      // a number followed by a letter is no number: the word is one call
      {Rule::single_line, "X10Y20", line("(block (statement (non_returning_function_call (identifier \"X10Y20\"))))").c_str()},
      {Rule::single_line, "X1E5", line("(block (statement (non_returning_function_call (identifier \"X1E5\"))))").c_str()},
      {Rule::single_line, "N10X20", line("(block (statement (non_returning_function_call (identifier \"N10X20\"))))").c_str()},
      {Rule::single_line, "FORMAT", line("(block (statement (non_returning_function_call (identifier \"FORMAT\"))))").c_str()},
      {Rule::single_line, "_IF", line("(block (statement (non_returning_function_call (identifier \"_IF\"))))").c_str()},
      {Rule::single_line, "N 10 X1", line(std::string("(block (block_number (integer \"10\")) ") + kAxisX1 + ")").c_str()},
      {Rule::single_line, "n10 X1", line(std::string("(block (statement (non_returning_function_call (identifier \"n10\"))) ") + kAxisX1 + ")").c_str()},
      {Rule::single_line, "G01", line("(block (statement (g_command_numbered (g_command \"G01\"))))").c_str()},
      {Rule::single_line, "g01", line("(block (statement (g_command \"g01\")))").c_str()},
      {Rule::single_line, "gframe[0]", line("(block (statement (g_command \"gframe[0]\")))").c_str()},
      {Rule::single_line, "G1X10", line("(block (statement (non_returning_function_call (identifier \"G1X10\"))))").c_str()},
      {Rule::single_line, "M3X10", line("(block (statement (m_command \"M3\")) (statement (axis_word (variable_single_char \"X\") (value \"10\"))))").c_str()},
      {Rule::single_line, "M 3", line("(block (statement (m_command \"M 3\")))").c_str()},
      {Rule::single_line, "M3 X1", line(std::string("(block (statement (m_command \"M3 \")) ") + kAxisX1 + ")").c_str()},
      {Rule::single_line, "M34 X1", line(std::string("(block (statement (m_command \"M34\")) ") + kAxisX1 + ")").c_str()},
      {Rule::single_line, "T=\"drill\"", line("(block (statement (tool_selection (string_value (string \"drill\")))))").c_str()},
      {Rule::single_line, "TRANS", line("(block (frame_op (frame_kw \"TRANS\")))").c_str()},
      {Rule::single_line, "AROTS X1", line("(block (frame_op (frame_kw \"AROTS\") (assignment (variable_single_char \"X\") (value \"1\"))))").c_str()},
      {Rule::single_line, "CALL()", line("(block (statement (non_returning_function_call (identifier \"CALL\"))))").c_str()},
      {Rule::single_line, "DEFINT A", line("(block (definition (data_type \"INT\") (variable (identifier \"A\"))))").c_str()},
      {Rule::single_line, "DEF STRING [ 1 2 ] S", line("(block (definition (data_type \"STRING [ 1 2 ]\") (variable (identifier \"S\"))))").c_str()},
      // DEF without a size is no definition: three calls
      {Rule::single_line, "DEF STRING S", line("(block (statement (non_returning_function_call (identifier \"DEF\"))) (statement (non_returning_function_call (identifier \"STRING\"))) (statement (non_returning_function_call (identifier \"S\"))))").c_str()},
  });
}

// Reserved words are no identifiers in any letter case, at the end of the
// text or before more text; longer words, prefixes and words with digits or
// "_" are.
TEST(Words, ReservedWordsAreNoIdentifiers) {
  const std::vector<std::string> reserved = {
      "IF",  "ELSE",  "ENDIF",    "GOTOB",  "GOTOF",  "GOTOC", "GOTOS",
      "GOTO", "CASE", "OF",       "DEFAULT", "LOOP",  "FOR",   "WHILE",
      "REPEAT", "LABEL", "TO",    "UNTIL",  "ENDWHILE", "ENDFOR", "ENDLOOP"};
  // Parses from the identifier rule and returns the first node's text. That rule need not consume
  // the whole input, so a trailing " = 1;comment" is simply left over.
  const auto identifier = [](const std::string& text) -> std::string {
    auto r = NCParser::parse(Rule::identifier, text);
    if (!r) return "FAIL";
    return std::string(r->peek()->as_str());
  };
  for (const std::string& w : reserved) {
    std::string lower = w;
    // Lower-cases by shifting ASCII letters, which is valid because every word in the list
    // consists only of capital letters.
    for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
    std::string mixed = w;
    // Only the second letter changes case, for example IF becomes If and GOTO becomes GoTO.
    mixed[1] = lower[1];
    for (const std::string& v : {w, lower, mixed}) {
      EXPECT_EQ(identifier(v), "FAIL") << v;
      // A reserved word followed by a blank and more text is still rejected, so the check does not
      // depend on the word being at the end of the input.
      EXPECT_EQ(identifier(v + " = 1;comment"), "FAIL") << v;
      for (const char* tail : {"1", "_", "X"}) {
        EXPECT_EQ(identifier(v + tail), v + tail) << v;
        EXPECT_EQ(identifier(v + tail + " = 12345678"), v + tail) << v;
      }
      // The word minus its last letter. Only GOTOB, GOTOF, GOTOC and GOTOS leave a reserved prefix
      // (GOTO in its three spellings), so only those make "prefix(1)" fail. ENDIF gives ENDI,
      // which is an identifier.
      const std::string prefix = v.substr(0, v.size() - 1);
      const bool prefix_reserved = prefix == "GOTO" || prefix == "goto" || prefix == "GoTO";
      EXPECT_EQ(identifier(prefix + "(1)"), prefix_reserved ? "FAIL" : prefix) << v;
      EXPECT_EQ(identifier("_" + v), "_" + v) << v;
    }
  }
  // A digit inside the word keeps F0R an identifier, but "0F" starts with a digit and is no
  // identifier at all.
  for (const char* other : {"I", "IFF", "ELSEIF", "END", "ENDWHILES", "GOTOSX", "F0R", "0F"})
    EXPECT_EQ(identifier(other), other[0] == '0' ? "FAIL" : other) << other;
}

TEST(Words, ExpressionsAreFlatOperandLists) {
  // Expressions are flat: operators and operands are siblings under one expression node, with no
  // precedence tree, so R1=2*-3 yields value, op_mul, neg, value. Each unary minus is its own neg
  // node. NOTA is one identifier. Empty function arguments leave no node, so F(,1,,2) has two
  // arguments. A blank after $ is allowed. SET() gives a single value_none, and lower-case set is
  // parsed as a function call.
  check_trees({
      {Rule::single_line, "R1=-5", assign("R1", "(neg \"-\") " + val("5")).c_str()},
      {Rule::single_line, "R1=2*-3", assign("R1", val("2") + " (op_mul \"*\") (neg \"-\") " + val("3")).c_str()},
      {Rule::single_line, "R1=- -A", assign("R1", "(neg \"-\") (neg \"-\") " + var("A")).c_str()},
      {Rule::single_line, "R1=NOT A", assign("R1", "(not_op \"NOT\") " + var("A")).c_str()},
      {Rule::single_line, "R1=NOTA", assign("R1", var("NOTA")).c_str()},
      {Rule::single_line, "R1=A OR(B)", assign("R1", var("A") + " (op_or \"OR\") (primary (expression " + var("B") + "))").c_str()},
      {Rule::single_line, "R1=A<=B", assign("R1", var("A") + " (relational_operator \"<=\") " + var("B")).c_str()},
      {Rule::single_line, "R1=A b_xor 3 div 2", assign("R1", var("A") + " (op_b_xor \"b_xor\") " + val("3") + " (op_int_div \"div\") " + val("2")).c_str()},
      {Rule::single_line, "R1=F(,1,,2)",
       assign("R1", "(primary (arith_fun (arith_fun_name \"F\") (function_arguments " + sx(val("1")) + " " + sx(val("2")) + ")))").c_str()},
      {Rule::single_line, "R1=$AA_IW[X]",
       assign("R1", "(primary (variable_array (nc_variable (identifier \"AA_IW\")) (indices (expression " + var("X") + "))))").c_str()},
      {Rule::single_line, "R1=$ AA_IW", assign("R1", "(primary (variable (nc_variable (identifier \"AA_IW\"))))").c_str()},
      {Rule::single_line, "S=<<\"a\\\"<<\"b\"",
       line("(block (statement (assignment (variable (identifier \"S\")) (string_expression (concat_operand (string_value (string \"a\\\"))) (concat_operand (string_value (string \"b\")))))))").c_str()},
      {Rule::single_line, "S=\"\"",
       line("(block (statement (assignment (variable (identifier \"S\")) (string_expression (concat_operand (string_value (string \"\")))))))").c_str()},
      {Rule::single_line, "X=IC(5)", line("(block (statement (assignment (variable (identifier \"X\")) (axis_increment (expression " + val("5") + ")))))").c_str()},
      {Rule::single_line, "X=ic (5)", line("(block (statement (assignment (variable (identifier \"X\")) (axis_increment (expression " + val("5") + ")))))").c_str()},
      {Rule::single_line, "A[0]=SET(1,,3)",
       line("(block (statement (assignment_multi (variable_array (identifier \"A\") (indices (expression " + val("0") + "))) (value_array (expression " + val("1") + ") (value_none \"\") (expression " + val("3") + ")))))").c_str()},
      {Rule::single_line, "A[0]=SET()",
       line("(block (statement (assignment_multi (variable_array (identifier \"A\") (indices (expression " + val("0") + "))) (value_array (value_none \"\")))))").c_str()},
      {Rule::single_line, "A[0]=REP(7)",
       line("(block (statement (assignment_multi (variable_array (identifier \"A\") (indices (expression " + val("0") + "))) (value_repeating (expression " + val("7") + ")))))").c_str()},
      // lower-case set is a call, and so is a REP with three values
      {Rule::single_line, "A[0]=set(1)",
       line("(block (statement (assignment (variable_array (identifier \"A\") (indices (expression " + val("0") + "))) (string_expression (concat_operand (expression (primary (arith_fun (arith_fun_name \"set\") (function_arguments " + sx(val("1")) + ")))))))))").c_str()},
  });
}

// Each case fixes exactly where a node ends. Some nodes include the blank skipped before an
// optional tail that then matched nothing ("A " before ";c", "CALL "), while "A+1" and "M34" end
// at their last character. Code that takes a node's text must allow for that trailing blank.
TEST(Words, NodeTextsKeepSkippedBlanksBeforeEmptyTails) {
  struct Case { Rule start; const char* text; Rule rule; const char* node_text; };
  const Case cases[] = {
      {Rule::single_line, "M3 X1", Rule::m_command, "M3 "},
      {Rule::single_line, "M34 X1", Rule::m_command, "M34"},
      {Rule::single_line, "R1=A ;c", Rule::expression, "A "},
      {Rule::single_line, "R1=A+1 ;c", Rule::expression, "A+1"},
      {Rule::single_line, "CALL ;c", Rule::non_returning_function_call, "CALL "},
      {Rule::single_line, "TRANS ;c", Rule::frame_op, "TRANS "},
      {Rule::single_line, "CASE R1 OF 1 GOTOF A1 ;c", Rule::case_statement, "CASE R1 OF 1 GOTOF A1 "},
      {Rule::single_line, "CASE R1 OF 1 GOTOF A1", Rule::expression, "R1 "},
      {Rule::single_line, "X1 ;c", Rule::statement, "X1 "},  // the blank before the "[" guard
      {Rule::single_line, "$ AA_IW=1", Rule::nc_variable, "$ AA_IW"},
      {Rule::single_line, "LBL: X1", Rule::label_def, "LBL:"},
      {Rule::file, "LOOP\nN20 ENDLOOP", Rule::block_number, "20"},
  };
  for (const auto& c : cases) {
    auto r = NCParser::parse(c.start, c.text);
    ASSERT_TRUE(r) << c.text;
    // The first node of the rule in pre-order, so in the CASE line the expression found is the
    // selector R1, not a later one.
    auto node = find(*r, c.rule);
    ASSERT_TRUE(node) << c.text;
    EXPECT_EQ(node->as_str(), c.node_text) << c.text;
  }
}

TEST(Blocks, StartRulesOnEmptyAndSparseTexts) {
  // Empty text gives one empty block under file and single_line but none under sparse_lines. A
  // trailing line end gives file a final empty block, and CRLF behaves like LF. A lone carriage
  // return inside a comment stays part of the comment text. sparse_lines drops empty and
  // blank-only lines.
  check_trees({
      {Rule::file, "", "(file (blocks (block \"\")) (EOI \"\"))"},
      {Rule::single_line, "", "(single_line (block \"\") (EOI \"\"))"},
      {Rule::sparse_lines, "", "(sparse_lines (EOI \"\"))"},
      {Rule::file, "X1\nX1\n", (std::string("(file (blocks (block ") + kAxisX1 + ") (block " + kAxisX1 + ") (block \"\")) (EOI \"\"))").c_str()},
      {Rule::file, "X1\r\nX1\r\n", (std::string("(file (blocks (block ") + kAxisX1 + ") (block " + kAxisX1 + ") (block \"\")) (EOI \"\"))").c_str()},
      {Rule::file, "X1 ;a\rb\r\n", (std::string("(file (blocks (block ") + kAxisX1 + " (comment \";a\rb\")) (block \"\")) (EOI \"\"))").c_str()},
      {Rule::sparse_lines, "X1\n\n \nX1\n", (std::string("(sparse_lines (block ") + kAxisX1 + ") (block " + kAxisX1 + ") (EOI \"\"))").c_str()},
      {Rule::file, "LBL: IF R1 GOTOF LBL",
       "(file (blocks (block (label_def (label_name \"LBL\")) (control (if_goto_statement (condition (expression (primary (variable (identifier \"R1\"))))) (goto_statement (goto_kw \"GOTOF\") (goto_target (identifier \"LBL\"))))))) (EOI \"\"))"},
      {Rule::single_line, "GOTOF 100", line("(block (control (goto_statement (goto_kw \"GOTOF\") (goto_target (block_number (integer \"100\"))))))").c_str()},
      {Rule::single_line, "GOTOS", line("(block (control (gotos_statement \"GOTOS\")))").c_str()},
  });
}

TEST(Blocks, StructureBodies) {
  // LOOP, WHILE, FOR and REPEAT bodies begin with a block for the rest of the head line (empty or
  // its comment). An IF body does not: an IF head comment becomes a child of if_statement. Every
  // body, ELSE branches included, ends with a block for what precedes the closing keyword on its
  // line, such as "N20" before ENDIF. REPEAT's condition follows its body.
  const std::string x1 = std::string("(block ") + kAxisX1 + ")";
  const std::string r1 = "(condition (expression (primary (variable (identifier \"R1\")))))";
  check_trees({
      {Rule::file, "LOOP\nENDLOOP", "(file (blocks (block (control (loop_statement (blocks (block \"\") (block \"\")))))) (EOI \"\"))"},
      {Rule::file, "IF R1\nENDIF", ("(file (blocks (block (control (if_statement " + r1 + " (blocks (block \"\")))))) (EOI \"\"))").c_str()},
      // the head line's comment is the body's first block; the closing line's comment the structure block's
      {Rule::file, "LOOP ; c\nX1\nENDLOOP ; e", ("(file (blocks (block (control (loop_statement (blocks (block (comment \"; c\")) " + x1 + " (block \"\")))) (comment \"; e\"))) (EOI \"\"))").c_str()},
      {Rule::file, "IF R1 ; c\nX1\nELSE\nX1\nN20 ENDIF",
       ("(file (blocks (block (control (if_statement " + r1 + " (comment \"; c\") (blocks " + x1 + " (block \"\")) (blocks (block \"\") " + x1 + " (block (block_number (integer \"20\")))))))) (EOI \"\"))").c_str()},
      {Rule::file, "WHILE R1\nFOR R1=1 TO 2\nX1\nENDFOR\nENDWHILE",
       ("(file (blocks (block (control (while_statement " + r1 + " (blocks (block \"\") (block (control (for_statement (assignment (variable (identifier \"R1\")) " + sx(val("1")) + ") (expression " + val("2") + ") (blocks (block \"\") " + x1 + " (block \"\"))))) (block \"\")))))) (EOI \"\"))").c_str()},
      {Rule::file, "REPEAT\nUNTIL R1", ("(file (blocks (block (control (repeat_until_statement (blocks (block \"\") (block \"\")) " + r1 + ")))) (EOI \"\"))").c_str()},
      {Rule::file, "IF R1\r\nX1\r\nENDIF\r\n", ("(file (blocks (block (control (if_statement " + r1 + " (blocks " + x1 + " (block \"\"))))) (block \"\")) (EOI \"\"))").c_str()},
  });
}

TEST(Blocks, MisplacedKeywordsAndBrokenLinesFail) {
  // Rejected forms: a label on a structure line, a closing keyword after other content, two
  // closing keywords on one line, content after LOOP, a blank before a label's colon, a lone
  // carriage return outside a comment, incomplete calls and argument lists, "G 1" (while "M 3"
  // parses above), an unclosed IF and a 33-character label.
  const char* failing[] = {
      "LBL: WHILE R1<3\nENDWHILE", "LBL: IF R1\nENDIF", "LBL: ENDLOOP", "X10 ENDIF",
      "IF R1\nENDIF ENDIF",        "LOOP X10\nENDLOOP", "LBL : X1",     "A1: X1",
      "X1\rY2",                    "CALL(1",            "X10[1]=5",     "R1=F(1,)",
      "R1=F()",                    "G 1",               "IF R1\nX1",    "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFG: X1",
  };
  for (const char* text : failing) EXPECT_FALSE(NCParser::parse(Rule::file, text)) << text;
  // A label of 32 characters parses, while the 33-character one above fails.
  EXPECT_TRUE(NCParser::parse(Rule::file, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF: X1"));  // 32 characters
  // A comment may follow a closing keyword, unlike any other content.
  EXPECT_TRUE(NCParser::parse(Rule::file, "IF R1\nENDIF ;x"));
  EXPECT_FALSE(NCParser::parse(Rule::single_line, "X1\nX1"));
  // The accepted sparse_lines form above ends in a line end. Here the last block has none and the
  // parse fails.
  EXPECT_FALSE(NCParser::parse(Rule::sparse_lines, "X1\n\nX1"));
}

TEST(Pairs, LineColumnsCountCharactersAndAddTheOffset) {
  // The tab and the two- and three-byte characters test that columns count characters, not bytes.
  // The CRLF ending tests that the carriage return stays out of the comment.
  const std::string text = "X1\n\tY2 ;\xC3\xA4\xE2\x82\xAC Z\r\nZ3";
  auto r = NCParser::parse(Rule::file, text);
  ASSERT_TRUE(r);
  std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> seen;
  // The path is file, then blocks, then each block's parts: the X1 statement, the Y2 statement,
  // the comment and the Z3 statement.
  auto blocks = r->peek()->into_inner().peek()->into_inner();
  for (const Pair& block : blocks)
    for (const Pair& part : block.into_inner()) seen.push_back({std::string(part.as_str()), part.line_col()});
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].second, std::make_pair(std::size_t(1), std::size_t(1)));  // X1
  EXPECT_EQ(seen[1].second, std::make_pair(std::size_t(2), std::size_t(2)));  // after a tab
  EXPECT_EQ(seen[2].first, ";\xC3\xA4\xE2\x82\xAC Z");  // the \r of \r\n is no comment text
  EXPECT_EQ(seen[3].second, std::make_pair(std::size_t(3), std::size_t(1)));

  // one line parsed alone with an offset reports the program's line, down the tree
  auto one = NCParser::parse(Rule::single_line, "S=\"\xC3\xA4\" X5");
  ASSERT_TRUE(one);
  // The offset moves reported lines from 1 to 42. X5 is at column 7 because S="ä" is five
  // characters (six bytes) followed by a blank.
  const Pair block = one->peek()->into_inner().peek()->with_line_offset(41);
  auto parts = block.into_inner();
  const Pair first = *parts.next();
  const Pair second = *parts.next();
  EXPECT_EQ(block.line_col(), std::make_pair(std::size_t(42), std::size_t(1)));
  EXPECT_EQ(second.line_col(), std::make_pair(std::size_t(42), std::size_t(7)));
  EXPECT_EQ(second.line_offset(), 41u);
  // The offset carries into descendants reached through into_inner, not just the node it was set
  // on.
  EXPECT_EQ(find(second, Rule::value)->line_col().first, 42u);
  (void)first;
}

// The text is scanned 64 bytes at a step: line feeds at the first and
// last byte of a step, runs of them, a text shorter than a step, and a part
// of a text whose ends fall inside steps all give every line start.
TEST(Pairs, LineIndexHoldsEveryLineStart) {
  // Reference result: the range start, then the position after each line feed inside [begin, end).
  auto starts_of = [](const std::string& text, std::size_t begin, std::size_t end) {
    std::vector<std::uint32_t> starts{static_cast<std::uint32_t>(begin)};
    for (std::size_t i = begin; i < end; ++i)
      if (text[i] == '\n') starts.push_back(static_cast<std::uint32_t>(i + 1));
    return starts;
  };
  std::string steps(300, 'x');
  // Line feeds at the first and last byte of 64-byte steps, and a run of them across a step
  // boundary.
  for (const std::size_t at : {0, 63, 64, 65, 127, 128, 129, 130, 131, 191, 255, 299}) steps[at] = '\n';
  std::string mixed;
  // Lines of varying length, every third one ending in CRLF, so carriage returns fall at many
  // offsets within a step.
  for (std::size_t i = 0; mixed.size() < 1000; ++i) mixed += std::string(i % 70, 'a') + (i % 3 ? "\n" : "\r\n");
  const std::string texts[] = {"", "X1", "\n", "\n\n\n", "X1\nX2", "X1\nX2\n", steps,
                               std::string(64, '\n'), std::string(200, '\n') + "X", mixed};
  for (const std::string& text : texts) {
    EXPECT_EQ(LineIndex(text).starts, starts_of(text, 0, text.size())) << text;
    for (const auto& [begin, end] : {std::pair<std::size_t, std::size_t>{1, text.size()},
                                     {text.size() / 3, text.size() - text.size() / 5}}) {
      // For the empty text the range starting at 1 would run backwards, so it is skipped.
      if (begin > end) continue;
      EXPECT_EQ(LineIndex(text, begin, end).starts, starts_of(text, begin, end))
          << text << " [" << begin << ", " << end << ")";
    }
  }
}

TEST(Pairs, HandlesShareTheTreeAndParsesAreIndependent) {
  const std::string text = "IF R1\nX1 Y2\nENDIF\n";
  auto a = NCParser::parse(Rule::file, text);
  auto b = NCParser::parse(Rule::file, text);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(dump(*a), dump(*b));
  const Pair top = *a->peek();
  // A clone refers to the same tree and token index, so copying a handle does not copy the tree.
  const Pair copy = top.clone();
  EXPECT_EQ(copy.tree().get(), top.tree().get());
  EXPECT_EQ(copy.token_index(), top.token_index());
  EXPECT_EQ(top.into_inner().count(), 2u);  // blocks, EOI
  Pairs it = top.into_inner();
  EXPECT_EQ(it.next()->as_rule(), Rule::blocks);
  // peek does not advance the iterator, so the following next returns the same EOI node.
  EXPECT_EQ(it.peek()->as_rule(), Rule::EOI);
  EXPECT_EQ(it.next()->as_rule(), Rule::EOI);
  EXPECT_FALSE(it.next());
}

TEST(Pairs, EveryRuleCanStartAParse) {
  // QUOTE, head_end and WHITESPACE succeed but leave no node, so the dump is empty. A start rule
  // other than the three whole-text rules may stop early: the expression parse ends before "xyz"
  // without failing.
  check_trees({
      {Rule::QUOTE, "\"", ""},
      {Rule::head_end, ";c\n", ""},
      {Rule::WHITESPACE, "\t", ""},
      {Rule::expression, "1+A xyz", ("(expression " + val("1") + " (op_add \"+\") " + var("A") + ")").c_str()},
      {Rule::value_none, "", "(value_none \"\")"},
      {Rule::EOI, "", "(EOI \"\")"},
      {Rule::integer, "-12", "(integer \"-12\")"},
  });
  // Results are discarded: every rule must be usable as a start rule without crashing, whether it
  // matches or not.
  for (std::size_t i = 0; i < kRuleCount; ++i) (void)NCParser::parse(static_cast<Rule>(i), "X1 ;c\n");
}

TEST(Bytes, AnyByteSequenceIsHandled) {
  // invalid UTF-8, NUL bytes and lone continuation bytes
  const std::string texts[] = {
      std::string("X1 ;\xFF\xFE\x80\n\xC3"), std::string("\x80\x80\x80"), std::string("X1\0Y2", 5),
      std::string("S=\"\xF0\x9F\""),          std::string("\xE2\x82"),     std::string(";\xC0"),
  };
  for (const auto& t : texts) {
    for (Rule rule : {Rule::file, Rule::single_line, Rule::sparse_lines}) {
      auto r = NCParser::parse(rule, t);
      if (r) {
        (void)dump(*r);
      } else {
        // On failure the position stays within the text and the column is at least 1, even inside
        // invalid UTF-8.
        EXPECT_LE(r.error().pos, t.size());
        EXPECT_GE(r.error().column, 1u);
      }
    }
  }
  auto r = NCParser::parse(Rule::file, std::string("X1 ;\xFF\xFE\n"));
  // A comment takes any bytes up to the line end, so invalid UTF-8 inside it parses.
  ASSERT_TRUE(r);  // a comment takes any bytes up to the line end
  auto f = NCParser::parse(Rule::file, std::string("\xFF\xFE X")).error();
  EXPECT_EQ(f.pos, 0u);
  EXPECT_EQ(f.column, 1u);
  const LineIndex lines("\x80\x80" "A");
  // Continuation bytes do not count as characters, so byte 2, after two of them, is still column
  // 1.
  EXPECT_EQ(lines.line_col("\x80\x80" "A", 2), std::make_pair(std::size_t(1), std::size_t(1)));
  // A position past the end stays on the last line.
  EXPECT_EQ(lines.line_col("\x80\x80" "A", 99).first, 1u);
}

TEST(Pairs, LargeTextsKeepEveryToken) {
  // the token list moves from the heap to its own pages and then grows in place
  for (const auto& [unit, lines] : {std::pair<std::string, std::size_t>{"A=B\n", 15000},
                                    std::pair<std::string, std::size_t>{"X1\n", 350000}}) {
    const std::string text = repeat(unit, lines);
    auto r = NCParser::parse(Rule::file, text);
    ASSERT_TRUE(r);
    const Pair blocks = *r->peek()->into_inner().peek();
    // One block per line plus the empty block after the final line end.
    EXPECT_EQ(blocks.into_inner().count(), lines + 1);
    std::optional<Pair> last;
    for (const Pair& b : blocks.into_inner())
      if (!b.into_inner().empty()) last = b;
    ASSERT_TRUE(last);
    EXPECT_EQ(last->line_col(), std::make_pair(lines, std::size_t(1)));
    // The last non-empty block's text excludes its line end.
    EXPECT_EQ(last->as_str(), unit.substr(0, unit.size() - 1));
  }
}

// A token keeps a node's length in 24 bits; a node of 16 MiB or more (here a
// loop around 17 MiB of comments, the blocks and the file around it) keeps
// its end beside the tokens, through a parse in one piece and one in parts.
TEST(Pairs, NodesOver16MiBKeepTheirEnds) {
  // 17 × 1024 comment lines of 1024 bytes each, 17 MiB in total, which exceeds what a 24-bit
  // length can hold.
  const std::string body = repeat(";" + std::string(1023, 'a') + "\n", 17 * 1024);
  const std::string head = "X1\nWHILE R1<1\n";
  const std::string text = head + body + "ENDWHILE\nY2\n";
  // The text ends in "\nY2\n", so four bytes from the end is the line end before Y2. Together with
  // 2, the line end after X1, this cuts the program around the loop.
  const std::size_t cut = text.size() - 4;  // the line end before Y2
  const std::size_t cuts[] = {2, cut};
  // Runs the parts one after another on the calling thread.
  auto serial = [](std::size_t n, const std::function<void(std::size_t)>& job) {
    for (std::size_t k = 0; k < n; ++k) job(k);
  };
  for (const bool in_parts : {false, true}) {
    // The same tree is expected whether the program is parsed whole or in parts, including the
    // large node's end.
    auto r = in_parts ? NCParser::parse_file(text, nullptr, cuts, serial)
                      : NCParser::parse(Rule::file, text);
    ASSERT_TRUE(r);
    const Pair file = *r->peek();
    EXPECT_EQ(file.end_pos(), text.size());
    auto loop = find(file, Rule::while_statement);
    ASSERT_TRUE(loop);
    EXPECT_EQ(loop->start_pos(), 3u);
    // The loop's text runs from after "X1\n" to the end of ENDWHILE and excludes the final
    // "\nY2\n".
    EXPECT_EQ(loop->as_str(), text.substr(3, text.size() - 3 - 4));
    auto y = find(file, Rule::block);
    ASSERT_TRUE(y);
    EXPECT_EQ(y->as_str(), "X1");
  }
}

// PEGTL's analysis of the grammar from every rule a parse starts at: no
// repetition can go round without consuming input, and no rule reaches itself
// again at the same position (which would recurse without end).
template <typename R>
std::size_t grammar_problems() {
  // analyze returns the number of problems it found in the rules reachable from R.
  return tao::pegtl::analyze<R>(1);  // problems are printed with the rules involved
}

TEST(Grammar, AnalysisFindsNoProblems) {
  namespace g = kelvane::types::grammar::g;
  struct Case { const char* rule; std::size_t (*problems)(); };
  // The rules analysed are the three start rules for whole texts and the blocks rule that
  // structure bodies use.
  const Case cases[] = {
      {"file", grammar_problems<g::file>},
      {"single_line", grammar_problems<g::single_line>},
      {"sparse_lines", grammar_problems<g::sparse_lines>},
      {"blocks", grammar_problems<g::blocks>},
  };
  for (const Case& c : cases) EXPECT_EQ(c.problems(), 0u) << c.rule;
}

// A program parsed in parts gives the tree of the parse in one piece, token
// for token, wherever it is cut: between structures the parts are joined,
// elsewhere (inside a structure, inside a text in quotes that runs over a
// line end, behind a broken line) the text is parsed in one piece.
TEST(Parts, AnyCutGivesTheTreeOfTheWholeParse) {
  // Runs the parts in reverse, so the comparison also shows that parse_file does not depend on the
  // order its parts run in.
  auto in_order = [](std::size_t n, const std::function<void(std::size_t)>& job) {
    for (std::size_t k = n; k-- > 0;) job(k);  // the last part first: no order is assumed
  };
  // Encodes each token as rule number, start, end and next index, so the comparison covers the
  // whole buffer and not just the tree shape.
  auto tokens_of = [](const ParseResult& r) {
    std::string out;
    if (!r) return "error: " + r.error().display;
    const TokenBuffer& tokens = r->peek()->tree()->tokens;
    for (std::size_t i = 0; i < tokens.size(); ++i)
      out += std::to_string(static_cast<int>(tokens[i].rule)) + "@" + std::to_string(tokens[i].pos) +
             "-" + std::to_string(tokens.end_of(i)) + ">" + std::to_string(tokens[i].next) + " ";
    return out;
  };
  const std::vector<std::string> programs = {
      "  X1\nWHILE R1<2\nR1=R1+1\nENDWHILE\nY2\nIF R1==2\nZ1\nELSE\nZ2\nENDIF ;c\n  \nX3",
      "X1\r\nLOOP\r\nX2\r\nENDLOOP\r\nY1\r\n",
      "WHILE 1\nMSG(\"a\nb\")\nENDWHILE\nMSG(\"c\nENDWHILE\nd\")\nX1\n",
      "X1\nWHILE 1\nX2\nENDWHILE\nY=(\nZ1\n",
      "N10 X1\nFOR R1=1 TO 2\nX=R1\nENDFOR\nREPEAT\nY1\nUNTIL R1>1\n\n",
      "IF 1\nX1\nENDIF\nENDIF\nX2\n",
  };
  for (const std::string& program : programs) {
    const std::string whole = tokens_of(NCParser::parse(Rule::file, program));
    std::vector<std::size_t> every;
    // Every line feed is a cut position. Each one is tried alone, and then all are used together.
    for (std::size_t i = 0; i < program.size(); ++i)
      if (program[i] == '\n') every.push_back(i);
    for (std::size_t cut : every) {
      const std::size_t one[] = {cut};
      EXPECT_EQ(tokens_of(NCParser::parse_file(program, nullptr, one, in_order)), whole)
          << program << "\ncut at " << cut;
    }
    EXPECT_EQ(tokens_of(NCParser::parse_file(program, nullptr, every, in_order)), whole) << program;
  }
}
