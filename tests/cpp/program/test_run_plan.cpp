// The plan of a run: the path, streaming, the parts and the writer thread a
// program gets from its pre-scan and the run's settings, and the programs
// whose plan fails before any row.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/limits.hpp"
#include "core/state.hpp"
#include "output/output.hpp"
#include "program/interpreter.hpp"
#include "program/run_plan.hpp"

namespace kelvane::test {
namespace {

using interpreter::Path;
using interpreter::RunContext;
using interpreter::WriterThread;

state::State state_of(const std::string& program, bool all_jump_targets = false) {
  auto st = state::build_state(std::nullopt, std::nullopt, 100, std::nullopt, false);
  EXPECT_TRUE(st.has_value());
  st->set_input(std::string_view(program));
  st->record_all_jump_targets = all_jump_targets;
  return std::move(*st);
}

runtime::PathOptions options_of(bool stage1, bool frame_stack, std::size_t stream_min_bytes) {
  runtime::PathOptions o;
  o.stage1 = stage1;
  o.frame_stack = frame_stack;
  o.stream_min_bytes = stream_min_bytes;
  return o;
}

constexpr std::size_t kNever = SIZE_MAX;

TEST(RunPlan, PathAndStreamingFollowThePreScanAndTheOptions) {
  struct Case {
    const char* name;
    std::string program;
    runtime::PathOptions options;
    bool all_jump_targets;
    Path path;
    bool surveyed;
    bool streams;
  };
  const std::string plain = "G1 X1 Y2\nN10 X3\n\nM3 S100\n";
  const std::string loop = "R1=0\nWHILE R1<2\nX=R1\nR1=R1+1\nENDWHILE\n";
  const std::vector<Case> cases = {
      {"small, in memory", plain, options_of(true, false, kNever), false, Path::Lines, false, false},
      {"large enough to stream", plain, options_of(true, false, 0), false, Path::Lines, true, true},
      // the pre-check finds what the streamed run cannot take
      {"a jump", "X1\nGOTOF END\nX2\nEND: X3\n", options_of(true, false, 0), false, Path::Lines,
       true, false},
      {"an IF with a jump", "R1=1\nIF R1==1 GOTOF END\nEND: X3\n", options_of(true, false, 0), false,
       Path::Lines, true, false},
      {"a text over a line end", "X1\nMSG(\"a\nb\")\nX2\n", options_of(true, false, 0), false,
       Path::Lines, true, false},
      // a later program may ask for every target: kept in memory, unsurveyed
      {"an initial-state program", plain, options_of(true, false, 0), true, Path::Lines, false,
       false},
      {"structures", loop, options_of(true, false, 0), false, Path::Tree, false, false},
      {"structures on the frame stack", loop, options_of(true, true, 0), false, Path::FrameStack,
       false, false},
      {"no line driver", plain, options_of(false, false, 0), false, Path::Tree, false, false},
      {"no line driver, the frame stack", plain, options_of(false, true, 0), false,
       Path::FrameStack, false, false},
  };
  for (const Case& c : cases) {
    const state::State st = state_of(c.program, c.all_jump_targets);
    auto plan = interpreter::make_run_plan(c.program, st, c.options, RunContext{});
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().message();
    EXPECT_EQ(plan->path, c.path) << c.name;
    EXPECT_EQ(plan->skim, c.options.stage1) << c.name;
    EXPECT_FALSE(plan->parts.has_value()) << c.name;
    ASSERT_EQ(plan->lines.has_value(), c.path == Path::Lines) << c.name;
    if (!plan->lines) continue;
    EXPECT_EQ(plan->lines->survey.has_value(), c.surveyed) << c.name;
    EXPECT_EQ(plan->lines->streams, c.streams) << c.name;
  }
}

TEST(RunPlan, TheWriterThreadIsTheBatchesOfAParsedProgramWhereTheCallerAllowsIt) {
  struct Case {
    bool structures;
    bool batches;
    WriterThread writer;
    std::size_t threads;
    bool own_thread;
  };
  const std::vector<Case> cases = {
      {true, true, WriterThread::WhereItPays, 3, true},
      {true, true, WriterThread::WhereItPays, 2, false},  // it would slow the run down
      {true, true, WriterThread::On, 1, true},
      {true, true, WriterThread::Off, 8, false},
      {true, false, WriterThread::On, 8, false},  // rows, no batches
      // the quick lane writes straight into the batches
      {false, true, WriterThread::On, 8, false},
      {false, true, WriterThread::WhereItPays, 8, false},
  };
  for (const Case& c : cases) {
    const std::string program = c.structures ? "IF 1\nX1\nENDIF\n" : "X1\n";
    const state::State st = state_of(program);
    auto plan = interpreter::make_run_plan(program, st, runtime::PathOptions{},
                                           RunContext{c.threads, c.batches, c.writer});
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->batches_on_own_thread, c.own_thread)
        << c.structures << c.batches << static_cast<int>(c.writer) << c.threads;
  }
}

// A program large enough to run in parts: loops of a few lines, over 8 MB.
std::string large_program(const std::string& middle = "") {
  const std::string loop = "R1=0\nWHILE R1<1\nX=R1 Y2\nR1=R1+1\nENDWHILE\n";
  std::string text;
  const std::size_t count = (std::size_t{9} << 20) / loop.size();
  text.reserve((count + 1) * loop.size() + middle.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i == count / 2) text += middle;
    text += loop;
  }
  return text;
}

