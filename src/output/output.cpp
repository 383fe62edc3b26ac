#include "output/output.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include "base/limits.hpp"
#include "output/batch_writer.hpp"
#include "output/block_rules.hpp"
#include "runtime/cancel.hpp"

namespace kelvane::output {

// Out of line, where the writer thread's type is complete.
OutputRows::OutputRows() = default;
OutputRows::OutputRows(OutputRows&&) = default;
OutputRows& OutputRows::operator=(OutputRows&&) = default;
OutputRows::~OutputRows() = default;

OutputRows OutputRows::collecting() {
  OutputRows o;
  o.sink.v.emplace<RowSink::Collect>();
  o.track_variables = false;
  return o;
}

OutputRows OutputRows::discarding(runtime::CancelProbe cancel) {
  OutputRows o;
  o.sink.v.emplace<RowSink::Discard>();
  o.track_variables = false;
  o.cancel = std::move(cancel);
  return o;
}

OutputRows OutputRows::streaming(Sender<Row> rows_tx, std::shared_ptr<RowReturns> returns) {
  OutputRows o;
  o.cancel = rows_tx.cancel_probe();
  o.sink.v.emplace<RowSink::Stream>(RowSink::Stream{std::move(rows_tx), std::move(returns), {}});
  o.track_variables = true;
  return o;
}

OutputRows OutputRows::batch_stream_with_line_numbers(Sender<Table> tables_tx,
                                                      std::size_t batch_size,
                                                      bool disable_forward_fill,
                                                      bool include_variables,
                                                      Sender<VariableEvents> events_tx,
                                                      bool include_line_numbers) {
  OutputRows o;
  o.cancel = tables_tx.cancel_probe();
  BatchStreamSink& s = o.sink.v.emplace<BatchStreamSink>();
  s.tables_tx = std::move(tables_tx);
  s.events_tx = std::move(events_tx);
  s.batch_size = batch_size == 0 ? 1 : batch_size;
  s.include_variables = include_variables;
  s.builder.disable_forward_fill = disable_forward_fill;
  s.builder.include_line_numbers = include_line_numbers;
  s.builder.first_room = std::min(s.batch_size, limits::kFirstBatchRoom);
  o.track_variables = include_variables;
  return o;
}

// ---------------------------------------------------------------------------
// Opening and closing rows

// The builder took out the rows from the cut on: those before it are
// counted, and the batch goes without the others.
Result<std::size_t> OutputRows::cut_rows_in_place(std::size_t first_line) {
  BatchStreamSink& batches = std::get<BatchStreamSink>(sink.v);
  const std::size_t kept = batches.builder.cut_row() - batches.builder.rows;
  form_ = RowForm::Cells;
  in_place_rows_ = 0;
  if (Status st = batches.take_direct_rows(kept); !st) return errors::fail(std::move(st.error()));
  if (Status st = batches.cut_before(first_line); !st) return errors::fail(std::move(st.error()));
  return kept;
}

// Staged cells go straight into the batch, or to the writer thread, unless
// none were staged (the row closes as cells), or cells were written into
// the row after them (a comment behind a closing keyword): the staged cells
// then join those as values, ahead of them, and the row closes as cells.
Status OutputRows::close_staged() {
  if (staged_.empty()) [[unlikely]] return row_.has_content() ? close_cells() : Status{};
  if (!row_.cells.empty()) {
    unstage();
    return close_cells();
  }
  start_batch_writer();
  if (batch_writer) return batch_writer->push_staged(staged_, row_);
  // a batch sink (can_stage)
  Status st = std::get_if<BatchStreamSink>(&sink.v)->take_staged(staged_, row_);
  staged_.clear();
  return reuse_row(std::move(st));
}

// A row holding cells or variable changes: what closing a block does to its
// cells, then the filter stage or the sink.
Status OutputRows::close_cells() {
  close_block(row_, warned_g91);
  return flattener ? deliver_filtered() : deliver_row();
}

// A batch takes the row's cells where they are, and the row is used again;
// the other sinks take the row itself.
Status OutputRows::deliver_row() {
  start_batch_writer();
  if (batch_writer) return reuse_row(batch_writer->push(row_));
  if (auto* batches = std::get_if<BatchStreamSink>(&sink.v))
    return reuse_row(batches->take_row(row_));
  if (auto* stream = std::get_if<RowSink::Stream>(&sink.v)) return stream_row(*stream);
  return deliver_keeping_spare(std::exchange(row_, Row{}));
}

// The row goes over the channel whole, and a row the consumer handed back,
// if any, becomes the row of the next block: the path of every row in rows
// mode, without the moves of the general delivery.
Status OutputRows::stream_row(RowSink::Stream& s) {
  const bool sent = s.tx.send(std::move(row_));
  row_.reset_for_reuse();  // moved from: nothing left but its line
  if (!sent) throw runtime::RunCancelled();
  if (s.spare.empty() && s.returns) s.returns->take_all(s.spare);
  if (!s.spare.empty()) {
    row_ = std::move(s.spare.back());
    s.spare.pop_back();
    row_.reset_for_reuse();
  }
  return {};
}

// A row handed back by the consumer, emptied, to be filled again.
std::optional<Row> OutputRows::take_spare(RowSink::Stream& s) {
  if (s.spare.empty() && s.returns) s.returns->take_all(s.spare);
  if (s.spare.empty()) return std::nullopt;
  std::optional<Row> reused{std::move(s.spare.back())};
  s.spare.pop_back();
  reused->reset_for_reuse();
  return reused;
}

// The filter stage may turn one row into none or several; each is delivered
// in order.
Status OutputRows::deliver_filtered() {
  std::vector<Row> produced;
  flattener->push(std::exchange(row_, Row{}), produced);
  for (Row& r : produced)
    if (Status st = deliver_keeping_spare(std::move(r)); !st) return st;
  return {};
}

// Delivers a row; an emptied row the sink hands back becomes the row of the
// next block.
Status OutputRows::deliver_keeping_spare(Row r) {
  auto delivered = deliver_to_sink(std::move(r));
  if (!delivered) return errors::fail(std::move(delivered.error()));
  if (*delivered) row_ = std::move(**delivered);
  return {};
}

// The outcome of handing the row's cells over; the row is emptied for the
// next block, keeping its room.
Status OutputRows::reuse_row(Status handed) {
  row_.reset_for_reuse();
  return handed;
}

void OutputRows::start_batch_writer_now() {
  auto* batches = std::get_if<BatchStreamSink>(&sink.v);
  if (batches == nullptr) return;
  auto writer = std::make_unique<BatchWriterThread>(std::move(*batches));
  if (writer->started()) {
    batch_writer = std::move(writer);
  } else {
    // no thread to spare: the batches are written on this one
    *batches = writer->take_back_sink();
    batches_on_own_thread = false;
  }
}

void OutputRows::unstage() {
  CellMap later = std::move(row_.cells);
  row_.cells.clear();
  for (const StagedRow::Cell& c : staged_) {
    if (c.is_text) row_.cells.insert(c.name, Value(std::string(staged_.text_of(c))));
    else row_.cells.insert(c.name, Value(c.number));
  }
  for (Cell& c : later) row_.cells.insert(c.name, std::move(c.value));
  staged_.clear();
}

Result<std::optional<Row>> OutputRows::deliver_to_sink(Row r) {
  return std::visit(
      [&](auto& s) -> Result<std::optional<Row>> {
        using S = std::remove_cvref_t<decltype(s)>;
        if constexpr (std::is_same_v<S, RowSink::Collect>) {
          s.rows.push_back(std::move(r));
          return std::optional<Row>{};
        } else if constexpr (std::is_same_v<S, RowSink::Stream>) {
          if (!s.tx.send(std::move(r))) throw runtime::RunCancelled();
          return take_spare(s);
        } else if constexpr (std::is_same_v<S, RowSink::Discard>) {
          // nobody reads these rows; the run still stops with its consumer
          if (cancel.cancelled()) throw runtime::RunCancelled();
          r.reset_for_reuse();
          return std::optional<Row>{std::move(r)};
        } else {
          if (auto st = s.take_row(r); !st) return errors::fail(std::move(st.error()));
          r.reset_for_reuse();
          return std::optional<Row>{std::move(r)};
        }
      },
      sink.v);
}

void OutputRows::record_variable_change(std::string_view name, double value) {
  if (!track_variables) return;
  row_.variables.emplace_back(std::string(name), value);
}

Result<std::vector<Row>> OutputRows::finish() {
  if (auto e = flush(); !e) return errors::fail(std::move(e.error()));
  if (batch_writer) {
    auto written = batch_writer->finish();
    batch_writer.reset();
    if (!written) return errors::fail(std::move(written.error()));
    sink.v.emplace<BatchStreamSink>(std::move(*written));
  }

  if (flattener) {
    if (flattener->has_pending && flattener->has_pending()) {
      std::vector<Row> pending;
      flattener->flush_pending(pending);
      for (Row& r : pending) {
        auto delivered = deliver_to_sink(std::move(r));
        if (!delivered) return errors::fail(std::move(delivered.error()));
      }
    }
    flattener.reset();
  }

  return std::visit(
      [&](auto& s) -> Result<std::vector<Row>> {
        using S = std::remove_cvref_t<decltype(s)>;
        if constexpr (std::is_same_v<S, RowSink::Collect>) {
          return std::move(s.rows);
        } else if constexpr (std::is_same_v<S, RowSink::Stream>) {
          s.tx.close();
          return std::vector<Row>{};
        } else if constexpr (std::is_same_v<S, RowSink::Discard>) {
          return std::vector<Row>{};
        } else {
          if (auto e = s.emit(); !e) return errors::fail(std::move(e.error()));
          if (s.include_variables) (void)s.events_tx.send(std::exchange(s.events, VariableEvents{}));
          s.tables_tx.close();
          s.events_tx.close();
          return std::vector<Row>{};
        }
      },
      sink.v);
}

// ---------------------------------------------------------------------------
// Rows handed back

namespace {
// Rows a consumer may have handed back and not yet refilled: about two
// channels full.
constexpr std::size_t kMaxReturnedRows = 2 * limits::kRowChannelCapacity + 256;
// A row that grew this large (a DEF of an array records a variable change
// per element) is freed rather than kept for another block.
constexpr std::size_t kMaxReturnedRowEntries = 256;
}  // namespace

bool RowReturns::keeps(const Row& row) noexcept {
  return row.cells.capacity() <= kMaxReturnedRowEntries &&
         row.variables.capacity() <= kMaxReturnedRowEntries;
}

void RowReturns::give_back(std::vector<Row>& rows) {
  std::vector<Row> surplus;
  {
    std::lock_guard lock(mutex_);
    for (Row& r : rows) {
      if (rows_.size() < kMaxReturnedRows && keeps(r))
        rows_.push_back(std::move(r));
      else
        surplus.push_back(std::move(r));
    }
    any_.store(!rows_.empty(), std::memory_order_release);
  }
  rows.clear();
  // `surplus` is freed here, outside the lock
}

void RowReturns::take_all(std::vector<Row>& out) {
  if (!any_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  if (out.empty()) {
    out.swap(rows_);
  } else {
    for (Row& r : rows_) out.push_back(std::move(r));
    rows_.clear();
  }
  any_.store(false, std::memory_order_release);
}

}  // namespace kelvane::output
