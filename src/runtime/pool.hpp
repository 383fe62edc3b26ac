#pragma once
// The process-wide pool that decodes, surveys and parses large programs in
// parallel, and the cancellation of a run's parallel work.
#include <cstddef>
#include <functional>

#include "runtime/cancel.hpp"
#include "runtime/options.hpp"

namespace kelvane::runtime {

// Runs job(k) for every k in [0, n) on the pool and returns once all are done.
// Once the consumer of the calling thread's run is gone (see RunCancelScope)
// no job starts, and RunCancelled (runtime/cancel.hpp) is thrown when the
// jobs are over.
void for_each_on_pool(std::size_t n, const std::function<void(std::size_t)>& job);

// A run's share of the pool's threads: while it lives the run is counted in
// flight, and its threads are those it was offered divided among the runs in
// flight as it began, itself among them (at least one). Runs at once on a
// machine then split it rather than each start work for all of it.
class RunShare {
 public:
  RunShare() = default;
  explicit RunShare(std::size_t offered);
  RunShare(RunShare&& other) noexcept : threads_(other.threads_), counted_(other.counted_) {
    other.counted_ = false;
  }
  RunShare& operator=(RunShare&& other) noexcept;
  ~RunShare();
  std::size_t threads() const noexcept { return threads_; }

 private:
  std::size_t threads_ = 1;
  bool counted_ = false;
};

// The runs counted in flight now.
std::size_t runs_in_flight() noexcept;

// Names, for as long as it lives, the cancel probe of the run on this thread:
// the parallel work the run hands to the pool watches it.
class RunCancelScope {
 public:
  explicit RunCancelScope(const CancelProbe& cancel);
  ~RunCancelScope();
  RunCancelScope(const RunCancelScope&) = delete;
  RunCancelScope& operator=(const RunCancelScope&) = delete;

 private:
  const CancelProbe* outer_;
};

}  // namespace kelvane::runtime
