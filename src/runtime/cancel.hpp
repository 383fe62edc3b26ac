#pragma once
// The cancel probe: whether anybody still receives a run's output; and how a
// run ends once nobody does.
#include <atomic>
#include <exception>
#include <memory>

namespace kelvane::runtime {

// Tells a run whether anybody still receives its output: one atomic load, so
// loops may ask on every pass. A default probe is never cancelled.
class CancelProbe {
 public:
  CancelProbe() = default;
  explicit CancelProbe(std::shared_ptr<const std::atomic<bool>> receiver_alive)
      : alive_(std::move(receiver_alive)) {}
  // This probe, cancelled besides once `go_on` is false: a run that is to
  // end for a reason of its own, found elsewhere, stops as it does when
  // nobody receives its output.
  CancelProbe until(std::shared_ptr<const std::atomic<bool>> go_on) const {
    CancelProbe probe = *this;
    probe.go_on_ = std::move(go_on);
    return probe;
  }
  bool cancelled() const noexcept {
    return (alive_ != nullptr && !alive_->load(std::memory_order_relaxed)) ||
           (go_on_ != nullptr && !go_on_->load(std::memory_order_relaxed));
  }

 private:
  std::shared_ptr<const std::atomic<bool>> alive_;
  std::shared_ptr<const std::atomic<bool>> go_on_;
};

// How a run ends once its consumer is gone, wherever that is found: a send
// the receiver no longer takes, a loop or jump that checks the probe, the
// pool's jobs. It unwinds the run to the worker, which ends without an
// outcome (nobody is left to tell). It is no error of the program, and never
// travels as one.
struct RunCancelled : std::exception {
  const char* what() const noexcept override { return "the run's consumer is gone"; }
};

}  // namespace kelvane::runtime
