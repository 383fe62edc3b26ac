// The expressions of decoded assignments: read once by the decoder, which
// writes their steps down, and evaluated from the steps when the line runs.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "language/modal_groups.hpp"
#include "line_driver/test_line_driver_fixture.hpp"

namespace kelvane::test {
namespace {

using line_driver::DecodeResult;
using line_driver::Word;

// The line "R20=<expression>" run on `state`: the value assigned, or the
// error's message; `kept` tells whether the decoder kept its steps.
struct Ran {
  std::optional<double> value;
  std::string error;
  bool kept = false;
};
Ran run_assignment(const std::string& expression, state::State& state) {
  const std::string line = "R20=" + expression;
  state.set_input(std::string_view(line));
  std::vector<Word> words;
  const DecodeResult r = line_driver::decode_line(line, 1, words);
  Ran ran;
  if (!r.decoded() || words.size() != 1) return ran;
  const auto* expr = std::get_if<Word::Expr>(&words[0].v);
  ran.kept = expr != nullptr && expr->step_count != 0;
  state.symbol_table.insert_or_assign("R20", -99.0);
  auto rows = output::OutputRows::collecting();
  auto flow = line_driver::execute_decoded(*r.decoded(), words, rows, state);
  if (!flow) {
    ran.error = flow.error().message();
    return ran;
  }
  ran.value = *state.symbol_table.find_value("R20");
  return ran;
}

// The value the text gives, read as the decoder's expressions are read.
std::optional<double> text_value(const std::string& expression, const state::State& state) {
  auto read = [](void* context, std::string_view name) -> std::optional<double> {
    std::string upper(name);
    for (char& c : upper) c = text::ascii_upper(c);
    const double* v = static_cast<const state::State*>(context)->symbol_table.find_value(upper);
    return v ? std::optional<double>(*v) : std::nullopt;
  };
  return line_driver::evaluate_expr_text(expression, read, const_cast<state::State*>(&state));
}

// Evaluated from its steps, or from its text when it has more steps than the
// decoder keeps, an expression gives what its text gives, bit for bit (the
// sign of a zero, not-a-number), in any case of its names.
TEST(DecodedExpressions, StepsGiveWhatTheTextGives) {
  struct Case {
    const char* expression;
    bool kept;
  };
  const Case cases[] = {
      {"R1*2+R2", true},
      {"R1*1.5-R2*1.5", true},
      {"R1-R2-R2", true},
      {"R1/R2/R2", true},
      {"-R1", true},
      {"- -r1*-2", true},
      {"(R1+R2)/2", true},
      {"R2-(-(R1))", true},
      {" R1 * 0.1 + r2 / 3 ", true},
      {"R1/(R2-R2)", true},
      {"-R3*0", true},
      {"R3/R3", true},
      {"R1+123456789012345678", true},
      {"0.000001*R2-0.5", true},
      {"R1+R2*R1-R2/R1+R1*R2-1+R2", false},
      {"-(-(-(-(-(-(-(-(-R1))))))))", false},
  };
  Config config;
  state::State state = make_state(config);
  state.symbol_table.insert_or_assign("R1", 1.5);
  state.symbol_table.insert_or_assign("R2", -2.0);
  state.symbol_table.insert_or_assign("R3", 0.0);
  for (const Case& c : cases) {
    const Ran ran = run_assignment(c.expression, state);
    ASSERT_TRUE(ran.value) << c.expression << ": " << ran.error;
    EXPECT_EQ(ran.kept, c.kept) << c.expression;
    const std::optional<double> expected = text_value(c.expression, state);
    ASSERT_TRUE(expected) << c.expression;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*ran.value), std::bit_cast<std::uint64_t>(*expected))
        << c.expression << " gives " << *ran.value << ", its text " << *expected;
  }
}

