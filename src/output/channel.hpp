#pragma once
// Channels between a run and the iterators that consume it: multi-producer
// queues with blocking send and receive, and the probe that tells a run its
// consumer is gone. A bounded channel blocks its sender while full. A send
// fails once the receiver is gone; a receive returns nothing once every
// sender is gone and the queue is empty.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/limits.hpp"
#include "runtime/cancel.hpp"

namespace kelvane::output {

// What a value occupies of a channel's weight budget (make_channel): one,
// unless its type says otherwise by an overload beside it (a row counts its
// variable changes too).
template <typename T>
std::size_t channel_weight(const T&) noexcept {
  return 1;
}

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity = 0;   // SIZE_MAX: unbounded
  std::size_t low_water = 0;  // a blocked sender is woken once the queue is this short
  std::size_t weight = 0;     // channel_weight of the queued values, added up
  std::size_t weight_capacity = SIZE_MAX;
  std::size_t senders = 0;
  std::size_t senders_waiting = 0;
  std::size_t receiver_waiting = 0;
  // A receiver in a timed wait (recv_for) is woken once this many values
  // wait, rather than by every value (Receiver::wake_in_groups): it looks
  // for values anyway when its wait times out.
  std::size_t wake_group = 1;
  bool receiver_polls = false;
  // written under the mutex; read without it by the cancellation probe
  std::atomic<bool> receiver_alive{true};

  // Wakes the sleeping side only when someone sleeps; a full queue wakes its
  // senders only once it has drained to low_water, so that a slow consumer
  // does not cost a thread switch per value.
  template <typename Out>  // T or std::optional<T>
  bool take_front(Out& out) {
    weight -= channel_weight(queue.front());
    out = std::move(queue.front());
    queue.pop_front();
    return senders_waiting > 0 && queue.size() <= low_water;
  }
  // Whether a value of weight `w` must wait: the queue holds `capacity`
  // values, or the value would take the queue past its weight budget (a
  // value heavier than the whole budget goes into an empty queue, and the
  // queue is then over budget for every value until it is empty again).
  bool over_budget_with(std::size_t w) const noexcept {
    return weight > weight_capacity || w > weight_capacity - weight;
  }
  bool full_for(std::size_t w) const noexcept {
    return queue.size() >= capacity || (!queue.empty() && over_budget_with(w));
  }
  bool room_for(std::size_t w) const noexcept {
    return queue.size() <= low_water && (queue.empty() || !over_budget_with(w));
  }
  // Whether a send that leaves the queue as it is must wake the receiver.
  bool receiver_to_wake() const noexcept {
    return receiver_waiting > 0 && (!receiver_polls || queue.size() >= wake_group);
  }
};
}  // namespace detail

