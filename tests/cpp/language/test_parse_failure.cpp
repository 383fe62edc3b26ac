#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "language/parse_failure.hpp"
#include "language/parser.hpp"
#include "language/rule.hpp"

using namespace kelvane::types;

namespace {
struct FailureCase {
  Rule rule;
  const char* text;
  std::size_t pos;
  std::vector<Rule> positives;
  std::vector<Rule> negatives;
};
}  // namespace

TEST(Failures, FurthestPositionAndRecordedRules) {
  const std::vector<FailureCase> cases = {
      // `value` is recorded twice at the furthest position; lists are sorted
      {Rule::single_line, "X-", 1, {Rule::EOI, Rule::comment, Rule::statement, Rule::value}, {}},
      // a rule whose sub-rules recorded exactly one attempt is replaced by it
      {Rule::block_number, "x", 0, {Rule::integer}, {}},
      {Rule::condition, "", 0, {Rule::expression}, {}},
      {Rule::single_line, "R1=A+", 5, {Rule::neg, Rule::not_op, Rule::primary}, {}},
      // every operator that could continue the expression is expected
      {Rule::single_line, "R1=2 3", 5,
       {Rule::EOI, Rule::comment, Rule::relational_operator, Rule::statement, Rule::op_add,
        Rule::op_sub, Rule::op_mul, Rule::op_div, Rule::op_int_div, Rule::op_mod, Rule::op_b_and,
        Rule::op_b_xor, Rule::op_b_or, Rule::op_and, Rule::op_xor, Rule::op_or},
       {}},
      {Rule::file, "LOOP X10\nENDLOOP", 5, {Rule::comment}, {}},
      // a keyword matched inside the closing-keyword guard is unexpected
      {Rule::file, "IF R1\nENDIF ENDIF", 12, {}, {Rule::body_end_kw}},
      {Rule::file, "LBL: WHILE R1<3\nENDWHILE", 5, {}, {Rule::structure_head_kw}},
  };
  for (const auto& c : cases) {
    auto r = NCParser::parse(c.rule, c.text);
    ASSERT_FALSE(r) << c.text;
    const ParseFailure& f = r.error();
    EXPECT_FALSE(f.custom);
    EXPECT_EQ(f.pos, c.pos) << c.text;
    EXPECT_EQ(f.positives, c.positives) << c.text << "\n" << f.display;
    EXPECT_EQ(f.negatives, c.negatives) << c.text << "\n" << f.display;
  }
}

TEST(Failures, PositionLineTextAndDisplay) {
  // columns count characters; on a line end the line ends are shown
  auto f = NCParser::parse(Rule::file, "X1\nS=\"\xC3\xA4\" R1=A+\nX2").error();
  EXPECT_EQ(f.pos, 15u);
  EXPECT_EQ(f.line, 2u);
  EXPECT_EQ(f.column, 12u);
  EXPECT_EQ(f.line_text, "S=\"\xC3\xA4\" R1=A+\u240A");
  EXPECT_EQ(f.display, " --> 2:12\n  |\n2 | S=\"\xC3\xA4\" R1=A+\u240A\n  |            ^---\n  |\n"
                       "  = expected neg, not_op, or primary");
  // elsewhere line ends are removed
  f = NCParser::parse(Rule::file, "X1\nR1=)\r\nX2").error();
  EXPECT_EQ(f.line_text, "R1=)");

  f = NCParser::parse(Rule::single_line, "X1 Y\r\n").error();
  EXPECT_EQ(f.pos, 4u);
  EXPECT_EQ(f.column, 5u);
  EXPECT_EQ(f.line_text, "X1 Y\u240D\u240A");
  f = NCParser::parse(Rule::single_line, "X1\rY").error();
  EXPECT_EQ(f.line_text, "X1\u240DY");
  EXPECT_NE(f.display.find("1:3"), std::string::npos);

  f = NCParser::parse(Rule::file, "IF R1\nENDIF ENDIF").error();
  EXPECT_EQ(f.display.substr(f.display.rfind('=')), "= unexpected body_end_kw");
  EXPECT_EQ(f.line_text, "ENDIF ENDIF");

  // a long line shows its window around the column, the marker under it
  std::string line;
  for (int i = 0; i < 20000; ++i) line += "X1 ";
  f = NCParser::parse(Rule::single_line, line + "Y)" + line).error();
  EXPECT_EQ(f.column, 60002u);
  EXPECT_LT(f.display.size(), 5000u);
  EXPECT_EQ(f.display.substr(f.display.rfind('=')), "= expected EOI, comment, statement, or value");
  const std::size_t shown = f.display.find("\n1 | ") + 5;
  const std::size_t marker = f.display.find("^---");
  const std::size_t under = marker - f.display.rfind('\n', marker) - 1 - 4;
  EXPECT_EQ(f.display.substr(shown + under - 1, 2), "Y)");
  EXPECT_EQ(f.display.substr(shown, 15), "[... 58977 byte");
}