TEST(RunPlan, ALargeProgramRunsInPartsOnlyWhenEveryPartParsesAndNothingJumps) {
  struct Case {
    const char* name;
    std::string middle;
    runtime::PathOptions options;
    std::size_t threads;
    bool in_parts;
  };
  const std::vector<Case> cases = {
      {"loops", "", runtime::PathOptions{}, 2, true},
      {"one thread", "", runtime::PathOptions{}, 1, false},
      // its parts are run by the frame-stack executor
      {"the frame stack", "", options_of(true, true, kNever), 2, true},
      {"no line driver", "", options_of(false, false, kNever), 2, false},
      // a jump could reach from one part into another
      {"the letters GOTO", "X1 ;goto\n", runtime::PathOptions{}, 2, false},
      // the whole parse reports it
      {"a part that does not parse", "Y=(\n", runtime::PathOptions{}, 2, false},
  };
  for (const Case& c : cases) {
    const std::string program = large_program(c.middle);
    const state::State st = state_of(program);
    auto plan = interpreter::make_run_plan(program, st, c.options, RunContext{c.threads});
    ASSERT_TRUE(plan.has_value()) << c.name;
    EXPECT_EQ(plan->path, c.options.frame_stack ? Path::FrameStack : Path::Tree) << c.name;
    ASSERT_EQ(plan->parts.has_value(), c.in_parts) << c.name;
    if (c.threads >= 2 && c.options.stage1) {
      EXPECT_GE(plan->parse_parts, 2u) << c.name;
      EXPECT_FALSE(plan->cuts.empty()) << c.name;
    }
    if (!plan->parts) continue;
    EXPECT_EQ(plan->parts->frame_stack, c.options.frame_stack) << c.name;
    EXPECT_GE(plan->parts->ranges.size(), 2u) << c.name;
    EXPECT_EQ(plan->parts->held.size(), plan->parts->ranges.size()) << c.name;
    EXPECT_TRUE(plan->parts->held.front().has_value()) << c.name;
  }
}