// The first variable that cannot be read stops the expression with its
// error, from the steps as from the text; with undefined variables allowed
// it is defined as 0 and read again as such.
TEST(DecodedExpressions, TheFirstVariableMissingStopsIt) {
  struct Case {
    const char* expression;
    const char* missing;  // named by the error
  };
  const Case cases[] = {
      {"R1+NOPE*NADA", "NOPE"},
      {"-(R1/nada)+NOPE", "NADA"},
      {"R1+R1+R1+R1+R1+R1+R1+R1+NOPE*2", "NOPE"},
  };
  Config config;
  state::State state = make_state(config);
  state.symbol_table.insert_or_assign("R1", 1.0);
  for (const Case& c : cases) {
    const Ran ran = run_assignment(c.expression, state);
    EXPECT_FALSE(ran.value) << c.expression;
    EXPECT_NE(ran.error.find(std::string("'") + c.missing + "'"), std::string::npos)
        << c.expression << ": " << ran.error;
  }

  Config undefined_ok;
  undefined_ok.allow_undefined = true;
  state::State lenient = make_state(undefined_ok);
  lenient.symbol_table.insert_or_assign("R1", 1.0);
  testing::internal::CaptureStderr();
  const Ran first = run_assignment("r1*2+nope-R1", lenient);
  const Ran again = run_assignment("NOPE+R1*4", lenient);
  const std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.value && again.value) << first.error << again.error;
  EXPECT_EQ(*first.value, 1.0);
  EXPECT_EQ(*again.value, 4.0);
  EXPECT_EQ(warnings, "Warning: Variable 'NOPE' is undefined, initializing to 0.0\n");
}

// The parse's check of a line (no words built, no value computed) takes a
// line exactly when the decoder takes it with content and no jump label:
// the grammar then trusts the line to the decoder.
TEST(DecodedExpressions, TheCheckTakesWhatTheDecoderTakes) {
  const char* const lines[] = {
      // expressions of every form the decoder reads, and near misses
      "X=R1*2+R2", "N10 G1 X=R10*2+R8 Y=R3-R4 F400", "R1=(R2+R4)/2", "R2=R2-0.5",
      "X=- -r1*-2", "Y=-(-(-(-(-(-(-(-(-R1))))))))", "X=R1+R2*R1-R2/R1+R1*R2-1+R2",
      "X=((((((((R1))))))))", "X=R1+", "X=R1*/R2", "X=(R1+R2", "X=R1+R2)", "X=SIN(R1)",
      "X=R1[2]", "X=R1 AND R2", "X=R1 MOD 2", "X=NOT R1", "X=TRANS+1", "X=R1 R2",
      "X=1.2.3", "X=R1+1A", "R1=R1+1 ;c", "X=IC(R1*2)", "X=(2*R1)", "X=(2*R1)+1",
      // address, G and M words, calls, block numbers, comments, labels
      "G1 X10 Y-2.5 F300", "N20", "; only a comment", "M30", "G999 X1", "G1X1", "L100",
      "SUB_A(1, 2.5)", "SUB_A", "R1I", "MARK: X1", "N30 LOOP_1: X1", "A1:", "N 40 Y2",
      "N50X1", "DEF REAL A", "DEFINT B", "IF R1==1", "ENDIF", "TRANS X1", "", "   ",
  };
  for (const char* line : lines) {
    const DecodeResult r = line_driver::classify_line(line, 1);
    const DecodeResult::Decoded* d = r.decoded();
    const bool taken = d != nullptr && d->has_content && !d->label;
    EXPECT_EQ(line_driver::decodes_to_block(line), taken) << "'" << line << "'";
  }
}

// The decoder refuses the words that open or close a structure, the operator
// words and DEF before it looks for a G command of that name: none is one
// (a line "IF R1==1" is refused without the search).
TEST(DecodedExpressions, NoWordRefusedAsANameIsAGCommand) {
  const char* const words[] = {"IF", "ELSE", "ENDIF", "GOTOB", "GOTOF", "GOTOC", "GOTOS",
                               "GOTO", "CASE", "OF", "DEFAULT", "LOOP", "FOR", "WHILE",
                               "REPEAT", "LABEL", "TO", "UNTIL", "ENDWHILE", "ENDFOR",
                               "ENDLOOP", "DIV", "MOD", "AND", "OR", "XOR", "B_AND", "B_OR",
                               "B_XOR", "DEF"};
  for (const char* word : words) {
    EXPECT_FALSE(modal_groups::classify_g_command(word)) << word;
    const std::string line = std::string(word) + " X1";
    EXPECT_FALSE(line_driver::decodes_to_block(line)) << line;
  }
}

}  // namespace
}  // namespace kelvane::test
