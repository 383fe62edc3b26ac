#pragma once
// The cancel probe: whether anybody still receives a run's output.
#include <atomic>
#include <memory>

namespace kelvane::runtime {

// Tells a run whether anybody still receives its output: one atomic load, so
// loops may ask on every pass. A default probe is never cancelled.
class CancelProbe {
 public:
  CancelProbe() = default;
  explicit CancelProbe(std::shared_ptr<const std::atomic<bool>> receiver_alive)
      : alive_(std::move(receiver_alive)) {}
  bool cancelled() const noexcept {
    return alive_ != nullptr && !alive_->load(std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<const std::atomic<bool>> alive_;
};

}  // namespace kelvane::runtime
