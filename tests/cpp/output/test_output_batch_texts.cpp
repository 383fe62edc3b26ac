// A batch is cut before the row whose texts would pass the bound of a
// column's texts (the end of Arrow's 32-bit offsets, made small here), and
// that row goes on in the next batch: the rows, their values and the
// variable events are those of the uncut run, whichever way rows are
// written and on whichever thread.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output/output.hpp"
#include "output/test_batch_rows.hpp"

using namespace kelvane::output;
using kelvane::errors::ParsingError;
using kelvane::test::expect_rows_of;
using kelvane::types::Value;

namespace {

constexpr std::size_t kBound = 100;

struct TestRow {
  std::size_t line;
  std::vector<std::pair<std::string, Value>> cells;
  std::vector<std::pair<std::string, double>> variables = {};
};

// The text of a line of the program the rows come from.
std::string line_text(std::size_t line) { return "N" + std::to_string(line) + " X1 ;text of the line"; }

// A batch run with line numbers and variable events, fed row by row: its
// cells as values, or staged (numbers and texts; the rest as values). Its
// errors read their line's text from line_text.
struct TextRun {
  Receiver<Table> tables_rx;
  Receiver<VariableEvents> events_rx;
  OutputRows out;
  std::optional<ParsingError> error;

  TextRun(std::size_t batch_size, std::size_t bound, bool writer_thread) {
    auto [ttx, trx] = make_unbounded_channel<Table>();
    auto [etx, erx] = make_unbounded_channel<VariableEvents>();
    tables_rx = std::move(trx);
    events_rx = std::move(erx);
    out = OutputRows::batch_stream_with_line_numbers(std::move(ttx), batch_size, false, true,
                                                     std::move(etx), true);
    std::get<BatchStreamSink>(out.sink.v).builder.text_bound = bound;
    out.batches_on_own_thread = writer_thread;
    out.set_line_text(&line_text);
  }
  // Nothing once the run has failed, as an engine stops.
  void write(const TestRow& row, bool staged) {
    if (error) return;
    if (Status st = out.open_row(row.line); !st) {
      error = st.error();
      return;
    }
    StagedRow* stage = staged ? out.stage_cells() : nullptr;
    for (const auto& [name, value] : row.cells) {
      const std::string_view column = intern_column(name);
      if (const auto* x = std::get_if<double>(&value); stage && x) stage->put_number(column, *x);
      else if (const auto* s = std::get_if<std::string>(&value); stage && s) stage->put_text(column, *s);
      else out.cells().insert(column, value);
    }
    for (const auto& [name, value] : row.variables) out.record_variable_change(name, value);
  }
  // The batches sent; the run is finished unless it failed.
  std::vector<Table> finish() {
    if (!error)
      if (auto r = out.finish(); !r) error = r.error();
    std::vector<Table> tables;
    while (auto t = tables_rx.try_recv()) tables.push_back(std::move(*t));
    return tables;
  }
};

std::string text_of(std::size_t size, char c) { return std::string(size, c); }

std::vector<std::size_t> sizes_of(const std::vector<Table>& tables) {
  std::vector<std::size_t> sizes;
  for (const Table& t : tables) sizes.push_back(t.num_rows());
  return sizes;
}

struct Case {
  const char* name;
  std::size_t batch_size;
  std::vector<TestRow> rows;
  std::vector<std::size_t> sizes;  // of the batches
};

std::vector<Case> cases() {
  std::vector<Case> out;
  // ten rows of 30-byte comments, the first with a carried G word
  std::vector<TestRow> comments;
  for (std::size_t i = 1; i <= 10; ++i) {
    TestRow r{i, {{"X", static_cast<double>(i)}, {"comment", text_of(30, static_cast<char>('a' + i))}}};
    if (i == 1) r.cells.emplace_back("gg01_motion", std::string("G1"));
    if (i % 4 == 0) r.variables = {{"R1", static_cast<double>(i)}};
    comments.push_back(std::move(r));
  }
  out.push_back({"own texts", 10, comments, {3, 3, 3, 1}});
  out.push_back({"batches full first", 2, comments, {2, 2, 2, 2, 2}});

  // a column first written by the row the batch is cut before starts in
  // the next batch
  std::vector<TestRow> later = {comments[0], comments[1], comments[2], comments[3]};
  later[3].cells.emplace_back("Y", 1.0);
  later[3].cells.emplace_back("T", std::string("t4"));
  out.push_back({"a new column after the cut", 10, later, {3, 1}});

  // a forward-filled text, carried into the rows that do not write it
  // (30, then 10, then 40 bytes a row)
  std::vector<TestRow> carried;
  for (std::size_t i = 1; i <= 12; ++i) {
    TestRow r{i, {{"X", static_cast<double>(i)}}};
    if (i == 1) r.cells.emplace_back("gg01_motion", text_of(30, 'g'));
    if (i == 5) r.cells.emplace_back("gg01_motion", text_of(10, 'h'));
    if (i == 9) r.cells.emplace_back("gg01_motion", text_of(40, 'k'));
    carried.push_back(std::move(r));
  }
  out.push_back({"carried texts", 100, carried, {3, 5, 2, 2}});

  // M lists: their bytes, and their items
  std::vector<TestRow> lists;
  std::vector<TestRow> items;
  for (std::size_t i = 1; i <= 10; ++i) {
    lists.push_back({i, {{"M", std::vector<std::string>{text_of(15, 'm'), text_of(15, 'n')}}}});
    if (i <= 5) items.push_back({i, {{"M", std::vector<std::string>(40, "")}, {"X", 1.0}}});
  }
  out.push_back({"list bytes", 10, lists, {3, 3, 3, 1}});
  out.push_back({"list items", 10, items, {2, 2, 1}});
  return out;
}

// the batches of the same rows, uncut
std::vector<Table> reference(const std::vector<TestRow>& rows, std::optional<VariableEvents>& events) {
  TextRun run(1000, kBound * 1000, false);
  for (const TestRow& r : rows) run.write(r, false);
  std::vector<Table> tables = run.finish();
  events = run.events_rx.try_recv();
  return tables;
}

class BatchTexts : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(OnEitherThread, BatchTexts, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "writer_thread" : "executor"; });

