#pragma once
// The thread that writes a batch run's rows into its batches while the
// executor goes on with the next blocks.
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <vector>

#include "runtime/threads.hpp"
#include "output/batch_builder.hpp"
#include "output/output_ring.hpp"
#include "output/row.hpp"
#include "language/errors.hpp"

namespace kelvane::output {

using errors::ParsingError;
using errors::Result;
using errors::Status;

// Writes a batch run's rows into its batches on a thread of its own, so that
// the executor only hands its rows over. Rows go through a small ring of
// reused chunks and are written in order; the batches, their sends and the
// variable events are exactly those of the same rows written on the
// executor's thread. A chunk is handed over once full, or at once when its
// rows complete a batch, so that a full batch is sent while the run goes on.
// The executor counts the rows of a batch; a batch the writer cuts short,
// before a row whose texts it cannot hold, is told back to it, and it counts
// the next batch's rows from that row on.
class BatchWriterThread {
 public:
  // Takes the sink and starts the thread; see started().
  explicit BatchWriterThread(BatchStreamSink&& sink);
  // Whether the thread started. When the system gives none, nothing was
  // handed over, and the sink is taken back to write on the executor's
  // thread.
  bool started() const noexcept { return thread_.started(); }
  BatchStreamSink take_back_sink();
  BatchWriterThread(const BatchWriterThread&) = delete;
  BatchWriterThread& operator=(const BatchWriterThread&) = delete;
  // Writes every row handed over (full batches are sent, the last partial
  // one is not), then ends the thread.
  ~BatchWriterThread();

  // Hands the row over; it comes back empty, with the room of an earlier
  // row. Once writing has failed, the failure, and the row is dropped; what
  // the writer's thread threw (RunCancelled when the consumer is gone, a
  // failure to allocate) is thrown here.
  Status push(Row& row);
  // The same for a row whose cells are staged (its variable changes and
  // line in `row`): both come back empty.
  Status push_staged(StagedRow& staged, Row& row);
  // Writes every row handed over and ends the thread: the sink, to finish
  // the run with, or the writer's failure.
  Result<BatchStreamSink> finish();

 private:
  static constexpr std::size_t kChunkRows = limits::kWriterChunkRows;
  static constexpr std::size_t kChunks = limits::kWriterChunks;
  struct RowChunk {
    std::vector<Row> rows;  // kChunkRows of them, reused
    // the cells of the rows handed over staged (empty for the others)
    std::vector<StagedRow> staged;
    std::size_t count = 0;  // the rows handed over in it
  };
  Status failure();
  void run();
  void added(bool batch_row, std::size_t changes);
  void publish(bool last);
  void count_from_cut(std::size_t cut);
  void drain();

  BatchStreamSink sink_;
  // Batch rows are numbered in the order they are handed to the writer,
  // the builder's rows when it started first. The writer's count of those
  // written, on a cache line of its own: the executor counts on its own.
  alignas(64) std::size_t taken_;
  alignas(64) std::size_t batch_size_;  // rows of a full batch
  std::size_t batch_rows_;   // rows of the batch being built, handed over so far
  std::size_t handed_;       // batch rows handed over
  // the row the last batch cut short was cut before (0: none), written by
  // the writer, and the last one the executor counted from
  std::atomic<std::size_t> cut_at_{0};
  std::size_t cut_seen_ = 0;
  ChunkRing<RowChunk, kChunks> ring_;
  std::size_t filling_ = 0;  // sequence number of the chunk being filled
  std::size_t filled_ = 0;   // rows in it
  std::size_t filled_changes_ = 0;  // the variable changes they carry
  std::atomic<bool> failed_{false};
  std::optional<ParsingError> error_;  // written by the writer before failed_
  std::exception_ptr exception_;       // likewise
  bool drained_ = false;
  runtime::Thread thread_;
};

}  // namespace kelvane::output
