// The worker's thread, with the stack the parser and the recursive executor
// need and a name that shows in debuggers.
#include "runtime/threads.hpp"
#include "worker/worker.hpp"

namespace kelvane::worker {

std::expected<WorkerHandle, int> spawn(std::function<void()> body) {
  int error = 0;
  runtime::Thread t =
      runtime::start_thread({runtime::kWorkerThreadName, limits::kWorkerStackSize}, std::move(body), &error);
  if (!t) return std::unexpected(error);
  return WorkerHandle(std::move(t));
}

}  // namespace kelvane::worker
