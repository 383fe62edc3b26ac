#pragma once
// The row collector of a run (OutputRows). The engines that run blocks
// write each block's row through it: they open the row, write it one of
// three ways, and the next open closes it. Closing a row hands it, through
// the path filter stage when there is one (RowFilter), to where the run's
// rows go (RowSink): a list, the row channel, the batches, or nowhere.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "output/batch_builder.hpp"
#include "output/channel.hpp"
#include "output/row.hpp"
#include "language/errors.hpp"
#include "runtime/cancel.hpp"

namespace kelvane::output {

using errors::ParsingError;
using errors::Result;
using errors::Status;

// output/batch_writer.hpp: only the collector's own code starts and feeds it,
// so its thread stays out of the headers of everything that writes rows.
class BatchWriterThread;

// Rows handed back by the consumer of a row channel, so that the thread that
// made them fills them again: a row freed on another thread than the one
// that allocated it costs both threads the allocator's lock.
class RowReturns {
 public:
  // The consumer's side: hands back the rows (their contents as they are),
  // leaving `rows` empty. Beyond a bound the surplus is freed here instead.
  void give_back(std::vector<Row>& rows);
  // Whether a row is light enough to be kept for another block; a heavier
  // one (a DEF of an array records a variable change per element) is freed
  // instead, by the consumer as soon as it has taken the row.
  static bool keeps(const Row& row) noexcept;
  // The maker's side: every row handed back so far, appended to `out`.
  void take_all(std::vector<Row>& out);

 private:
  std::mutex mutex_;
  std::vector<Row> rows_;
  std::atomic<bool> any_{false};
};

// Where finished rows go.
struct RowSink {
  struct Collect {
    std::vector<Row> rows;
  };
  struct Stream {
    Sender<Row> tx;
    std::shared_ptr<RowReturns> returns;  // may be null: rows are not handed back
    std::vector<Row> spare;               // handed back, to be filled again
  };
  // Rows are dropped as they are made (a run whose rows nobody reads).
  struct Discard {};
  std::variant<BatchStreamSink, Collect, Stream, Discard> v;
};

// The path filter stage between the collector and its sink (installed by the
// program entry when a flatten tolerance is given). `push` consumes one
// finished row and appends the rows that replace it (none, the row itself, or
// several); `has_pending` tells whether rows are held back for a run still
// open; `flush_pending` appends the rows of that run at the end.
struct RowFilter {
  std::function<void(Row&&, std::vector<Row>&)> push;
  std::function<bool()> has_pending;
  std::function<void(std::vector<Row>&)> flush_pending;
};

// The rows written in place by open_rows_in_place: entries `first` to
// `first + count - 1` of the batch's columns, each the row of one block.
struct InPlaceRows {
  BatchBuilder& columns;
  std::size_t first;
  std::size_t count;
};

struct OutputRows {
  OutputRows();
  OutputRows(OutputRows&&);
  OutputRows& operator=(OutputRows&&);
  ~OutputRows();

  RowSink sink;
  std::optional<RowFilter> flattener;
  bool track_variables = false;
  bool warned_g91 = false;
  // A batch sink writes its rows on a thread of its own (started with the
  // first row), when the machine has a core to spare for it.
  bool batches_on_own_thread = false;
  std::unique_ptr<BatchWriterThread> batch_writer;
  // Whether the consumer of the run's output has gone away; the streaming
  // and batch forms watch their own channel, a discarding one is handed the
  // probe of the channel its run feeds.
  runtime::CancelProbe cancel;

  // Sink Collect, no variable tracking.
  static OutputRows collecting();
  // Sink Discard, no variable tracking (the initial-state program): rows are
  // dropped once made; `cancel` stops the run when the main run's consumer
  // is gone.
  static OutputRows discarding(runtime::CancelProbe cancel);
  // Sink Stream over the row channel, variable changes tracked (rows mode);
  // rows the consumer hands back to `returns` are filled again.
  static OutputRows streaming(Sender<Row> rows_tx, std::shared_ptr<RowReturns> returns = nullptr);
  // Sink BatchStream (batch mode); variable changes tracked when include_variables.
  static OutputRows batch_stream_with_line_numbers(Sender<Table> tables_tx, std::size_t batch_size,
                                                   bool disable_forward_fill,
                                                   bool include_variables,
                                                   Sender<VariableEvents> events_tx,
                                                   bool include_line_numbers);

