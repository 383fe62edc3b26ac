// A program run part after part gives what its run as one tree gives: the
// same rows, batches, warnings, errors (at the same lines) and final state,
// wherever it is cut between its structures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "language/parser.hpp"
#include "language/structure_scan.hpp"
#include "line_driver/execute.hpp"
#include "line_driver/test_line_driver_fixture.hpp"
#include "program/interpreter.hpp"
#include "program/parts_run.hpp"

namespace kelvane::test {
namespace {

using interpret_rules::Flow;

TEST(PartsRun, EveryCutGivesTheRunOfTheWholeTree) {
  const std::vector<std::string> programs = {
      "R1=0\nWHILE R1<3\nX=R1*2 Y=R1+1\nR1=R1+1\nENDWHILE\nN10 G1 X5\nIF R1==3\nY=R1*2\nELSE\n"
      "Y0\nENDIF\nFOR R2=1 TO 2\nZ=R2\nENDFOR\nG91 X1\nM3\n",
      // an end of program in the second part: nothing of the third runs
      "X1\nIF 1\nY1\nENDIF\nZ2\nM30\nWHILE 1\nX2\nENDWHILE\nX3\n",
      // an error in a later part, at its line in the program
      "R1=0\nWHILE R1<2\nR1=R1+1\nENDWHILE\nX1\n\n\nY=NOPE+1\nZ1\n",
      // blocks that begin behind blanks, a structure over CRLF lines, frames
      "  X1  \r\nTRANS X10\r\nREPEAT\r\nR3=R3+1 X=R3\r\nUNTIL R3>=2\r\n\tY2 ;c\r\nROT Z90\r\nX1 Y1",
      "LOOP\nR1=R1+1\nIF R1>2\nM30\nENDIF\nENDLOOP\n",
  };
  for (const std::string& text : programs) {
    std::vector<std::size_t> cuts;
    ASSERT_TRUE(structure_scan::check_structures(text, false, text.size(), &cuts)) << text;
    // every cut, and each one alone
    std::vector<std::vector<std::size_t>> cut_sets = {cuts};
    for (std::size_t c : cuts) cut_sets.push_back({c});
    // either executor runs the parts as it runs the whole tree
    for (const auto& [batches, frame_stack] :
         {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
      OutputMode mode;
      mode.batches = batches;
      mode.batch_size = 2;
      Config config;
      config.path.stage1 = true;
      config.path.frame_stack = frame_stack;
      const Outcome whole = run_program(
          text, config,
          [](state::State& state, output::OutputRows& rows,
             const runtime::PathOptions& path) -> errors::Result<Flow> {
            const std::string copy(state.source_text());
            if (auto st = interpreter::interpret_file(std::string_view(copy), state, rows, path); !st)
              return errors::fail(std::move(st.error()));
            return Flow::cont();
          },
          mode);
      for (const std::vector<std::size_t>& set : cut_sets) {
        bool ran = false;
        const Outcome parts = run_program(
            text, config,
            [&](state::State& state, output::OutputRows& rows,
                const runtime::PathOptions&) -> errors::Result<Flow> {
              auto parts = parts_run::make_parts(text, set);
              ran = parts.has_value();
              if (!parts) return Flow::cont();
              parts->frame_stack = frame_stack;
              auto r = parts_run::run_in_parts(text, std::move(*parts), rows, state);
              if (!r) return errors::fail(std::move(r.error()));
              return Flow::cont();
            },
            mode);
        ASSERT_TRUE(ran) << text;
        expect_same_outcome(whole, parts, text + (frame_stack ? " (frame stack)" : ""));
      }
    }
  }
}

// A program with a part that does not parse on its own, or with the letters
// GOTO, has no parts: it is parsed whole, which gives its error or its jumps.
TEST(PartsRun, APartThatDoesNotParseOrAJumpMakesNoParts) {
  const std::string text = "X1\nWHILE 1\nX2\nENDWHILE\nIF 1\nX3\nENDIF\nY=(\nZ1\n";
  const std::size_t after_loop = text.find("ENDWHILE") + 8;
  const std::size_t after_if = text.find("ENDIF") + 5;
  const std::string jumps = "X1\nWHILE 1\nX2\nENDWHILE\nIF 1\nX3\nENDIF\nY1 ;goto\nZ1\n";
  // the part that fails is the second (a tree kept), or the third (checked only)
  struct Case { const std::string& text; std::vector<std::size_t> cuts; };
  for (const Case& c : {Case{text, {after_if}}, Case{text, {after_loop, after_if}},
                        Case{jumps, {after_loop, after_if}}}) {
    EXPECT_FALSE(parts_run::make_parts(c.text, c.cuts).has_value());
  }
}


// The check that a part parses, told line by line for the plainest lines,
// says what the part's parse says: wherever the plain lines stop (a second
// ELSE, a condition read in part, a closing keyword with more behind it,
// structures nested deeper than it follows), the grammar tells.
TEST(PartsRun, APartsCheckSaysWhatItsParseSays) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "WHILE R1<3\n";
    s += "X1\n";
    for (int i = 0; i < depth; ++i) s += "ENDWHILE\n";
    return s;
  };
  const std::vector<std::string> parts = {
      "X1\nIF R1>0\nY1\nELSE\nY2\nENDIF\nWHILE R1<3\nENDWHILE\n",  // plain
      "REPEAT\nX=R1*2\nUNTIL R1 == 2\nLOOP\nM30\nENDLOOP\n; c\n\nX1",
      "WHILE R1<3\r\nX1\r\nENDWHILE\r\n",
      nested(8), nested(9),
      "IF R1>0\nELSE\nELSE\nENDIF\n",       // a second ELSE
      "IF R1>0 X1\nENDIF\n",                // a condition with more behind it
      "WHILE R1<<3\nENDWHILE\n", "IF R1>\nENDIF\n", "REPEAT\nUNTIL R1>0 X2\n",
      "IF R1>0\nENDIF X1\n", "IF R1>0\nENDIF ;c\n", "LOOP ;c\nENDLOOP\n",
      "IF R1>0\nWHILE R2<1\nENDIF\nENDWHILE\n",  // crossed
      "IF R1>0\nX1\n", "ELSE\n", "UNTIL R1>0\n", "ENDIF\n",  // unbalanced
      "IF R1==1 GOTOF L1\nL1: X1\n", "if r1>0\nx1\nendif\n", "IF  R1>0\nENDIF\n",
      "  X1\nIF R1>0\n  Y1\nENDIF\n", "X=R1+\n", "X1\n\"text\nY1\n", "IF R1>0 ;c\nENDIF\n",
      "IF SIN(R1)>0\nENDIF\n", "N10 IF R1>0\nN20 ENDIF\n",
  };
  for (const std::string& text : parts) {
    for (const bool first : {true, false}) {
      for (const bool last : {true, false}) {
        const std::size_t end = !last && text.ends_with('\n') ? text.size() - 1 : text.size();
        types::TokenBuffer scratch;
        const bool checked = types::NCParser::part_parses(text, {0, end}, first, last,
                                                          &line_driver::skimmable_line, scratch);
        const bool parsed = types::NCParser::parse_part(text, {0, end}, first, last,
                                                        &line_driver::skimmable_line)
                                .has_value();
        EXPECT_EQ(checked, parsed) << text << " first " << first << " last " << last;
      }
    }
  }
}


// What a run's consumer sees, as the worker gives it: the batches sent, the
// warnings and the error; the rows of a run that failed are not finished.
struct Seen {
  std::vector<std::string> batches;
  std::string warnings;
  std::string error;
};

template <typename Runner>
Seen run_as_the_worker(const std::string& text, Runner&& runner) {
  Config config;
  config.path.stage1 = true;
  state::State state = make_state(config);
  state.set_input(std::string_view(text));
  testing::internal::CaptureStderr();
  auto [tables_tx, tables_rx] = output::make_unbounded_channel<output::Table>();
  auto [events_tx, events_rx] = output::make_unbounded_channel<output::VariableEvents>();
  auto rows = output::OutputRows::batch_stream_with_line_numbers(std::move(tables_tx), 2, false,
                                                                 false, std::move(events_tx), true);
  Seen seen;
  if (auto r = runner(state, rows); !r) {
    seen.error = r.error().message();
  } else {
    (void)rows.finish();
  }
  seen.warnings = testing::internal::GetCapturedStderr();
  rows = output::OutputRows::collecting();  // closes the channels
  while (auto t = tables_rx.try_recv()) seen.batches.push_back(show_table(*t));
  return seen;
}

// The parts behind the held ones checked while those run: their batches and
// warnings go once every part has parsed; when one does not parse on its
// own, the program behind the held parts runs as one part (a text in quotes
// over a cut), or the whole program's parse error is the run's and no batch
// or warning goes, whatever the held parts did meanwhile.
TEST(PartsRun, TheCheckWhileTheHeldPartsRun) {
  const std::string loop = "WHILE R1<2\nR1=R1+1 X=R1\nENDWHILE\n";
  const std::string text_over_cut = "DEF STRING[40] TXT\nTXT=\"a\nWHILE 1\nENDWHILE\nb\"\nY=R1\n";
  const std::string warns = "G91 X1\nG90\n";
  const std::string long_loop = "R1=0\nWHILE R1<40\nR1=R1+1 X=R1\nENDWHILE\n";
  std::string many_lines;
  for (int i = 0; i < 50000; ++i) many_lines += "X1 Y2 Z3\n";
  const std::vector<std::string> programs = {
      warns + loop + "Y1\n" + loop + "Z1\n" + loop + "X9\n" + loop,  // every part parses
      warns + loop + loop + loop + "Y=(\n" + loop,                      // a later part does not
      "X1\nIF 1\nR9=NOPE\nENDIF\n" + loop + loop + "Y=(\n",  // nor after a run's error
      warns + "IF 1\nM30\nENDIF\n" + loop + loop + "Y=(\n",   // nor after its end
      warns + loop + loop + loop + text_over_cut + loop,         // a text over a cut
      warns + "IF 1\nR9=NOPE\nENDIF\n" + loop + loop + text_over_cut,
      // held parts that give many batches while a long later part is checked:
      // the run waits for the check rather than piling batches up, and never
      // waits on a check that has failed
      warns + long_loop + long_loop + loop + many_lines + "Y=(\n" + loop,
      warns + long_loop + long_loop + loop + many_lines + loop,
      // a run's error in a part parsed while the one before it ran, at its
      // line in the program
      warns + loop + loop + many_lines + loop + "IF 1\nR9=NOPE\nENDIF\n" + loop,
      // a held part that never ends (its FOR sets the counter back) stops
      // once the check finds the whole program's parse error, which is the
      // run's, as the whole program's parse gives it at once
      warns + "FOR R2=1 TO 3\nR2=1 X=R2\nENDFOR\n" + loop + loop + many_lines + "Y=(\n" + loop,
  };
  for (const std::string& text : programs) {
    std::vector<std::size_t> cuts;
    ASSERT_TRUE(structure_scan::check_structures(text, false, text.size(), &cuts)) << text;
    ASSERT_GE(cuts.size(), 3u) << text;
    // either executor runs the parts
    for (const bool frame_stack : {false, true}) {
      runtime::PathOptions options;
      options.frame_stack = frame_stack;
      const Seen whole = run_as_the_worker(
          text, [&](state::State& state, output::OutputRows& rows) -> errors::Status {
            return interpreter::interpret_file(std::string_view(text), state, rows, options);
          });
      bool checked_while_running = false;
      const Seen parts = run_as_the_worker(
          text, [&](state::State& state, output::OutputRows& rows) -> errors::Status {
            auto parts = parts_run::make_parts(text, cuts, true);
            if (!parts) return errors::fail(errors::ParseError{"no parts"});
            checked_while_running = parts->check != nullptr;
            parts->frame_stack = frame_stack;
            auto r = parts_run::run_in_parts(text, std::move(*parts), rows, state);
            if (!r) return errors::fail(std::move(r.error()));
            if (const auto* jump = r->jump_request())
              return errors::fail(jump->into_not_found_error(state));
            return {};
          });
      EXPECT_TRUE(checked_while_running) << text;
      EXPECT_EQ(whole.error, parts.error) << text << frame_stack;
      EXPECT_EQ(whole.warnings, parts.warnings) << text << frame_stack;
      EXPECT_EQ(whole.batches, parts.batches) << text << frame_stack;
    }
  }
}

}  // namespace
}  // namespace kelvane::test