// The failure values a stopped parse is given: the rule lists sorted and
// without repeats, the position kept inside the text, and the display
// renumbered when the text's first line is placed in a program.
TEST(Failures, BuiltFromAttemptsOrABound) {
  ParseFailure f = attempt_failure({Rule::value, Rule::EOI, Rule::value},
                                   {Rule::body_end_kw, Rule::body_end_kw}, 4, "X1\nX-");
  EXPECT_FALSE(f.custom);
  EXPECT_EQ(f.positives, (std::vector<Rule>{Rule::EOI, Rule::value}));
  EXPECT_EQ(f.negatives, (std::vector<Rule>{Rule::body_end_kw}));
  EXPECT_EQ(std::make_pair(f.line, f.column), std::make_pair(std::size_t(2), std::size_t(2)));
  EXPECT_EQ(f.line_text, "X-");
  EXPECT_EQ(f.display.substr(f.display.rfind('=')),
            "= unexpected body_end_kw; expected EOI or value");

  f = custom_failure("stopped", 99, "X1");
  EXPECT_TRUE(f.custom);
  EXPECT_TRUE(f.positives.empty() && f.negatives.empty());
  EXPECT_EQ(f.pos, 2u);
  EXPECT_EQ(std::make_pair(f.line, f.column), std::make_pair(std::size_t(1), std::size_t(3)));
  EXPECT_EQ(f.display, " --> 1:3\n  |\n1 | X1\n  |   ^---\n  |\n  = stopped");
  offset_failure_lines(f, 41);
  EXPECT_EQ(f.line, 42u);
  EXPECT_EQ(f.display, "  --> 42:3\n   |\n42 | X1\n   |   ^---\n   |\n   = stopped");
}

namespace {
struct DeepJob {
  std::string text;
  Rule rule = Rule::file;
  bool parsed = true;
  ParseFailure failure;
};

void* run_deep(void* arg) {
  auto* job = static_cast<DeepJob*>(arg);
  auto r = NCParser::parse(job->rule, job->text);
  job->parsed = r.has_value();
  if (!r) job->failure = r.error();
  return nullptr;
}

// Parses on a thread with a 2 MiB stack, as the interpreter's worker has.
void parse_on_small_stack(DeepJob& job) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 2u << 20), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run_deep, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}
}  // namespace

TEST(Nesting, DeepInputFailsCleanlyOnAWorkerStack) {
  const std::vector<std::string> deep = {
      "X=" + repeat("(", 100000) + "1" + repeat(")", 100000),
      "X=" + repeat("(", 100000),
      "X=" + repeat("F(", 50000) + "1" + repeat(")", 50000),
      "X=" + repeat("A[", 50000) + "1" + repeat("]", 50000),
      repeat("IF R1>1\n", 20000) + repeat("ENDIF\n", 20000),
      repeat("WHILE R1\n", 20000),
  };
  for (const auto& text : deep) {
    DeepJob job{text, Rule::file, true, {}};
    parse_on_small_stack(job);
    EXPECT_FALSE(job.parsed);
    EXPECT_TRUE(job.failure.custom);
    EXPECT_EQ(job.failure.custom_message.rfind(
                  "nesting too deep: more than " + std::to_string(kMaxNesting) + " nested levels", 0),
              0u)
        << job.failure.custom_message;
    EXPECT_NE(job.failure.display.find(job.failure.custom_message), std::string::npos);
  }
}

// One bound, in levels of nesting, whether a line is parsed with its program
// or alone: kMaxNesting levels parse, one more fails with the message that
// names the bound.
TEST(Nesting, OneBoundForProgramsAndLines) {
  // each form nested k levels deep, the most stack-hungry ones included
  const std::vector<std::function<std::string(std::size_t)>> forms = {
      [](std::size_t k) { return "X=" + repeat("(", k) + "1" + repeat(")", k); },
      [](std::size_t k) { return "X=" + repeat("F(\"a\"<<", k) + "1" + repeat(")", k); },
      [](std::size_t k) { return "X=" + repeat("A[", k) + "1" + repeat("]", k); },
      [](std::size_t k) { return "N1 X1 Y=" + repeat("SIN(", k) + "1" + repeat(")", k) + " ;c"; },
  };
  const std::string bound = "nesting too deep: more than " + std::to_string(kMaxNesting) + " nested levels";
  for (const auto& form : forms) {
    for (const Rule rule : {Rule::file, Rule::single_line, Rule::sparse_lines}) {
      for (const std::size_t k : {std::size_t{kMaxNesting}, std::size_t{kMaxNesting} + 1}) {
        DeepJob job{form(k) + (rule == Rule::sparse_lines ? "\n" : ""), rule, true, {}};
        parse_on_small_stack(job);
        SCOPED_TRACE(rule_name(rule));
        SCOPED_TRACE(job.text.substr(0, 40) + " ... " + std::to_string(k) + " levels");
        EXPECT_EQ(job.parsed, k == kMaxNesting) << job.failure.display.substr(0, 200);
        if (!job.parsed) {
          EXPECT_EQ(job.failure.custom_message.rfind(bound, 0), 0u);
        }
      }
    }
  }
  // structure bodies, in whole programs
  for (const std::size_t k : {std::size_t{kMaxNesting}, std::size_t{kMaxNesting} + 1}) {
    DeepJob job{repeat("WHILE R1\n", k) + "X=R1+1\n" + repeat("ENDWHILE\n", k), Rule::file, true, {}};
    parse_on_small_stack(job);
    EXPECT_EQ(job.parsed, k == kMaxNesting) << k;
  }
}
