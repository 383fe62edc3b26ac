// Runs on the worker thread, as the Python iterators start them: rows or
// batches arrive, then the outcome; and a consumer that goes away, at any
// point, ends the worker. Also built under ThreadSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "output/test_batch_rows.hpp"
#include "worker/worker.hpp"

using namespace kelvane;
using namespace std::chrono_literals;

namespace {

worker::RunConfig config(std::string program, std::optional<std::string> initial_state = {}) {
  worker::RunConfig cfg;
  cfg.program = state::SourceText::owned(std::move(program));
  cfg.initial_state = std::move(initial_state);
  return cfg;
}

// The outcome of a run, waited for at most a while: nothing when the worker
// ended without one (its consumer went away) or when it did not end in time.
struct Ending {
  bool ended = false;
  std::optional<worker::Outcome> outcome;
};
Ending wait_for_ending(output::Receiver<worker::Outcome>& rx, worker::WorkerHandle& thread) {
  Ending e;
  std::optional<worker::Outcome> got;
  switch (rx.recv_for(got, 30s)) {
    case output::RecvStatus::Timeout:
      return e;  // the handle detaches the thread that is still running
    case output::RecvStatus::Ok:
      e.outcome = std::move(got);
      // the worker closes the outcome channel right after its one value
      if (std::optional<worker::Outcome> more; rx.recv_for(more, 30s) != output::RecvStatus::Closed)
        return e;
      break;
    case output::RecvStatus::Closed:
      break;
  }
  thread.join();
  e.ended = true;
  return e;
}

double symbol(const state::FinalState& fs, std::string_view name) {
  auto it = fs.symbol_table.find(name);
  return it == fs.symbol_table.end() ? -1.0 : it->second;
}

}  // namespace

TEST(RowRun, RowsArriveInOrderThenTheFinalState) {
  auto run = worker::start_row_run(config("G1 X1\nR1=5\nX=R1\n", "R2=7\n"), false);
  ASSERT_TRUE(run.has_value());
  std::vector<std::size_t> lines;
  while (auto row = run->rows.recv()) lines.push_back(row->line);
  EXPECT_EQ(lines, (std::vector<std::size_t>{1, 3}));  // R1=5 alone writes no row

  Ending e = wait_for_ending(run->outcome, run->worker);
  ASSERT_TRUE(e.ended);
  ASSERT_TRUE(e.outcome.has_value());
  const auto* fs = std::get_if<state::FinalState>(&*e.outcome);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(symbol(*fs, "R1"), 5.0);
  EXPECT_EQ(symbol(*fs, "R2"), 7.0);  // the initial-state program ran first
}

TEST(RowRun, AnErrorIsTheOutcomeAfterTheRowsBeforeIt) {
  auto run = worker::start_row_run(config("X1\nX=R9\nX3\n"), false);
  ASSERT_TRUE(run.has_value());
  std::size_t rows = 0;
  while (run->rows.recv()) ++rows;
  EXPECT_EQ(rows, 1u);
  Ending e = wait_for_ending(run->outcome, run->worker);
  ASSERT_TRUE(e.ended && e.outcome.has_value());
  const auto* err = std::get_if<worker::ErrInfo>(&*e.outcome);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->kind, "undefined_variable");
  ASSERT_TRUE(err->location.has_value());
  EXPECT_EQ(err->location->line, 2u);
}

TEST(BatchRun, TablesThenTheOutcomeThenTheVariableEvents) {
  worker::BatchConfig bc;
  bc.batch_size = 2;
  bc.include_variables = true;
  auto run = worker::start_batch_run(config("X1\nX2\nR1=3\nX=R1\nX4\n"), bc);
  ASSERT_TRUE(run.has_value());
  std::vector<std::size_t> sizes;
  while (auto table = run->tables.recv()) sizes.push_back(table->num_rows());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2}));  // R1=3 alone writes no row

  Ending e = wait_for_ending(run->outcome, run->worker);
  ASSERT_TRUE(e.ended && e.outcome.has_value());
  ASSERT_TRUE(std::holds_alternative<state::FinalState>(*e.outcome));
  auto events = run->events.recv();
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->names, (std::vector<std::string>{"R1"}));
  EXPECT_EQ(events->row_idx, (std::vector<std::uint32_t>{2}));  // seen at the next row
}

// A run records at most so many variable changes for its events: the row
// that goes past fails the run, naming its line and the line's text, on
// every path a program may take.
// The paths a program can take, each set by the run's options.
struct Path {
  const char* name;
  bool stage1;
  bool frame_stack;
  std::size_t stream_min_bytes;
};
constexpr Path kPaths[] = {{"line driver", true, false, limits::kDefaultStreamMinBytes},
                           {"streamed", true, false, 0},
                           {"grammar", false, false, limits::kDefaultStreamMinBytes},
                           {"frame stack", false, true, limits::kDefaultStreamMinBytes}};