  // -------------------------------------------------------------------------
  // Writing rows. Every engine writes its blocks' rows the same way: it opens
  // the block's row, which closes the row before whatever way that one was
  // written; it writes the row one of three ways (cells as values, staged
  // cells, or rows in place in the batch's columns); the next open, or
  // finish, closes it. Only the collector knows how the open row is being
  // written, and so how to close it.
  //
  // What fails a write is an error of the run, at a row's line (a row whose
  // texts a batch cannot hold, variable changes past their bound), made with
  // that line's text (set_line_text). A consumer that is gone is no error:
  // the write that finds it so throws runtime::RunCancelled.

  // How the collector reads a line's text for its errors; given by the run
  // before its first row.
  void set_line_text(LineText text) {
    if (auto* batches = std::get_if<BatchStreamSink>(&sink.v)) batches->line_text = std::move(text);
  }

  // Closes the row before and opens the block's row at source line `line`,
  // its cells written as values (cells()).
  Status open_row(std::size_t line);
  // The open row's cells, as values.
  CellMap& cells() noexcept { return row_.cells; }
  // Records a user-variable assignment in the open row (when tracking).
  void record_variable_change(std::string_view name, double value);
  // Room for `count` more variable changes in the open row (a DEF of an
  // array records one per element).
  void reserve_variable_changes(std::size_t count) {
    row_.variables.reserve(row_.variables.size() + count);
  }
  // Whether the open row's cells may be staged rather than written as
  // values: a batch sink without a filter stage, and a row just opened with
  // nothing written.
  bool can_stage() const noexcept {
    return form_ == RowForm::Cells && !flattener && row_.cells.empty() && staged_.empty() &&
           std::holds_alternative<BatchStreamSink>(sink.v);
  }
  // The open row's cells staged, when they may be (can_stage); else null,
  // and they are written through cells(). The staged cells go straight into
  // the batch, or to the writer thread, when the row closes; their texts are
  // slices of the program or the row's own copies, and the program outlives
  // the writer's work. Cells written through cells() after staging (a
  // comment behind a closing keyword) still belong to the row.
  StagedRow* stage_cells() {
    if (!can_stage()) return nullptr;
    form_ = RowForm::Staged;
    return &staged_;
  }
  // Whether rows may be written in place in the batch's columns: batches
  // built on the executor's thread, without a filter stage.
  bool can_write_in_place() const noexcept {
    return !flattener && !batches_on_own_thread && !batch_writer &&
           std::holds_alternative<BatchStreamSink>(sink.v);
  }
  // Closes the row before and opens up to `wanted` (at least 1) rows of
  // consecutive blocks written in place in the batch's columns: as many as
  // the batch being built has room for. Their cells are ones that closing a
  // row neither rewrites nor warns about, and they record no variable
  // change; closing them only counts them. Only when can_write_in_place().
  // Once written, the rows are checked with keep_rows_in_place.
  Result<InPlaceRows> open_rows_in_place(std::size_t wanted);
  // Of the rows just written in place (`open`), those whose texts the batch
  // holds: all of them, or those before the first whose texts would pass
  // the bound of a column's texts. The batch is then sent without that row,
  // which and the rows after it are taken out of its columns, to be written
  // again into the next batch (opening rows in place again). Fails, naming
  // `first_line`, when the batch's first row alone passes the bound: that
  // is the first of the rows written in place.
  Result<std::size_t> keep_rows_in_place(const InPlaceRows& open, std::size_t first_line) {
    if (open.columns.holds(open.first + open.count)) [[likely]] return open.count;
    return cut_rows_in_place(first_line);
  }
  // The same once the batch's builder has found that they would pass
  // (BatchBuilder::holds), and taken them out from the cut on.
  Result<std::size_t> cut_rows_in_place(std::size_t first_line);
  // Closes the open row, by the way it was written: rows written in place
  // are counted; staged cells go straight into the batch or to the writer
  // thread; cells as values get what closing a block does to them
  // (close_block), pass the filter stage if any, and are delivered. Nothing
  // when the row holds nothing. Opening a row calls it; the program entry
  // calls it to close the last row.
  Status flush();
  // The open row as written so far (its line, cells as values and variable
  // changes), to look at.
  const Row& open_row_view() const noexcept { return row_; }

