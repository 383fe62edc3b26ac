#include "line_driver/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "base/thread_name.hpp"

// The pool that decodes large programs and pre-checks streamed ones in
// parallel chunks.
namespace kelvane::line_driver {

namespace {

#if defined(__SANITIZE_THREAD__)
#define KELVANE_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELVANE_UNDER_TSAN 1
#endif
#endif

#ifndef KELVANE_UNDER_TSAN
// The process's pool. Its threads are started by the thread that hands it
// work and take that thread's name: work is handed to it only from a thread
// named for the pool (see for_each_on_pool), and a thread that enters the
// arena is named for the pool as well, so that none passes for a run's
// worker.
struct PoolArena {
  tbb::task_arena arena{static_cast<int>(pool_threads())};
};

class Pool : private PoolArena, public tbb::task_scheduler_observer {
 public:
  Pool() : tbb::task_scheduler_observer(PoolArena::arena) { observe(true); }
  ~Pool() override { observe(false); }
  tbb::task_arena& arena() { return PoolArena::arena; }
  void on_scheduler_entry(bool is_worker) override {
    if (is_worker) name_this_thread(kPoolThreadName);
  }
};

#endif

// Set once the process begins to exit: the runs still in flight then do
// their work on their own threads, without the pool.
std::atomic<bool> exiting{false};

#ifndef KELVANE_UNDER_TSAN
// Never destroyed: a worker may still be inside it while exit() runs the
// destructors of static objects, and an observer destroyed under a thread
// that enters the arena calls a pure virtual function.
Pool& pool() {
  static Pool* p = [] {
    auto* made = new Pool();
    std::atexit([] { exiting.store(true, std::memory_order_relaxed); });
    return made;
  }();
  return *p;
}
#endif

// Runs every job of `n`, on the pool's threads and the calling one.
void run_jobs(std::size_t n, const std::function<void(std::size_t)>& job) {
#ifdef KELVANE_UNDER_TSAN
  // The pool's library is not built with ThreadSanitizer, which therefore
  // cannot see how it orders its jobs: the sanitizer build runs the same jobs
  // on plain threads instead, so that races in the jobs themselves show.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::min(pool_threads(), n); ++t)
    threads.emplace_back([&] {
      for (std::size_t k; (k = next.fetch_add(1)) < n;) job(k);
    });
  for (std::thread& t : threads) t.join();
#else
  // one task a job: the jobs are few and large, and a thread done with its
  // own takes the next job left rather than wait for a range of them that
  // another thread runs through
  pool().arena().execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t k = r.begin(); k < r.end(); ++k) job(k);
        },
        tbb::simple_partitioner());
  });
#endif
}

// Runs `body` on a thread named for the pool, with the stack of a run's
// worker, and waits for it; false when no thread can be made.
bool run_on_pool_thread(const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  if (pthread_attr_setstacksize(&attr, limits::kWorkerStackSize) != 0) {
    pthread_attr_destroy(&attr);
    return false;
  }
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        name_this_thread(kPoolThreadName);
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  name_thread(thread, kPoolThreadName);
  pthread_join(thread, nullptr);
  return true;
}

// The cancel probe of the run on this thread (null: none named).
thread_local const output::CancelProbe* run_cancel = nullptr;

}  // namespace

RunCancelScope::RunCancelScope(const output::CancelProbe& cancel) : outer_(run_cancel) {
  run_cancel = &cancel;
}
RunCancelScope::~RunCancelScope() { run_cancel = outer_; }

void for_each_on_pool(std::size_t n, const std::function<void(std::size_t)>& given) {
  const output::CancelProbe* const cancel = run_cancel;
  if (cancel != nullptr && cancel->cancelled()) throw RunCancelled();
  // a job that starts after the consumer left does nothing
  const std::function<void(std::size_t)> watched = [&](std::size_t k) {
    if (!cancel->cancelled()) given(k);
  };
  const std::function<void(std::size_t)>& job = cancel != nullptr ? watched : given;
  if (n <= 1 || exiting.load(std::memory_order_relaxed)) {
    for (std::size_t k = 0; k < n; ++k) job(k);
    if (cancel != nullptr && cancel->cancelled()) throw RunCancelled();
    return;
  }
  // The jobs are handed to the pool from a thread of the pool's name: the
  // threads the pool starts then never carry the name of a run's worker,
  // even for a moment.
  std::exception_ptr failure;
  const bool ran = run_on_pool_thread([&] {
    try {
      run_jobs(n, job);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (!ran) run_jobs(n, job);  // no thread to spare: from this one
  if (failure) std::rethrow_exception(failure);
  if (cancel != nullptr && cancel->cancelled()) throw RunCancelled();
}

}  // namespace kelvane::line_driver
