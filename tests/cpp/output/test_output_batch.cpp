#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "output/output.hpp"

using namespace kelvane::output;
using kelvane::types::Value;

namespace {

using Cells = std::vector<std::pair<std::string_view, Value>>;

// Whether the runs of a test write their batches on a thread of their own.
bool g_writer_thread = false;

// A batch-mode run fed block by block; tables are collected at the end.
struct BatchRun {
  Receiver<Table> tables_rx;
  Receiver<VariableEvents> events_rx;
  OutputRows out;

  explicit BatchRun(std::size_t batch_size, bool disable_ff = false, bool vars = false,
                    bool line_numbers = false) {
    // unbounded here so that the test thread never blocks on its own tables
    auto [ttx, trx] = make_unbounded_channel<Table>();
    auto [etx, erx] = make_unbounded_channel<VariableEvents>();
    tables_rx = std::move(trx);
    events_rx = std::move(erx);
    out = OutputRows::batch_stream_with_line_numbers(std::move(ttx), batch_size, disable_ff, vars,
                                                     std::move(etx), line_numbers);
    out.batches_on_own_thread = g_writer_thread;
  }
  void block(std::size_t line, const Cells& cells, const std::vector<std::pair<std::string, double>>& vars = {}) {
    ASSERT_TRUE(out.open_row(line));
    for (const auto& [n, v] : cells) out.cells().insert(intern_column(n), v);
    for (const auto& [n, v] : vars) out.record_variable_change(n, v);
  }
  std::vector<Table> finish() {
    auto r = out.finish();
    EXPECT_TRUE(r.has_value());
    std::vector<Table> tables;
    while (auto t = tables_rx.recv()) tables.push_back(std::move(*t));
    return tables;
  }
};

std::vector<std::string> column_names(const Table& t) {
  std::vector<std::string> out;
  for (const ColumnData& c : t.columns) out.push_back(c.name);
  return out;
}

// The entries of a column, read back from its buffers.
template <typename C>
C col(const Table& t, std::string_view name) {
  const ColumnData* c = t.find(name);
  EXPECT_NE(c, nullptr) << name;
  if (c == nullptr) return C{};
  Column cells = column_cells(*c);
  if (!std::holds_alternative<C>(cells)) {
    ADD_FAILURE() << "column " << name << " of another kind";
    return C{};
  }
  EXPECT_EQ(column_len(cells), t.num_rows()) << name;
  return std::get<C>(std::move(cells));
}

// Every batch, column and variable event is the same whether the rows are
// written on the executor's thread or on a writer thread of their own.
class BatchWriting : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { g_writer_thread = GetParam(); }
  void TearDown() override { g_writer_thread = false; }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(OnEitherThread, BatchWriting, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "writer_thread" : "executor"; });

TEST_P(BatchWriting, CanonicalColumnOrder) {
  BatchRun run(10);
  run.block(1, {{"comment", std::string("; c")}, {"M", std::vector<std::string>{"M3"}},
                {"B2", 1.0}, {"I", 1.0}, {"Q", 1.0}, {"A7", 1.0}, {"RA6", 1.0}, {"X", 1.0},
                {"gg02_wait", std::string("G5")}, {"gg64_grinding_frames", std::string("GFRAME[1]")},
                {"gg01_motion", std::string("G1")}, {"N", std::string("10")}, {"T", std::string("t")},
                {"dwell", 1.0}, {"flattened", 1.0}, {"non_returning_function_call", std::string("f()")},
                {"gg62_repos_non_modal", std::string("RMBBL")}, {"gg06_plane_select", std::string("G17")},
                {"TURN", 1.0}, {"F", 1.0}, {"RA1", 1.0}});
  auto tables = run.finish();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(column_names(tables[0]),
            (std::vector<std::string>{"N", "gg01_motion", "gg06_plane_select", "gg64_grinding_frames",
                                      "gg02_wait", "gg62_repos_non_modal", "X", "F", "RA1", "RA6",
                                      "A7", "B2", "Q", "I", "TURN", "dwell", "flattened", "T", "M",
                                      "non_returning_function_call", "comment"}));
}