  // -------------------------------------------------------------------------
  // Delivery

  // Starts the writer thread with the first row, when the run has one.
  void start_batch_writer() {
    if (batch_writer || !batches_on_own_thread || flattener) return;
    start_batch_writer_now();
  }
  void start_batch_writer_now();
  // Hands one finished row to the sink; may return an emptied row to reuse.
  Result<std::optional<Row>> deliver_to_sink(Row row);
  // Flushes the last row and any held-back rows, emits the last batch and
  // sends the variable events, closes the channels. Returns the collected rows
  // (Collect) or an empty list. The collector is spent afterwards.
  Result<std::vector<Row>> finish();
  // Ends the run once the consumer has gone away, as a send to it does: by
  // throwing runtime::RunCancelled. Loops and backward jumps, which may run
  // for long without sending anything, call it on every pass.
  void stop_if_consumer_gone() const {
    if (cancel.cancelled()) [[unlikely]] throw runtime::RunCancelled();
  }

 private:
  // How the open row is being written.
  enum class RowForm : std::uint8_t {
    Cells,    // as values, in row_.cells
    Staged,   // its cells in staged_ (and any written after in row_.cells)
    InPlace,  // in_place_rows_ rows in the batch's columns
  };

  // Moves the staged cells into the row, before the cells written there since.
  void unstage();
  Status close_staged();
  Status close_cells();
  Status deliver_row();
  Status deliver_filtered();
  Status deliver_keeping_spare(Row r);
  Status stream_row(RowSink::Stream& s);
  static std::optional<Row> take_spare(RowSink::Stream& s);
  Status reuse_row(Status handed);

  Row row_;          // the open row: its line, cells as values, variable changes
  StagedRow staged_;  // its cells when staged
  RowForm form_ = RowForm::Cells;
  std::size_t in_place_rows_ = 0;
};

// Opening and closing are defined here, inline: the quick lane opens a row
// for every line of a large program, and the common closes (rows written in
// place, a row holding nothing) take a few instructions.

inline Status OutputRows::open_row(std::size_t line) {
  if (Status st = flush(); !st) [[unlikely]] return st;
  row_.line = line;
  return {};
}

[[gnu::always_inline]] inline Result<InPlaceRows> OutputRows::open_rows_in_place(
    std::size_t wanted) {
  if (Status st = flush(); !st) [[unlikely]] return errors::fail(std::move(st.error()));
  // a batch sink (can_write_in_place)
  BatchStreamSink& batches = *std::get_if<BatchStreamSink>(&sink.v);
  BatchBuilder& columns = batches.builder;
  // the rows are counted all at once when they close: none but the last can
  // fill the batch, so the batches sent and the row indices of variable
  // changes are those of counting each row as the next one begins
  form_ = RowForm::InPlace;
  in_place_rows_ = std::min(wanted, batches.batch_size - columns.rows);
  return InPlaceRows{columns, columns.rows, in_place_rows_};
}

// The one place a row closes, by the way it was written.
inline Status OutputRows::flush() {
  switch (std::exchange(form_, RowForm::Cells)) {
    case RowForm::InPlace: {
      // the rows become the batch's next rows
      BatchStreamSink& batches = *std::get_if<BatchStreamSink>(&sink.v);
      if (Status st = batches.take_direct_rows(in_place_rows_); !st) return st;
      break;
    }
    case RowForm::Staged:
      return close_staged();
    case RowForm::Cells:
      break;
  }
  if (!row_.has_content()) return {};
  return close_cells();
}

}  // namespace kelvane::output
