#include "runtime/pool.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "base/limits.hpp"
#include "runtime/threads.hpp"

// The pool that decodes large programs, pre-checks streamed ones and parses
// large ones in parallel parts.
//
// Its threads are started as work comes, up to the pool's size less one (the
// thread that hands work over takes jobs of its own too); a thread the system
// does not give is done without, and asked for again with the next work. The
// pool belongs to the process that made it: a child forked while the pool
// works has none of its threads, and its mutex may have been held by one of
// them, so the child makes a pool of its own and never touches the other.
namespace kelvane::runtime {

namespace {

// The jobs of one call of for_each_on_pool, on the stack of its caller.
struct Jobs {
  std::size_t n;
  const std::function<void(std::size_t)>* job;
  std::size_t next = 0;  // the first job nobody took
  std::size_t done = 0;  // the jobs over
  std::exception_ptr failure;
};

class Pool {
 public:
  explicit Pool(std::size_t size) : owner_(::getpid()), helpers_wanted_(size - 1) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  pid_t owner() const noexcept { return owner_; }

  // Runs every job of `n`, on the pool's threads and the calling one.
  void run(std::size_t n, const std::function<void(std::size_t)>& job) {
    Jobs jobs{n, &job, 0, 0, nullptr};
    std::unique_lock<std::mutex> hold(mutex_);
    start_helpers(std::min(n - 1, helpers_wanted_), hold);
    open_.push_back(&jobs);
    hold.unlock();
    work_.notify_all();
    hold.lock();
    // the caller takes its own jobs while there are any, then waits for the
    // ones others took
    while (jobs.next < jobs.n) take_one(jobs, hold);
    finished_.wait(hold, [&] { return jobs.done == jobs.n; });
    hold.unlock();
    if (jobs.failure) std::rethrow_exception(jobs.failure);
  }

 private:
  // Starts helper threads until `wanted` run, or the system gives no more.
  void start_helpers(std::size_t wanted, std::unique_lock<std::mutex>& hold) {
    while (helpers_ < wanted) {
      ++helpers_;  // counted before it runs: it may take jobs at once
      hold.unlock();
      Thread t = start_thread({kPoolThreadName, limits::kWorkerStackSize},
                                          [this] { help(); });
      hold.lock();
      if (!t) {
        --helpers_;
        return;
      }
      t.detach();
    }
  }

  // Takes the next job of `jobs`, runs it without the lock, counts it over.
  void take_one(Jobs& jobs, std::unique_lock<std::mutex>& hold) {
    const std::size_t k = jobs.next++;
    if (jobs.next == jobs.n) open_.erase(std::find(open_.begin(), open_.end(), &jobs));
    hold.unlock();
    std::exception_ptr failed;
    try {
      (*jobs.job)(k);
    } catch (...) {
      failed = std::current_exception();
    }
    hold.lock();
    if (failed && !jobs.failure) jobs.failure = failed;
    if (++jobs.done == jobs.n) finished_.notify_all();
  }

  // A helper's life: jobs of the open calls, the oldest first.
  void help() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      work_.wait(hold, [&] { return !open_.empty(); });
      take_one(*open_.front(), hold);
    }
  }

  const pid_t owner_;
  const std::size_t helpers_wanted_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable finished_;
  std::deque<Jobs*> open_;  // the calls with jobs nobody took yet
  std::size_t helpers_ = 0;
};

// Set once the process begins to exit: the runs still in flight then do
// their work on their own threads, without the pool.
std::atomic<bool> exiting{false};

// The pool of this process. Never destroyed: a helper may still be inside
// it while exit() runs the destructors of static objects. A forked child
// leaves its parent's pool as it is.
std::atomic<Pool*> current_pool{nullptr};

Pool& pool() {
  Pool* p = current_pool.load(std::memory_order_acquire);
  if (p != nullptr && p->owner() == ::getpid()) return *p;
  static std::atomic<bool> exit_noted{false};
  if (!exit_noted.exchange(true)) std::atexit([] { exiting.store(true, std::memory_order_relaxed); });
  auto* made = new Pool(std::max<std::size_t>(pool_threads(), 1));
  if (current_pool.compare_exchange_strong(p, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread of this process made it first
  return pool();
}

// The cancel probe of the run on this thread (null: none named).
thread_local const CancelProbe* run_cancel = nullptr;

}  // namespace

namespace {
// The runs in flight in this process. A forked child starts with none: the
// runs of its parent's other threads do not go on in it, and would never
// leave the count.
std::atomic<std::size_t> in_flight{0};
const int in_flight_forgotten_at_fork =
    ::pthread_atfork(nullptr, nullptr, [] { in_flight.store(0, std::memory_order_relaxed); });
}  // namespace

RunShare::RunShare(std::size_t offered) : counted_(true) {
  const std::size_t runs = in_flight.fetch_add(1, std::memory_order_relaxed) + 1;
  threads_ = std::max<std::size_t>(offered / runs, 1);
}
RunShare& RunShare::operator=(RunShare&& other) noexcept {
  if (this != &other) {
    if (counted_) in_flight.fetch_sub(1, std::memory_order_relaxed);
    threads_ = other.threads_;
    counted_ = other.counted_;
    other.counted_ = false;
  }
  return *this;
}
RunShare::~RunShare() {
  if (counted_) in_flight.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t runs_in_flight() noexcept { return in_flight.load(std::memory_order_relaxed); }

RunCancelScope::RunCancelScope(const CancelProbe& cancel) : outer_(run_cancel) {
  run_cancel = &cancel;
}
RunCancelScope::~RunCancelScope() { run_cancel = outer_; }

void for_each_on_pool(std::size_t n, const std::function<void(std::size_t)>& given) {
  const CancelProbe* const cancel = run_cancel;
  if (cancel != nullptr && cancel->cancelled()) throw RunCancelled();
  // a job that starts after the consumer left does nothing
  const std::function<void(std::size_t)> watched = [&](std::size_t k) {
    if (!cancel->cancelled()) given(k);
  };
  const std::function<void(std::size_t)>& job = cancel != nullptr ? watched : given;
  if (n <= 1 || pool_threads() <= 1 || exiting.load(std::memory_order_relaxed)) {
    for (std::size_t k = 0; k < n; ++k) job(k);
  } else {
    pool().run(n, job);
  }
  if (cancel != nullptr && cancel->cancelled()) throw RunCancelled();
}

}  // namespace kelvane::runtime