// A large program that may not stream is surveyed all the same where its run
// in memory would sort its lines again (one thread), not where the run keeps
// its quick lines' cells (alone with threads to spare): either way the same
// path, and the same structure error from the survey's keyword lines as from
// the text.
TEST(RunPlan, ALargeProgramInMemoryIsSurveyedWhereItsRunSortsItsLinesAgain) {
  struct Case {
    const char* name;
    std::string program;
    bool surveyed;  // on one thread
  };
  std::string plain;
  while (plain.size() < limits::kMemorySurveyMinBytes) plain += "N10 G1 X1 Y2\nR1=R1+1\n";
  const std::vector<Case> cases = {
      {"plain lines", plain, true},
      {"small", "X1\nY2\n", false},
      {"a structure far in", plain + "WHILE R1<2\nR1=R1+1\nENDWHILE\n", true},
      {"a structure near the start", "WHILE R1<2\nR1=R1+1\nENDWHILE\n" + plain, false},
      // an IF that jumps opens no structure
      {"a jump near the start", "IF R1==0 GOTOF END\n" + plain + "END: X1\n", true},
      {"a closing word without its opening", plain + "X1\nENDIF\n", true},
  };
  const runtime::PathOptions options = options_of(true, false, kNever);
  for (const Case& c : cases) {
    const state::State st = state_of(c.program);
    // (the first plan counts as a run in flight while the second is made)
    auto alone = interpreter::make_run_plan(c.program, st, options, RunContext{4});
    auto one = interpreter::make_run_plan(c.program, st, options, RunContext{1});
    ASSERT_EQ(one.has_value(), alone.has_value()) << c.name;
    if (!one) {
      EXPECT_EQ(one.error().message(), alone.error().message()) << c.name;
      continue;
    }
    EXPECT_EQ(one->path, alone->path) << c.name;
    EXPECT_EQ(one->lines.has_value(), alone->lines.has_value()) << c.name;
    const bool surveyed = one->lines && one->lines->survey.has_value();
    EXPECT_EQ(surveyed, c.surveyed && one->path == Path::Lines) << c.name;
    if (surveyed) {
      EXPECT_FALSE(one->lines->streams) << c.name;
      EXPECT_TRUE(one->lines->survey->holds_lines) << c.name;
    }
    if (alone->lines) {
      EXPECT_FALSE(alone->lines->survey.has_value()) << c.name;
    }
  }
}

// A plan that fails is the run's error, before any row: structures that do
// not match, and a line the streaming pre-check finds that does not parse,
// at its line as the run in memory gives it.
TEST(RunPlan, APlanThatFailsIsTheRunsErrorBeforeAnyRow) {
  struct Case {
    std::string program;
    std::size_t stream_min_bytes;
    bool plan_fails;  // else the run in memory fails as it parses its lines
  };
  const std::vector<Case> cases = {
      {"X1\nWHILE 1\nX2\n", kNever, true},
      {"X1\nENDIF\n", 0, true},
      {"X1\nY2\nZ=(\nX4\n", 0, true},
      {"X1\nY2\nZ=(\nX4\n", kNever, false},
  };
  std::optional<std::string> in_memory;
  for (const Case& c : cases) {
    state::State st = state_of(c.program);
    const runtime::PathOptions options = options_of(true, false, c.stream_min_bytes);
    auto rows = output::OutputRows::collecting();
    const errors::Status status = interpreter::interpret_file(c.program, st, rows, options);
    ASSERT_FALSE(status.has_value()) << c.program;
    auto finished = rows.finish();
    ASSERT_TRUE(finished.has_value());
    EXPECT_TRUE(finished->empty()) << c.program;
    EXPECT_NE(interpreter::make_run_plan(c.program, st, options, RunContext{}).has_value(),
              c.plan_fails)
        << c.program;
    if (c.program.find("Z=(") == std::string::npos) continue;
    ASSERT_TRUE(status.error().location().has_value());
    EXPECT_EQ(status.error().location()->line, 3u) << c.program;
    if (!in_memory) in_memory = status.error().message();
    else EXPECT_EQ(status.error().message(), *in_memory);
  }
}

}  // namespace
}  // namespace kelvane::test
