#pragma once
// The row collector of a run (OutputRows): it closes each block's row and
// hands it, through the path filter stage when there is one (RowFilter), to
// where the run's rows go (RowSink): a list, the row channel, the batches,
// or nowhere.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/batch_builder.hpp"
#include "core/channel.hpp"
#include "core/row.hpp"
#include "language/errors.hpp"

namespace kelvane::inline core::output {

using errors::ParsingError;
using errors::Result;
using errors::Status;

// core/batch_writer.hpp: only the collector's own code starts and feeds it,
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

struct OutputRows {
  OutputRows();
  OutputRows(OutputRows&&);
  OutputRows& operator=(OutputRows&&);
  ~OutputRows();

  Row row;  // the row of the block being executed; executors write line and cells
  StagedRow staged;  // its cells when written straight into the batch (can_stage)
  RowSink sink;
  std::optional<RowFilter> flattener;
  bool track_variables = false;
  bool warned_g91 = false;
  // The row of the block being executed was written straight into the batch
  // columns (a line of the quick lane: cells that closing a row neither
  // rewrites nor warns about, no variable change); closing it counts it.
  // Only the line driver writes such rows, and every line of it that writes
  // cells closes the row before it first.
  bool direct_row = false;
  // A batch sink writes its rows on a thread of its own (started with the
  // first row), when the machine has a core to spare for it.
  bool batches_on_own_thread = false;
  std::unique_ptr<BatchWriterThread> batch_writer;
  // Whether the consumer of the run's output has gone away; the streaming
  // and batch forms watch their own channel, a discarding one is handed the
  // probe of the channel its run feeds.
  CancelProbe cancel;

  // Sink Collect, no variable tracking.
  static OutputRows collecting();
  // Sink Discard, no variable tracking (the initial-state program): rows are
  // dropped once made; `cancel` stops the run when the main run's consumer
  // is gone.
  static OutputRows discarding(CancelProbe cancel);
  // Sink Stream over the row channel, variable changes tracked (rows mode);
  // rows the consumer hands back to `returns` are filled again.
  static OutputRows streaming(Sender<Row> rows_tx, std::shared_ptr<RowReturns> returns = nullptr);
  // Sink BatchStream (batch mode); variable changes tracked when include_variables.
  static OutputRows batch_stream_with_line_numbers(Sender<Table> tables_tx, std::size_t batch_size,
                                                   bool disable_forward_fill,
                                                   bool include_variables,
                                                   Sender<VariableEvents> events_tx,
                                                   bool include_line_numbers);

  // Closes the current row: nothing when it holds no cell and no variable
  // change; otherwise applies what closing a block does to its cells
  // (close_block), passes it through the filter stage if any, and delivers
  // it.
  Status flush();
  // Whether a line may stage its cells rather than write them into `row`:
  // a batch sink without a filter stage, and a row just closed. The staged
  // cells are the row's until the next flush, which writes them straight
  // into the batch or hands them to the writer thread. Their texts are
  // slices of the program or the row's own copies: the program outlives the
  // writer's work.
  bool can_stage() const noexcept {
    return !flattener && row.cells.empty() && staged.empty() &&
           std::holds_alternative<BatchStreamSink>(sink.v);
  }
  // Moves the staged cells into `row`, before the cells written there since.
  void unstage();
  // Starts the writer thread with the first row, when the run has one.
  void start_batch_writer() {
    if (batch_writer || !batches_on_own_thread || flattener) return;
    start_batch_writer_now();
  }
  void start_batch_writer_now();
  // Hands one finished row to the sink; may return an emptied row to reuse.
  Result<std::optional<Row>> deliver_to_sink(Row row);
  // Records a user-variable assignment in the current row (when tracking).
  void record_variable_change(std::string_view name, double value);
  // Flushes the last row and any held-back rows, emits the last batch and
  // sends the variable events, closes the channels. Returns the collected rows
  // (Collect) or an empty list. The collector is spent afterwards.
  Result<std::vector<Row>> finish();
  // True once the consumer has gone away. Loops and backward jumps, which
  // may run for long without sending anything, check it on every pass.
  bool consumer_gone() const noexcept { return cancel.cancelled(); }

 private:
  Status count_direct_row();
  Status deliver_staged();
  Status deliver_row();
  Status deliver_filtered();
  Status deliver_keeping_spare(Row r);
  Status reuse_row(Status handed);
};

}  // namespace kelvane::core::output