// The run of `program` on `path`.
worker::RunConfig config_on(const Path& path, std::string program) {
  worker::RunConfig cfg = config(std::move(program));
  cfg.path.stage1 = path.stage1;
  cfg.path.frame_stack = path.frame_stack;
  cfg.path.stream_min_bytes = path.stream_min_bytes;
  return cfg;
}

TEST(BatchRun, VariableChangesPastTheBoundFailTheRunAtTheirLine) {
  struct Case {
    const char* program;
    std::size_t line;       // 0: the run ends well
    const char* line_text;
  };
  constexpr Case kCases[] = {
      {"R1=1\nR2=2\nX1\nR3=3\nX2\n", 4, "R3=3"},
      {"R1=1\nX1\nR2=2\nX2\n", 0, ""},  // exactly the bound
      {"DEF REAL A[1]\nX1\n", 0, ""},     // two elements
      {"X1\nDEF REAL A[2]\nX2\n", 2, "DEF REAL A[2]"},
      // the counter's start, then one change a pass, in the row of ENDFOR
      {"FOR R1=1 TO 5\nX=R1\nENDFOR\n", 3, "ENDFOR"},
  };
  for (const Path& path : kPaths) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(path.name) + ": " + c.program);
      worker::RunConfig cfg = config_on(path, c.program);
      worker::BatchConfig bc;
      bc.include_variables = true;
      bc.max_variable_events = 2;
      auto run = worker::start_batch_run(std::move(cfg), bc);
      ASSERT_TRUE(run.has_value());
      while (run->tables.recv()) {
      }
      Ending e = wait_for_ending(run->outcome, run->worker);
      ASSERT_TRUE(e.ended && e.outcome.has_value());
      if (c.line == 0) {
        EXPECT_TRUE(std::holds_alternative<state::FinalState>(*e.outcome));
        EXPECT_EQ(run->events.recv()->value.size(), 2u);
        continue;
      }
      const auto* err = std::get_if<worker::ErrInfo>(&*e.outcome);
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->kind, "parse_context");
      ASSERT_TRUE(err->location.has_value());
      EXPECT_EQ(err->location->line, c.line);
      EXPECT_EQ(err->location->line_text, std::optional<std::string>(c.line_text));
      EXPECT_NE(err->message.find("more than 2 variable changes"), std::string::npos) << err->message;
      EXPECT_FALSE(run->events.recv().has_value());  // no events after an error
    }
  }
}

// A batch is cut before the row whose texts would pass the bound of a
// column's texts (small here), and the row goes on in the next batch: on
// every path a program may take (the quick lane writes rows in place, one
// by one or a stretch at a time when streamed; a program parsed whole
// writes them on a writer thread when the pool has three threads), the
// rows are those of the same run uncut. A row whose texts alone pass the
// bound fails the run at its line.
TEST(BatchRun, BatchesAreCutBeforeTheirTextsPassTheBound) {
  constexpr std::size_t kBound = 100;
  auto lines = [](std::size_t count, auto&& line) {
    std::string program;
    for (std::size_t i = 1; i <= count; ++i) program += line(i) + "\n";
    return program;
  };
  const std::string comment(28, 'c');
  // the axes take their first positions in a line the quick lane leaves:
  // the quick lines after it then run a stretch at a time when streamed
  const std::string start = "X=0+0 Y=0+0\n";
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::size_t> sizes;  // of the batches; empty: not checked
    std::size_t failing_line = 0;    // 0: the run ends well
  };
  const std::vector<Case> cases = {
      {"comments", start + "G1 X0 ;" + comment + "\n" + lines(11, [&](std::size_t i) {
         return "X" + std::to_string(i) + (i % 5 == 0 ? " Y" + std::to_string(i) : "") + " ;" + comment;
       }), {4, 3, 3, 3}},
      // "G1" carried into every row: 2 bytes a row
      {"carried G word",
       start + "G1 X0\n" + lines(120, [](std::size_t i) { return "X" + std::to_string(i); }),
       {51, 50, 21}},
      // 12 bytes and 5 items a row
      {"M words",
       start + lines(20, [](std::size_t i) { return "X" + std::to_string(i) + " M3 M8 M9 M10 M11"; }),
       {9, 8, 4}},
      {"loop", "FOR R1=1 TO 7\nX=R1 ;" + comment + "\nENDFOR\n", {}},
      {"too long", start + "X1 ;short\nX2 ;" + std::string(120, 'd') + "\nX3\n", {2}, 3},
  };
  for (const Path& path : kPaths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ": " + c.name);
      auto run_with = [&](std::size_t bound, std::vector<output::Table>& tables) {
        worker::RunConfig cfg = config_on(path, c.program);
        worker::BatchConfig bc;
        bc.max_column_text = bound;
        bc.include_line_numbers = true;
        auto run = worker::start_batch_run(std::move(cfg), bc);
        EXPECT_TRUE(run.has_value());
        while (auto t = run->tables.recv()) tables.push_back(std::move(*t));
        Ending e = wait_for_ending(run->outcome, run->worker);
        EXPECT_TRUE(e.ended && e.outcome.has_value());
        return e.outcome;
      };
      std::vector<output::Table> got;
      const auto outcome = run_with(kBound, got);
      ASSERT_TRUE(outcome.has_value());
      if (!c.sizes.empty()) {
        std::vector<std::size_t> sizes;
        for (const output::Table& t : got) sizes.push_back(t.num_rows());
        EXPECT_EQ(sizes, c.sizes);
      }
      if (c.failing_line != 0) {
        const auto* err = std::get_if<worker::ErrInfo>(&*outcome);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->kind, "parse_context");
        ASSERT_TRUE(err->location.has_value());
        EXPECT_EQ(err->location->line, c.failing_line);
        EXPECT_EQ(err->location->line_text, std::optional<std::string>("X2 ;" + std::string(120, 'd')));
        EXPECT_NE(err->message.find("column 'comment' take more than 100 bytes"), std::string::npos)
            << err->message;
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<state::FinalState>(*outcome));
      std::vector<output::Table> uncut;
      run_with(limits::kMaxArrowOffset, uncut);
      ASSERT_EQ(uncut.size(), 1u);
      test::expect_rows_of(got, uncut, kBound);
    }
  }
}