TEST_P(BatchWriting, CellConversionsByColumnKind) {
  const double nan = std::nan("");
  BatchRun run(10, /*disable_ff=*/true);
  run.block(1, {{"N", std::string("0010")}, {"gg01_motion", std::string("G1")}, {"X", std::string("1.5e1")},
                {"S", std::string("fast")}, {"T", 2.5}, {"M", std::vector<std::string>{"M3", "M8"}}});
  run.block(2, {{"N", 7.9}, {"X", 3.0}, {"S", std::string("+inf")}, {"T", 1.0},
                {"M", std::string("M5")}, {"comment", nan}});
  run.block(3, {{"N", std::string("1e3")}, {"X", std::vector<std::string>{"1"}}, {"S", std::string(".5")},
                {"comment", std::numeric_limits<double>::infinity()}});
  run.block(4, {{"N", std::string("99999999999999999999")}, {"S", std::string("1 ")}, {"T", -0.0}});
  run.block(5, {{"N", nan}, {"S", std::string("nan(1)")}, {"T", 0.1 + 0.2}});
  run.block(6, {{"N", -1e300}, {"S", std::string("+-1")}, {"X", std::string("INFINITY")}});
  auto tables = run.finish();
  ASSERT_EQ(tables.size(), 1u);
  const Table& t = tables[0];
  EXPECT_EQ(col<IntColumn>(t, "N"),
            (IntColumn{10, 7, 1000, std::numeric_limits<std::int64_t>::max(), 0,
                       std::numeric_limits<std::int64_t>::min()}));
  EXPECT_EQ(col<StrColumn>(t, "gg01_motion"), (StrColumn{"G1", {}, {}, {}, {}, {}}));
  const FloatColumn x = col<FloatColumn>(t, "X");
  EXPECT_EQ(x[0], 15.0);
  EXPECT_EQ(x[1], 3.0);
  EXPECT_FALSE(x[2].has_value());  // a list in a float column
  EXPECT_TRUE(std::isinf(*x[5]));
  const FloatColumn s = col<FloatColumn>(t, "S");
  EXPECT_FALSE(s[0].has_value());
  EXPECT_TRUE(std::isinf(*s[1]) && *s[1] > 0);
  EXPECT_EQ(s[2], 0.5);
  EXPECT_FALSE(s[3].has_value());
  EXPECT_FALSE(s[4].has_value());
  EXPECT_FALSE(s[5].has_value());
  EXPECT_EQ(col<StrColumn>(t, "T"), (StrColumn{"2.5", "1", {}, "-0", "0.30000000000000004", {}}));
  EXPECT_EQ(col<StrColumn>(t, "comment"), (StrColumn{{}, "NaN", "inf", {}, {}, {}}));
  EXPECT_EQ(col<ListColumn>(t, "M"),
            (ListColumn{std::vector<std::string>{"M3", "M8"}, std::vector<std::string>{"M5"}, {}, {}, {}, {}}));
}

