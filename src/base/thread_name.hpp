#pragma once
// Names threads, as debuggers and /proc show them. The run's worker alone is
// named "brandel". A new thread starts with the name of the thread that
// made it: every thread a worker starts is named by its maker at once, and
// names itself as it starts, so that it never passes for a second worker.
#include <pthread.h>

#include <thread>

namespace kelvane::inline base {

inline constexpr const char* kWorkerThreadName = "brandel";
inline constexpr const char* kWriterThreadName = "kelvane-write";
inline constexpr const char* kDecoderThreadName = "kelvane-decode";
inline constexpr const char* kScanThreadName = "kelvane-scan";
inline constexpr const char* kPoolThreadName = "kelvane-pool";
inline constexpr const char* kParseThreadName = "kelvane-parse";

// `name` is at most 15 bytes (the kernel's limit); a longer one is ignored.
inline void name_this_thread(const char* name) noexcept {
  pthread_setname_np(pthread_self(), name);
}

// The same for a thread just made, from the thread that made it.
inline void name_thread(pthread_t thread, const char* name) noexcept {
  pthread_setname_np(thread, name);
}
inline void name_thread(std::thread& thread, const char* name) noexcept {
  pthread_setname_np(thread.native_handle(), name);
}

}  // namespace kelvane::base