TEST_P(BatchTexts, ABatchIsCutBeforeTheRowWhoseTextsWouldPassTheBound) {
  for (const Case& c : cases()) {
    std::optional<VariableEvents> want_events;
    const std::vector<Table> want = reference(c.rows, want_events);
    ASSERT_EQ(want.size(), 1u);
    for (const bool staged : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (staged ? ", staged" : ", values"));
      TextRun run(c.batch_size, kBound, GetParam());
      for (const TestRow& r : c.rows) run.write(r, staged);
      const std::vector<Table> got = run.finish();
      ASSERT_FALSE(run.error) << run.error->message();
      EXPECT_EQ(sizes_of(got), c.sizes);
      expect_rows_of(got, want, kBound);
      const auto events = run.events_rx.try_recv();
      ASSERT_TRUE(events && want_events);
      EXPECT_EQ(events->row_idx, want_events->row_idx);
      EXPECT_EQ(events->value, want_events->value);
    }
  }
}

// A row whose texts alone pass the bound fails the run at its line, after
// the batch of the rows before it.
TEST_P(BatchTexts, ARowLongerThanTheBoundAloneFailsAtItsLine) {
  struct TooLong {
    const char* name;
    std::size_t line;  // of the row too long; the rows before it are sent
    std::pair<std::string, Value> cell;
    const char* in_message;
  };
  const std::vector<TooLong> kCases = {
      {"comment", 3, {"comment", text_of(101, 'c')}, "column 'comment' take more than 100 bytes,"},
      {"first row", 1, {"non_returning_function_call", text_of(150, 'f')},
       "column 'non_returning_function_call'"},
      {"list items", 2, {"M", std::vector<std::string>(101, "")},
       "column 'M' take more than 100 bytes or items"},
  };
  for (const TooLong& c : kCases) {
    for (const bool staged : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (staged ? ", staged" : ", values"));
      // (staged texts are views: the rows outlive the run's writing)
      std::vector<TestRow> rows;
      for (std::size_t line = 1; line <= c.line + 1; ++line) {
        rows.push_back({line, {{"X", static_cast<double>(line)}, {"comment", std::string("short")}}});
        if (line == c.line) rows.back().cells.push_back(c.cell);
      }
      TextRun run(10, kBound, GetParam());
      for (const TestRow& r : rows) run.write(r, staged);
      const std::vector<Table> got = run.finish();
      ASSERT_TRUE(run.error);
      EXPECT_EQ(run.error->kind(), "parse_context");
      ASSERT_TRUE(run.error->location());
      EXPECT_EQ(run.error->location()->line, c.line);
      EXPECT_EQ(run.error->location()->line_text, line_text(c.line));
      EXPECT_EQ(run.error->location()->context, "batch column");
      EXPECT_NE(run.error->message().find(c.in_message), std::string::npos) << run.error->message();
      // the batch of the rows before it
      EXPECT_EQ(sizes_of(got), std::vector<std::size_t>(c.line == 1 ? 0 : 1, c.line - 1));
    }
  }
}

// Variable changes past the bound fail the run at the row that brings them,
// its line's text read where the error is made: on the writer's thread too.
// A row without cells is no row of the batch, but its changes count.
TEST_P(BatchTexts, VariableChangesPastTheBoundFailAtTheirRow) {
  for (const bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "staged" : "values");
    TextRun run(2, kBound, GetParam());
    std::get<BatchStreamSink>(run.out.sink.v).max_variable_events = 3;
    run.write({1, {{"X", 1.0}}, {{"R1", 1.0}}}, staged);
    run.write({2, {}, {{"R2", 2.0}, {"R3", 3.0}}}, staged);
    run.write({3, {{"X", 3.0}}, {{"R4", 4.0}}}, staged);
    run.write({4, {{"X", 4.0}}}, staged);
    run.finish();
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->kind(), "parse_context");
    ASSERT_TRUE(run.error->location());
    EXPECT_EQ(run.error->location()->line, 3u);
    EXPECT_EQ(run.error->location()->line_text, line_text(3));
    EXPECT_EQ(run.error->location()->context, "variable events");
    EXPECT_NE(run.error->message().find("more than 3 variable changes"), std::string::npos)
        << run.error->message();
  }
}