enum class RecvStatus : std::uint8_t { Ok, Timeout, Closed };

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) { close(); *this = Sender(o); }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) { close(); s_ = std::move(o.s_); }
    return *this;
  }
  ~Sender() { close(); }

  // Blocks while the channel is full. False (and the value dropped) when the
  // receiver is gone or this sender is closed.
  bool send(T value) {
    if (!s_) return false;
    bool wake = false;
    const std::size_t w = channel_weight(value);
    {
      std::unique_lock lock(s_->mutex);
      if (s_->receiver_alive && s_->full_for(w)) {
        // a receiver waiting for a group of values gets what there is
        if (s_->receiver_waiting > 0) s_->not_empty.notify_one();
        ++s_->senders_waiting;
        s_->not_full.wait(lock, [&] { return !s_->receiver_alive || s_->room_for(w); });
        --s_->senders_waiting;
      }
      if (!s_->receiver_alive) return false;
      s_->weight += w;
      s_->queue.push_back(std::move(value));
      wake = s_->receiver_to_wake();
    }
    if (wake) s_->not_empty.notify_one();
    return true;
  }
  // Drops this sending end; the last one dropped ends the receiver's wait.
  void close() noexcept {
    if (!s_) return;
    bool last = false;
    {
      std::lock_guard lock(s_->mutex);
      last = --s_->senders == 0;
    }
    if (last) s_->not_empty.notify_all();
    s_.reset();
  }
  bool is_open() const noexcept { return s_ != nullptr; }
  // Whether the receiving end is still there to take values.
  bool receiver_alive() const noexcept {
    return s_ != nullptr && s_->receiver_alive.load(std::memory_order_acquire);
  }
  // A probe that reports cancelled once the receiving end is gone; it stays
  // valid after this sender is closed. Never cancelled for a closed sender.
  runtime::CancelProbe cancel_probe() const {
    if (!s_) return runtime::CancelProbe();
    return runtime::CancelProbe(std::shared_ptr<const std::atomic<bool>>(s_, &s_->receiver_alive));
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) { close(); s_ = std::move(o.s_); }
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks until a value arrives; nothing once every sender is gone and the
  // queue is empty (or this receiver is closed).
  std::optional<T> recv() {
    if (!s_) return std::nullopt;
    std::optional<T> out;
    bool wake = false;
    {
      std::unique_lock lock(s_->mutex);
      wait_for_value(lock);
      if (s_->queue.empty()) return std::nullopt;
      wake = s_->take_front(out);
    }
    if (wake) s_->not_full.notify_all();
    return out;
  }
  // Like recv, but gives up after `timeout` (RecvStatus::Timeout, `out`
  // untouched). `out` is a T or a std::optional<T>.
  template <typename Out, typename Rep, typename Period>
  RecvStatus recv_for(Out& out, std::chrono::duration<Rep, Period> timeout) {
    if (!s_) return RecvStatus::Closed;
    bool wake = false;
    {
      std::unique_lock lock(s_->mutex);
      if (s_->queue.empty() && s_->senders > 0) {
        ++s_->receiver_waiting;
        s_->receiver_polls = true;
        const bool ready = s_->not_empty.wait_for(
            lock, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
        s_->receiver_polls = false;
        --s_->receiver_waiting;
        if (!ready) return RecvStatus::Timeout;
      }
      if (s_->queue.empty()) return RecvStatus::Closed;
      wake = s_->take_front(out);
    }
    if (wake) s_->not_full.notify_all();
    return RecvStatus::Ok;
  }
  // A value if one is waiting, without blocking.
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::optional<T> out;
    bool wake = false;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->queue.empty()) return std::nullopt;
      wake = s_->take_front(out);
    }
    if (wake) s_->not_full.notify_all();
    return out;
  }
  // Every value waiting, moved to the end of `out` under one lock, without
  // blocking; how many there were. An empty deque takes the queue whole, so
  // that the sender is not kept waiting for the lock while values move.
  template <typename Out>  // a container of T with push_back
  std::size_t try_recv_all(Out& out) {
    if (!s_) return 0;
    std::size_t n = 0;
    bool wake = false;
    {
      std::lock_guard lock(s_->mutex);
      n = s_->queue.size();
      if (n == 0) return 0;
      if constexpr (std::is_same_v<Out, std::deque<T>>) {
        if (out.empty()) out.swap(s_->queue);
      }
      for (T& v : s_->queue) out.push_back(std::move(v));
      s_->queue.clear();
      s_->weight = 0;
      wake = s_->senders_waiting > 0;
    }
    if (wake) s_->not_full.notify_all();
    return n;
  }
  // Drops the receiving end: waiting values are freed, blocked and later
  // sends fail.
  void close() noexcept {
    if (!s_) return;
    std::deque<T> drained;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
      drained.swap(s_->queue);
      s_->weight = 0;
    }
    s_->not_full.notify_all();
    s_.reset();
    // `drained` is freed here, outside the lock
  }
  bool is_open() const noexcept { return s_ != nullptr; }
  // Senders wake this receiver, while it waits in recv_for, only once
  // `group` values wait (or a sender would block, or the last one closes):
  // a consumer as fast as its producer would otherwise sleep and be woken
  // for every value. Only for a receiver whose timed waits are short, since
  // fewer values may wait there until the timeout.
  void wake_in_groups(std::size_t group) {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->wake_group = group == 0 ? 1 : group;
  }

 private:
  void wait_for_value(std::unique_lock<std::mutex>& lock) {
    if (!s_->queue.empty() || s_->senders == 0) return;
    ++s_->receiver_waiting;
    s_->not_empty.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    --s_->receiver_waiting;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A channel holding at most `capacity` (>= 1) values and, besides, values
// of at most `weight_capacity` channel_weight together (one heavier value
// waits for an empty queue).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity,
                                               std::size_t weight_capacity = SIZE_MAX) {
  auto s = std::make_shared<detail::ChannelState<T>>();
  s->capacity = capacity == 0 ? 1 : capacity;
  s->weight_capacity = weight_capacity;
  // large queues let a blocked sender sleep until a quarter has drained
  s->low_water = s->capacity >= 64 ? s->capacity - s->capacity / 4 : s->capacity - 1;
  Sender<T> tx(s);
  return {std::move(tx), Receiver<T>(std::move(s))};
}
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
  return make_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace kelvane::output