// Staged cells give the batches of the same cells written as values: block
// numbers of every length and texts that are none (read by "N" as the
// values do), a name written twice (by two copies of it: the later value in
// the first one's place), names that share their bit among a row's names,
// texts kept by the row or not, more cells than a row's first room.
TEST_P(BatchWriting, StagedCellsGiveTheBatchesOfCellsAsValues) {
  using Put = std::pair<std::string_view, Value>;
  const std::string_view x = intern_column("X");
  const std::vector<std::vector<Put>> rows = {
      {{"N", std::string("0010")}, {"gg01_motion", std::string("G1")}, {"X", 1.0}, {"Y", 2.0}},
      {{"N", std::string("7")}, {"RA1", 1.0}, {"RA2", 2.0}, {"Y", 3.0}, {"XAAAAA", 4.0},
       {"comment", std::string("; c")}},
      {{"N", std::string("12345678")}, {"X", 1.0}, {"Y", 6.0}, {x, 5.0}, {"N", std::string("9")}},
      {{"N", std::string("123456789")}, {"T", std::string("t")}},
      {{"N", std::string("999999999999999999")}},
      {{"N", std::string("1234567890123456789")}},
      {{"N", std::string("00000000")}},
      {{"N", std::string("")}},
      {{"N", std::string("12a")}},
      {{"N", std::string("-5")}},
      {{"N", std::string("1.5e3")}},
      {{"N", std::string("9/")}},
      {{"N", std::string(":1")}},
      {{"N", std::string("0")}},
      {{"N", std::string("42")}, {"A", 1.0}, {"B", 2.0}, {"C", 3.0}, {"D", 4.0}, {"E", 5.0},
       {"F", 6.0}, {"S", 7.0}, {"U", 8.0}, {"V", 9.0}, {"X", std::string("1.5e1")}},
      {{"N", 7.9}, {"X", 2.0}},
  };
  BatchRun values(4);
  BatchRun staged(4);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t line = i + 1;
    ASSERT_TRUE(values.out.open_row(line));
    for (const auto& [name, value] : rows[i]) values.out.cells().insert(intern_column(name), value);
    ASSERT_TRUE(staged.out.open_row(line));
    StagedRow* cells = staged.out.stage_cells();
    ASSERT_NE(cells, nullptr);
    for (const auto& [name, value] : rows[i]) {
      if (const auto* d = std::get_if<double>(&value)) cells->put_number(name, *d);
      else if (i % 2 == 0) cells->put_text(name, std::get<std::string>(value));
      else cells->put_text_copy(name, std::get<std::string>(value));
    }
  }
  const std::vector<Table> want = values.finish();
  const std::vector<Table> got = staged.finish();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t b = 0; b < want.size(); ++b) {
    ASSERT_EQ(column_names(got[b]), column_names(want[b])) << "batch " << b;
    for (std::size_t c = 0; c < want[b].columns.size(); ++c)
      EXPECT_EQ(column_text(got[b].columns[c]), column_text(want[b].columns[c])) << "batch " << b;
  }
  EXPECT_EQ(col<IntColumn>(want[0], "N"), (IntColumn{10, 7, 9, 123456789}));
}

TEST_P(BatchWriting, BatchesOfBatchSizeAndNoneWithoutRows) {
  BatchRun empty(2);
  EXPECT_TRUE(empty.finish().empty());

  BatchRun run(2);
  for (std::size_t i = 1; i <= 5; ++i) run.block(i, {{"X", static_cast<double>(i)}});
  auto tables = run.finish();
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[0].num_rows(), 2u);
  EXPECT_EQ(tables[1].num_rows(), 2u);
  EXPECT_EQ(tables[2].num_rows(), 1u);

  BatchRun ones(1);
  ones.block(1, {{"X", 1.0}});
  ones.block(2, {});  // writes nothing: no row
  ones.block(3, {{"Y", 1.0}});
  EXPECT_EQ(ones.finish().size(), 2u);
}

