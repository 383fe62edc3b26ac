#include "runtime/threads.hpp"

#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cxxabi.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <memory>
#include <mutex>
#include <new>
#include <utility>

// Starting threads. The C++ library makes a thread's exception state on its
// first exception, and the module's thread-local data are made on first use:
// both are allocated then, and a thread whose first use comes when memory is
// gone ends the process ("cannot allocate memory for thread-local data").
// So each thread makes them as it starts, after making sure that the memory
// for them is its own, and tells its maker whether it could.
namespace kelvane::runtime {

namespace {

// Room a thread checks for before it makes its thread-local data: far more
// than they take, below the size from which the allocator maps memory of
// its own.
constexpr std::size_t kStartRoom = std::size_t{64} << 10;

// The C library keeps the small blocks a thread frees for that thread's next
// requests of their sizes, and makes the thread-local data with the same
// allocator. A thread that frees blocks of every small size just before
// first use has the thread-local data made from them: between the check
// and the use, no other thread can take that memory. Two of each size up to
// this one, in steps of the allocator's alignment.
constexpr std::size_t kKeptSmallest = 16;
constexpr std::size_t kKeptLargest = 512;
constexpr std::size_t kKeptEach = 2;
constexpr std::size_t kKeptBlocks = kKeptEach * (kKeptLargest / kKeptSmallest);

// A thread to which the allocator could give no heap of its own (it could
// not reserve one: memory is short) maps each block apart and keeps none
// that it frees. A small block that comes with a page's room tells it.
constexpr std::size_t kRoomOfAMappedBlock = 1024;

// Takes the blocks and frees them into the thread's keeping. False when
// memory for them is not there, or the thread cannot keep them.
bool keep_small_blocks() noexcept {
  void* blocks[kKeptBlocks];
  std::size_t taken = 0;
  bool kept = true;
  for (std::size_t size = kKeptSmallest; kept && size <= kKeptLargest; size += kKeptSmallest) {
    for (std::size_t i = 0; i < kKeptEach; ++i) {
      void* block = std::malloc(size);
      if (block == nullptr) {
        kept = false;
        break;
      }
      blocks[taken++] = block;
    }
  }
#ifdef __GLIBC__
  if (kept && malloc_usable_size(blocks[0]) >= kRoomOfAMappedBlock) kept = false;
#endif
  // freed in the order taken: the cache of each size holds both
  for (std::size_t i = 0; i < taken; ++i) std::free(blocks[i]);
  return kept;
}

// One thread-local of the module's: using it makes the module's block.
thread_local volatile int module_thread_data = 0;

enum class Start { pending, running, failed };

// What a starting thread and its maker share until it runs.
struct Handshake {
  std::function<void()> body;
  const char* name;
  std::mutex mutex;
  std::condition_variable changed;
  Start state = Start::pending;

  void tell(Start s) {
    {
      const std::lock_guard<std::mutex> hold(mutex);
      state = s;
    }
    changed.notify_one();
  }
};

void* thread_entry(void* arg) {
  // the maker keeps its own reference until it has seen the state change
  std::shared_ptr<Handshake> shake(*static_cast<std::shared_ptr<Handshake>*>(arg));
  if (shake->name != nullptr) name_this_thread(shake->name);
  if (!make_thread_ready_to_throw()) {
    shake->tell(Start::failed);
    return nullptr;
  }
  std::function<void()> body = std::move(shake->body);
  shake->tell(Start::running);
  shake.reset();
  body();
  return nullptr;
}

}  // namespace

bool make_thread_ready_to_throw() noexcept {
  void* room = std::malloc(kStartRoom);
  if (room == nullptr) return false;
  static_cast<volatile char*>(room)[0] = 0;
  std::free(room);
  if (!keep_small_blocks()) return false;
  module_thread_data = 1;
  return abi::__cxa_get_globals() != nullptr;
}

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    join();
    thread_ = o.thread_;
    live_ = std::exchange(o.live_, false);
  }
  return *this;
}

void Thread::join() noexcept {
  if (live_) {
    live_ = false;
    pthread_join(thread_, nullptr);
  }
}

void Thread::detach() noexcept {
  if (live_) {
    live_ = false;
    pthread_detach(thread_);
  }
}

struct ThreadStarter {
  static Thread started(pthread_t t) {
    Thread made;
    made.thread_ = t;
    made.live_ = true;
    return made;
  }
};

Thread start_thread(const ThreadOptions& options, std::function<void()> body, int* error) {
  int failed = 0;
  auto fail = [&](int code) {
    if (error != nullptr) *error = code;
    return Thread();
  };
  std::shared_ptr<Handshake> shake;
  try {
    shake = std::make_shared<Handshake>();
    shake->body = std::move(body);
  } catch (const std::bad_alloc&) {
    return fail(ENOMEM);
  }
  shake->name = options.name;

  pthread_attr_t attr;
  if ((failed = pthread_attr_init(&attr)) != 0) return fail(failed);
  if (options.stack != 0 && (failed = pthread_attr_setstacksize(&attr, options.stack)) != 0) {
    pthread_attr_destroy(&attr);
    return fail(failed);
  }
  sigset_t all, old;
  if (options.no_signals) {
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
  }
  pthread_t thread;
  failed = pthread_create(&thread, &attr, thread_entry, &shake);
  if (options.no_signals) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (failed != 0) return fail(failed);
  if (options.name != nullptr) pthread_setname_np(thread, options.name);

  Start state;
  {
    std::unique_lock<std::mutex> hold(shake->mutex);
    shake->changed.wait(hold, [&] { return shake->state != Start::pending; });
    state = shake->state;
  }
  Thread made = ThreadStarter::started(thread);
  if (state == Start::failed) {
    made.join();
    return fail(ENOMEM);
  }
  return made;
}

}  // namespace kelvane::runtime