// On a writer thread, a batch that follows one cut short is sent as soon as
// its last row is handed over, as every full batch is: the executor counts
// its rows from the cut, once the writer has come to it.
TEST(BatchTexts, OnAWriterThreadTheBatchAfterACutIsSentOnceFull) {
  TextRun run(4, kBound, true);
  auto next_lines = [&]() -> IntColumn {
    std::optional<Table> t;
    if (run.tables_rx.recv_for(t, std::chrono::seconds(120)) != RecvStatus::Ok || !t) {
      ADD_FAILURE() << "no batch";
      return {};
    }
    return std::get<IntColumn>(column_cells(*t->find("line_no")));
  };
  for (std::size_t line = 1; line <= 4; ++line)
    run.write({line, {{"comment", text_of(30, 'c')}}}, false);
  ASSERT_TRUE(run.out.flush());
  EXPECT_EQ(next_lines(), (IntColumn{1, 2, 3}));
  for (std::size_t line = 5; line <= 7; ++line) run.write({line, {{"X", 1.0}}}, false);
  ASSERT_TRUE(run.out.flush());
  EXPECT_EQ(next_lines(), (IntColumn{4, 5, 6, 7}));
  run.finish();
  EXPECT_FALSE(run.error);
}

// Rows written in place are checked once written: those from the first
// whose texts the batch cannot hold are taken out again, the batch goes
// without them, and they are written again into the next batch.
TEST(BatchTexts, RowsWrittenInPlaceFromTheCutOnAreWrittenAgain) {
  // rows 1 to 9, their comments of 30 bytes but the last one's of 101;
  // row 4 writes a column of its own, and the forward-filled X is written
  // on both sides of the first cut
  auto row_of = [](std::size_t line) {
    TestRow r{line, {{"comment", text_of(line == 9 ? 101 : 30, static_cast<char>('a' + line))}}};
    if (line == 4) r.cells.emplace_back("Y", 4.0);
    if (line == 2 || line == 5) r.cells.emplace_back("X", static_cast<double>(line));
    return r;
  };
  TextRun run(10, kBound, false);
  ASSERT_TRUE(run.out.can_write_in_place());
  // the rows of lines `first` on, as many as the batch opens: those kept
  auto write_in_place = [&](std::size_t first, std::size_t count) -> std::optional<std::size_t> {
    auto open = run.out.open_rows_in_place(count);
    if (!open) return std::nullopt;
    BatchBuilder& b = open->columns;
    for (std::size_t i = 0; i < open->count; ++i) {
      const std::size_t entry = open->first + i;
      for (const auto& [name, value] : row_of(first + i).cells) {
        ColumnWriter& w = b.writers[b.writer_index(intern_column(name), entry)];
        if (const auto* text = std::get_if<std::string>(&value)) w.put_text(entry, *text);
        else w.put_number(entry, std::get<double>(value));
      }
      b.put_line_number_at(entry, first + i);
    }
    auto kept = run.out.keep_rows_in_place(*open, first);
    if (!kept) {
      run.error = kept.error();
      return std::nullopt;
    }
    return *kept;
  };
  EXPECT_EQ(write_in_place(1, 5), 3u);  // row 4 would pass: 1 to 3 are sent
  EXPECT_EQ(write_in_place(4, 2), 2u);
  EXPECT_EQ(write_in_place(6, 1), 1u);
  EXPECT_EQ(write_in_place(7, 3), 0u);  // 7 would pass: 4 to 6 are sent
  EXPECT_EQ(write_in_place(7, 3), 2u);  // 9 would pass: 7 and 8 are sent
  EXPECT_EQ(write_in_place(9, 1), std::nullopt);  // 9 alone passes
  ASSERT_TRUE(run.error);
  ASSERT_TRUE(run.error->location());
  EXPECT_EQ(run.error->location()->line, 9u);
  EXPECT_EQ(run.error->location()->line_text, line_text(9));

  std::vector<Table> got;
  while (auto t = run.tables_rx.try_recv()) got.push_back(std::move(*t));
  EXPECT_EQ(sizes_of(got), (std::vector<std::size_t>{3, 3, 2}));
  std::vector<TestRow> written;
  for (std::size_t line = 1; line <= 8; ++line) written.push_back(row_of(line));
  std::optional<VariableEvents> events;
  expect_rows_of(got, reference(written, events), kBound);
}

}  // namespace