TEST_P(BatchWriting, ForwardFillAcrossBatches) {
  for (bool disable : {false, true}) {
    BatchRun run(2, disable);
    run.block(1, {{"N", std::string("5")}, {"gg01_motion", std::string("G1")}, {"X", 1.0},
                  {"M", std::vector<std::string>{"M3"}}, {"I", 4.0}});
    run.block(2, {{"X", 10.0}, {"gg02_wait", std::string("G9")}});
    run.block(3, {{"Y", 2.0}});
    run.block(4, {{"Y", 3.0}});
    run.block(5, {{"N", std::string("9")}});
    auto tables = run.finish();
    ASSERT_EQ(tables.size(), 3u);
    // every later table has the columns of the earlier ones, in the same place
    EXPECT_EQ(column_names(tables[0]),
              (std::vector<std::string>{"N", "gg01_motion", "gg02_wait", "X", "I", "M"}));
    EXPECT_EQ(column_names(tables[1]),
              (std::vector<std::string>{"N", "gg01_motion", "gg02_wait", "X", "Y", "I", "M"}));
    EXPECT_EQ(column_names(tables[2]), column_names(tables[1]));
    const Table& second = tables[1];
    if (!disable) {
      EXPECT_EQ(col<FloatColumn>(second, "X"), (FloatColumn{10.0, 10.0}));
      EXPECT_EQ(col<IntColumn>(second, "N"), (IntColumn{5, 5}));
      EXPECT_EQ(col<StrColumn>(second, "gg01_motion"), (StrColumn{"G1", "G1"}));
      EXPECT_EQ(col<IntColumn>(tables[2], "N"), (IntColumn{9}));
      EXPECT_EQ(col<FloatColumn>(tables[2], "Y"), (FloatColumn{3.0}));
      EXPECT_EQ(col<FloatColumn>(tables[0], "I"), (FloatColumn{4.0, {}}));
    } else {
      EXPECT_EQ(col<FloatColumn>(second, "X"), (FloatColumn{{}, {}}));
      EXPECT_EQ(col<IntColumn>(second, "N"), (IntColumn{{}, {}}));
      EXPECT_EQ(col<FloatColumn>(tables[2], "Y"), (FloatColumn{{}}));
    }
    // never filled: M, block addresses, non-modal groups
    EXPECT_EQ(col<ListColumn>(second, "M"), (ListColumn{{}, {}}));
    EXPECT_EQ(col<FloatColumn>(second, "I"), (FloatColumn{{}, {}}));
    EXPECT_EQ(col<StrColumn>(second, "gg02_wait"), (StrColumn{{}, {}}));
    EXPECT_EQ(col<StrColumn>(tables[0], "gg02_wait"), (StrColumn{{}, "G9"}));
  }
}

TEST_P(BatchWriting, LineNumbersComeFirstAndAreNeverKeptAsAColumn) {
  BatchRun run(2, false, false, /*line_numbers=*/true);
  run.block(3, {{"X", 1.0}});
  run.block(7, {{"Y", 1.0}});
  run.block(8, {{"Z", 1.0}});
  auto tables = run.finish();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(column_names(tables[0]), (std::vector<std::string>{"line_no", "X", "Y"}));
  EXPECT_EQ(col<IntColumn>(tables[0], "line_no"), (IntColumn{3, 7}));
  EXPECT_EQ(column_names(tables[1]), (std::vector<std::string>{"line_no", "X", "Y", "Z"}));
  EXPECT_EQ(col<IntColumn>(tables[1], "line_no"), (IntColumn{8}));
  const auto& columns = std::get<BatchStreamSink>(run.out.sink.v).builder.columns;
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "line_no"), 0);
}

