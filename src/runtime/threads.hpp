#pragma once
// The threads the system starts, and their names, as debuggers and /proc
// show them. The run's worker alone is named "brandel". A new thread starts
// with the name of the thread that made it: every thread is named by its
// maker at once, and names itself as it starts, so that it never passes for
// a second worker.
//
// Every thread starts through start_thread: it is made ready to throw (its
// exception state and thread-local data allocated) before it does any work,
// and a thread the system cannot give, or cannot make ready, is reported to
// its maker, which goes on without it. No thread the system starts can end
// the process by failing to start.
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace kelvane::runtime {

inline constexpr const char* kWorkerThreadName = "brandel";
inline constexpr const char* kWriterThreadName = "kelvane-write";
inline constexpr const char* kDecoderThreadName = "kelvane-decode";
inline constexpr const char* kScanThreadName = "kelvane-scan";
inline constexpr const char* kPoolThreadName = "kelvane-pool";
inline constexpr const char* kParseThreadName = "kelvane-parse";
inline constexpr const char* kReadThreadName = "kelvane-read";

// `name` is at most 15 bytes (the kernel's limit); a longer one is ignored.
inline void name_this_thread(const char* name) noexcept {
  pthread_setname_np(pthread_self(), name);
}

// A thread started by start_thread, joined when the handle goes (or
// detached: then it runs on alone). An empty handle stands for a thread
// that did not start.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& o) noexcept : thread_(o.thread_), live_(o.live_) { o.live_ = false; }
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { join(); }

  bool started() const noexcept { return live_; }
  explicit operator bool() const noexcept { return live_; }
  void join() noexcept;
  void detach() noexcept;

 private:
  friend struct ThreadStarter;
  pthread_t thread_{};
  bool live_ = false;
};

// How a thread starts.
struct ThreadOptions {
  const char* name = nullptr;
  // bytes of stack; 0: the system's default
  std::size_t stack = 0;
  // the thread takes no signals: they go to the threads that do, whose
  // blocking calls they are meant to interrupt
  bool no_signals = false;
};

// Starts `body` on a new thread, named and ready to throw before `body`
// runs; returns once the thread runs `body`. An empty handle when the
// system gives no thread, or no memory for its start, and the error number
// in `error` if given (EAGAIN or ENOMEM).
Thread start_thread(const ThreadOptions& options, std::function<void()> body, int* error = nullptr);

// Makes the calling thread ready to throw: its exception state and the
// module's thread-local data allocated, with room to spare. False when the
// memory for them is not there. start_thread calls it on every new thread.
bool make_thread_ready_to_throw() noexcept;

}  // namespace kelvane::runtime