// Programs that run until their consumer goes away: a FOR is not bounded by
// the iteration limit. Some send rows all the time, one never sends any.
struct Endless {
  const char* name;
  const char* program;
  bool in_initial_state;  // run as the initial-state program, whose rows nobody sees
  bool sends_rows;
};
constexpr Endless kEndless[] = {
    {"rows_every_pass", "FOR R1=1 TO 1000000000000000\nX=R1\nENDFOR\n", false, true},
    {"no_rows", "FOR R1=1 TO 1000000000000000\nR2=R1\nENDFOR\n", false, false},
    {"initial_state", "FOR R1=1 TO 1000000000000000\nX=R1\nENDFOR\n", true, false},
};

void PrintTo(const Endless& e, std::ostream* os) { *os << e.name; }

class EndlessRun : public ::testing::TestWithParam<Endless> {
 protected:
  worker::RunConfig endless_config() const {
    const Endless& p = GetParam();
    return p.in_initial_state ? config("X1\n", p.program) : config(p.program);
  }
};

TEST_P(EndlessRun, DroppingTheRowsEndsTheWorker) {
  auto run = worker::start_row_run(endless_config(), false);
  ASSERT_TRUE(run.has_value());
  if (GetParam().sends_rows) {
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(run->rows.recv().has_value());
  } else {
    std::this_thread::sleep_for(20ms);  // well into the loop
  }
  run->rows.close();
  Ending e = wait_for_ending(run->outcome, run->worker);
  EXPECT_TRUE(e.ended);
  EXPECT_FALSE(e.outcome.has_value());  // a consumer that left gets no outcome
}

TEST_P(EndlessRun, DroppingTheTablesEndsTheWorker) {
  worker::BatchConfig bc;
  bc.batch_size = 100;
  auto run = worker::start_batch_run(endless_config(), bc);
  ASSERT_TRUE(run.has_value());
  if (GetParam().sends_rows) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(run->tables.recv().has_value());
  } else {
    std::this_thread::sleep_for(20ms);
  }
  run->tables.close();
  Ending e = wait_for_ending(run->outcome, run->worker);
  EXPECT_TRUE(e.ended);
  EXPECT_FALSE(e.outcome.has_value());
}

TEST_P(EndlessRun, DroppingEverythingAtOnceEndsTheWorker) {
  auto run = worker::start_row_run(endless_config(), false);
  ASSERT_TRUE(run.has_value());
  worker::WorkerHandle thread = std::move(run->worker);
  auto outcome = std::move(run->outcome);
  run->rows.close();
  outcome.close();
  // with no outcome channel to watch, the join itself must come back
  std::promise<void> joined;
  std::future<void> done = joined.get_future();
  std::thread([t = std::move(thread), joined = std::move(joined)]() mutable {
    t.join();
    joined.set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Worker, EndlessRun, ::testing::ValuesIn(kEndless),
                         [](const auto& info) { return std::string(info.param.name); });