TEST_P(BatchWriting, VariableEventsPointAtTheRowWithCellsTheyBelongTo) {
  BatchRun run(2, false, /*vars=*/true);
  run.block(1, {{"X", 1.0}}, {{"R1", 1.0}});    // row 0
  run.block(2, {}, {{"R2", 2.0}, {"R1", 3.0}}); // no cells: the next row (1)
  run.block(3, {{"X", 2.0}});                    // row 1, ends the first batch
  run.block(4, {}, {{"R3", 4.0}});               // next row is in the second batch
  run.block(5, {{"X", 3.0}});                    // row 2
  auto tables = run.finish();
  ASSERT_EQ(tables.size(), 2u);
  auto events = run.events_rx.recv();
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->names, (std::vector<std::string>{"R1", "R2", "R3"}));
  EXPECT_EQ(events->row_idx, (std::vector<std::uint32_t>{0, 1, 1, 2}));
  EXPECT_EQ(events->name_id, (std::vector<std::uint32_t>{0, 1, 0, 2}));
  EXPECT_EQ(events->value, (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
  EXPECT_FALSE(run.events_rx.recv().has_value());  // sent once

  Table t = events->to_table();
  EXPECT_EQ(column_names(t), (std::vector<std::string>{"row_idx", "name_id", "value"}));
  EXPECT_EQ(col<IntColumn>(t, "row_idx"), (IntColumn{0, 1, 1, 2}));
  EXPECT_EQ(col<IntColumn>(t, "name_id"), (IntColumn{0, 1, 0, 2}));
  EXPECT_EQ(col<FloatColumn>(t, "value"), (FloatColumn{1.0, 2.0, 3.0, 4.0}));

  // without include_variables nothing is recorded or sent
  BatchRun quiet(2);
  quiet.block(1, {{"X", 1.0}}, {{"R1", 1.0}});
  quiet.finish();
  EXPECT_FALSE(quiet.events_rx.recv().has_value());
}

TEST(BatchBuilder, RowsAreWrittenAsTheyComeAndTheCurrentRowKeepsItsRoom) {
  BatchRun run(4);
  const BatchStreamSink& sink = std::get<BatchStreamSink>(run.out.sink.v);
  for (std::size_t i = 1; i <= 3; ++i) run.block(i, {{"X", 1.0}, {"Y", 2.0}});
  ASSERT_TRUE(run.out.flush());
  EXPECT_EQ(sink.builder.rows, 3u);  // written into the columns, no row kept
  EXPECT_GE(run.out.open_row_view().cells.capacity(), 8u);
  EXPECT_FALSE(run.out.open_row_view().has_content());
  for (std::size_t i = 4; i <= 12; ++i) run.block(i, {{"X", static_cast<double>(i)}});
  auto tables = run.finish();
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(col<FloatColumn>(tables[2], "X"), (FloatColumn{9.0, 10.0, 11.0, 12.0}));
  EXPECT_EQ(col<FloatColumn>(tables[2], "Y"), (FloatColumn{2.0, 2.0, 2.0, 2.0}));
}

// A batch released without being exported gives its buffers back to the
// run's pool, as an exported one does once its exports are released; a
// batch of a builder that is gone frees them.
TEST(BatchBuilder, AReleasedBatchGivesItsBuffersToALaterBatch) {
  auto builder = std::make_unique<BatchBuilder>();
  auto batch_of = [&](double x) {
    for (int i = 0; i < 100; ++i) {
      Row row;
      row.cells.insert(intern_column("X"), Value(x));
      builder->add_row(row);
    }
    return builder->take_table();
  };
  std::optional<Table> first = batch_of(1.0);
  const double* first_values = first->find("X")->f64.data();
  first.reset();
  // the second batch's buffers were made when the first was taken; the
  // third's when the second was, from the first's
  Table second = batch_of(2.0);
  Table third = batch_of(3.0);
  EXPECT_EQ(third.find("X")->f64.data(), first_values);
  EXPECT_EQ(col<FloatColumn>(third, "X"), FloatColumn(100, 3.0));
  EXPECT_EQ(col<FloatColumn>(second, "X"), FloatColumn(100, 2.0));

  std::weak_ptr<BufferPool> pool = builder->pool;
  builder.reset();
  EXPECT_TRUE(pool.expired());
}

TEST(BatchBuilder, ATableSendToADroppedReceiverStopsTheRun) {
  auto [ttx, trx] = make_channel<Table>(kelvane::limits::kTableChannelCapacity);
  auto [etx, erx] = make_unbounded_channel<VariableEvents>();
  OutputRows out = OutputRows::batch_stream_with_line_numbers(std::move(ttx), 1, false, true,
                                                              std::move(etx), false);
  trx.close();
  out.cells().insert("X", 1.0);
  EXPECT_THROW((void)out.flush(), kelvane::runtime::RunCancelled);
  // and so does every later write
  EXPECT_THROW((void)out.finish(), kelvane::runtime::RunCancelled);
}

// On a writer thread: many batches through a bounded channel keep their
// rows in order, and a consumer gone mid-run stops the run, at a later row
// or at the end.
TEST(BatchWriterThread, ManyChunksInOrderAndAGoneConsumerStopsTheRun) {
  auto [ttx, trx] = make_channel<Table>(kelvane::limits::kTableChannelCapacity);
  auto [etx, erx] = make_unbounded_channel<VariableEvents>();
  OutputRows out = OutputRows::batch_stream_with_line_numbers(std::move(ttx), 700, false, false,
                                                              std::move(etx), true);
  out.batches_on_own_thread = true;
  std::thread consumer([rx = std::move(trx)]() mutable {
    std::int64_t next = 1;
    while (auto t = rx.recv()) {
      for (const auto& v : col<IntColumn>(*t, "line_no")) EXPECT_EQ(*v, next++);
    }
    EXPECT_EQ(next, 10001);
  });
  for (std::size_t line = 1; line <= 10000; ++line) {
    ASSERT_TRUE(out.open_row(line));
    out.cells().insert("X", static_cast<double>(line));
  }
  ASSERT_TRUE(out.finish());
  consumer.join();

  auto [ttx2, trx2] = make_channel<Table>(kelvane::limits::kTableChannelCapacity);
  auto [etx2, erx2] = make_unbounded_channel<VariableEvents>();
  OutputRows gone = OutputRows::batch_stream_with_line_numbers(std::move(ttx2), 1, false, false,
                                                               std::move(etx2), false);
  gone.batches_on_own_thread = true;
  trx2.close();
  EXPECT_THROW(
      {
        for (std::size_t line = 1; line <= 100000; ++line) {
          ASSERT_TRUE(gone.flush());
          gone.cells().insert("X", 1.0);
        }
        (void)gone.finish();
      },
      kelvane::runtime::RunCancelled);
}

// On a writer thread, a batch is sent as soon as its last row is handed
// over, long before a chunk of the writer's fills: a row without cells is no
// row of the batch, a staged row is. (Without it, the first batch of a
// program that then computes for long would never arrive.)
TEST(BatchWriterThread, AFullBatchIsSentOnceItsLastRowIsHandedOver) {
  auto [ttx, trx] = make_unbounded_channel<Table>();
  auto [etx, erx] = make_unbounded_channel<VariableEvents>();
  OutputRows out = OutputRows::batch_stream_with_line_numbers(std::move(ttx), 2, false, true,
                                                              std::move(etx), true);
  out.batches_on_own_thread = true;
  // the next batch, within a generous wait
  auto next_lines = [&rx = trx]() -> IntColumn {
    std::optional<Table> t;
    if (rx.recv_for(t, std::chrono::seconds(120)) != RecvStatus::Ok || !t) {
      ADD_FAILURE() << "no batch";
      return {};
    }
    return col<IntColumn>(*t, "line_no");
  };
  struct Block {
    std::size_t line;
    enum { kCells, kVariableOnly, kStaged } kind;
  };
  const std::vector<std::pair<std::vector<Block>, IntColumn>> batches = {
      {{{1, Block::kCells}, {2, Block::kVariableOnly}, {3, Block::kStaged}}, {1, 3}},
      {{{4, Block::kStaged}, {5, Block::kVariableOnly}, {6, Block::kCells}}, {4, 6}},
  };
  for (const auto& [blocks, lines] : batches) {
    for (const Block& b : blocks) {
      ASSERT_TRUE(out.open_row(b.line));
      const double x = static_cast<double>(b.line);
      if (b.kind == Block::kCells) out.cells().insert("X", x);
      if (b.kind == Block::kVariableOnly) out.record_variable_change("R1", x);
      if (b.kind == Block::kStaged) {
        StagedRow* staged = out.stage_cells();
        ASSERT_NE(staged, nullptr);
        staged->put_number("X", x);
      }
      ASSERT_TRUE(out.flush());
    }
    EXPECT_EQ(next_lines(), lines);
  }
  // a row that fills no batch waits for the end of the run
  ASSERT_TRUE(out.open_row(7));
  out.cells().insert("X", 7.0);
  ASSERT_TRUE(out.flush());
  EXPECT_FALSE(trx.try_recv().has_value());
  ASSERT_TRUE(out.finish());
  EXPECT_EQ(next_lines(), (IntColumn{7}));
}

// However a block's row is written (cells as values, staged cells, rows in
// place in the batch's columns), the batches and the variable events are
// those of writing every block's cells as values; rows written in place are
// counted, and a batch they fill is sent, only when the next row opens.
TEST(RowForms, EveryWayOfWritingRowsGivesTheBatchesOfCells) {
  enum class Form { kCells, kStaged, kInPlace, kVariableOnly };
  struct Step {
    Form form;
    std::size_t wanted = 1;  // rows asked for in place
    std::size_t count = 1;   // rows the batch has room for
  };
  struct Case {
    std::size_t batch_size;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {4, {{Form::kCells}, {Form::kInPlace, 5, 3}, {Form::kVariableOnly}, {Form::kInPlace, 2, 2},
           {Form::kStaged}, {Form::kInPlace, 9, 1}, {Form::kCells}}},
      {3, {{Form::kInPlace, 1, 1}, {Form::kInPlace, 1, 1}, {Form::kVariableOnly},
           {Form::kInPlace, 1, 1}, {Form::kInPlace, 7, 3}, {Form::kStaged}}},
      {1, {{Form::kInPlace, 4, 1}, {Form::kVariableOnly}, {Form::kInPlace, 4, 1}, {Form::kCells}}},
  };
  const std::string_view x_column = intern_column("X");
  for (const Case& c : cases) {
    BatchRun ref(c.batch_size, false, true, true);
    BatchRun run(c.batch_size, false, true, true);
    ref.out.batches_on_own_thread = run.out.batches_on_own_thread = false;
    ASSERT_TRUE(run.out.can_write_in_place());
    std::vector<Table> got;
    auto take_sent = [&] {
      const std::size_t before = got.size();
      while (auto t = run.tables_rx.try_recv()) got.push_back(std::move(*t));
      return got.size() - before;
    };
    std::size_t line = 0;
    for (const Step& step : c.steps) {
      if (step.form == Form::kInPlace) {
        auto open = run.out.open_rows_in_place(step.wanted);
        ASSERT_TRUE(open);
        ASSERT_EQ(open->count, step.count)
            << "batch size " << c.batch_size << ", line " << line + 1;
        take_sent();
        BatchBuilder& columns = open->columns;
        for (std::size_t i = 0; i < open->count; ++i) {
          ++line;
          columns.writers[columns.writer_index(x_column, open->first + i)].put_number(
              open->first + i, static_cast<double>(line));
          columns.put_line_number_at(open->first + i, line);
          ref.block(line, {{"X", static_cast<double>(line)}});
        }
        if (open->first + open->count == c.batch_size) {
          EXPECT_EQ(take_sent(), 0u) << "a full batch waits for the next row";
        }
        continue;
      }
      ++line;
      const double v = static_cast<double>(line);
      ASSERT_TRUE(run.out.open_row(line));
      if (step.form == Form::kVariableOnly) {
        run.out.record_variable_change("R1", v);
        ref.block(line, {}, {{"R1", v}});
      } else {
        StagedRow* staged = step.form == Form::kStaged ? run.out.stage_cells() : nullptr;
        ASSERT_EQ(staged != nullptr, step.form == Form::kStaged);
        if (staged) staged->put_number(x_column, v);
        else run.out.cells().insert(x_column, Value(v));
        ref.block(line, {{"X", v}});
      }
    }
    const std::vector<Table> want = ref.finish();
    for (Table& t : run.finish()) got.push_back(std::move(t));
    ASSERT_EQ(got.size(), want.size()) << "batch size " << c.batch_size;
    for (std::size_t b = 0; b < want.size(); ++b) {
      EXPECT_EQ(col<IntColumn>(got[b], "line_no"), col<IntColumn>(want[b], "line_no"));
      EXPECT_EQ(col<FloatColumn>(got[b], "X"), col<FloatColumn>(want[b], "X"));
    }
    const auto want_events = ref.events_rx.recv();
    const auto got_events = run.events_rx.recv();
    ASSERT_TRUE(want_events && got_events);
    EXPECT_EQ(got_events->row_idx, want_events->row_idx);
    EXPECT_EQ(got_events->value, want_events->value);
  }
}
