#include "output/batch_writer.hpp"

#include <algorithm>
#include <utility>

#include "base/containers.hpp"
#include "base/limits.hpp"
#include "runtime/threads.hpp"

// The batch writer's thread: the executor fills the chunks of the ring, the
// writer takes them in order and empties their rows for the executor again.
// A chunk goes to the writer when it is full, and as soon as the rows in it
// complete a batch: a full batch never waits for more rows.
namespace kelvane::output {

BatchWriterThread::BatchWriterThread(BatchStreamSink&& sink)
    : sink_(std::move(sink)),
      taken_(sink_.builder.rows),
      batch_size_(std::max<std::size_t>(sink_.batch_size, 1)),
      batch_rows_(sink_.builder.rows),
      handed_(sink_.builder.rows) {
  for (std::size_t k = 0; k < kChunks; ++k) {
    ring_.slot(k).rows.resize(kChunkRows);
    ring_.slot(k).staged.resize(kChunkRows);
  }
  // the row being written begins the batch after one cut short: told
  // before that batch is sent
  sink_.on_cut = [this] { cut_at_.store(taken_, std::memory_order_release); };
  thread_ = runtime::start_thread({runtime::kWriterThreadName}, [this] { run(); });
  drained_ = !thread_;  // no thread: the sink stays for the executor's thread
}

BatchStreamSink BatchWriterThread::take_back_sink() {
  sink_.on_cut = nullptr;  // nobody counts the executor's rows then
  return std::move(sink_);
}

BatchWriterThread::~BatchWriterThread() { drain(); }

Status BatchWriterThread::failure() {
  if (exception_) std::rethrow_exception(exception_);
  return errors::fail(*error_);
}

Status BatchWriterThread::push(Row& row) {
  if (failed_.load(std::memory_order_acquire)) [[unlikely]] return failure();
  // the writer takes a row without cells for no row of the batch
  const bool batch_row = !row.cells.empty();
  const std::size_t changes = row.variables.size();
  std::swap(ring_.slot(filling_).rows[filled_], row);
  added(batch_row, changes);
  return {};
}

Status BatchWriterThread::push_staged(StagedRow& staged, Row& row) {
  if (failed_.load(std::memory_order_acquire)) [[unlikely]] {
    staged.clear();
    row.reset_for_reuse();
    return failure();
  }
  // the writer takes the staged cells, or the row's when none are staged
  const bool batch_row = !staged.empty() || !row.cells.empty();
  const std::size_t changes = row.variables.size();
  RowChunk& chunk = ring_.slot(filling_);
  std::swap(chunk.staged[filled_], staged);
  std::swap(chunk.rows[filled_], row);
  added(batch_row, changes);
  return {};
}

// Counts the row just put in the chunk being filled, and hands the chunk
// over when it is full, when its rows complete a batch or when they carry
// many variable changes.
void BatchWriterThread::added(bool batch_row, std::size_t changes) {
  ++filled_;
  filled_changes_ += changes;
  if (batch_row) {
    ++handed_;
    const std::size_t cut = cut_at_.load(std::memory_order_relaxed);
    if (cut == cut_seen_) [[likely]] ++batch_rows_;
    else count_from_cut(cut);
  }
  if (batch_row && batch_rows_ >= batch_size_) {
    batch_rows_ = 0;
    publish(false);
  } else if (filled_ == kChunkRows || filled_changes_ >= limits::kWriterChunkChanges) {
    publish(false);
  }
}

// A batch the writer cut short, which the executor learns of once the
// writer has come to it: the batches after it are full ones up to the next
// cut, and the batch being built holds the rows since the last of them (a
// batch that became full before the executor learnt of the cut waits for
// its chunk to be handed over).
void BatchWriterThread::count_from_cut(std::size_t cut) {
  cut_seen_ = cut;
  const std::size_t since = (handed_ - cut) % batch_size_;
  batch_rows_ = since == 0 ? batch_size_ : since;
}

// Hands the chunk being filled to the writer and waits for the slot of the
// next one to be free (the writer never stops taking chunks).
void BatchWriterThread::publish(bool last) {
  ring_.slot(filling_).count = filled_;
  ring_.publish(filling_, last);
  ++filling_;
  filled_ = 0;
  filled_changes_ = 0;
  if (!last) ring_.wait_for_room(filling_);
}

void BatchWriterThread::run() {
  for (std::size_t k = 0; ring_.wait_for_chunk(k); ++k) {
    RowChunk& chunk = ring_.slot(k);
    for (std::size_t i = 0; i < chunk.count; ++i) {
      Row& row = chunk.rows[i];
      StagedRow& staged = chunk.staged[i];
      if (!failed_.load(std::memory_order_relaxed)) {
        // as the executor counts it (push, push_staged)
        const bool batch_row = !staged.empty() || !row.cells.empty();
        try {
          if (Status st = staged.empty() ? sink_.take_row(row) : sink_.take_staged(staged, row);
              !st) {
            error_ = std::move(st.error());
            failed_.store(true, std::memory_order_release);
          }
        } catch (...) {
          exception_ = std::current_exception();
          failed_.store(true, std::memory_order_release);
        }
        taken_ += batch_row;
      }
      staged.clear();
      row.reset_for_reuse();
      if (row.variables.capacity() > limits::kKeptVariableRoom) base::let_go(row.variables);
    }
    ring_.release(k);
  }
}

void BatchWriterThread::drain() {
  if (drained_) return;
  drained_ = true;
  publish(true);
  thread_.join();
}

Result<BatchStreamSink> BatchWriterThread::finish() {
  drain();
  sink_.on_cut = nullptr;
  if (exception_) std::rethrow_exception(exception_);
  if (error_) return errors::fail(std::move(*error_));
  return std::move(sink_);
}

}  // namespace kelvane::output
