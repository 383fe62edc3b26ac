// The process-wide pool and the threads the system starts: every job runs
// once whatever the callers, a job's failure reaches its caller, a thread
// that cannot start is done without, and a child forked while the pool works
// runs its own work to the end.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/threads.hpp"
#include "runtime/pool.hpp"

namespace kelvane::test {
namespace {

#if defined(__SANITIZE_THREAD__)
#define KELVANE_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELVANE_TEST_TSAN 1
#endif
#endif

// Sums k over [0, n) on the pool, each job counted.
std::size_t pool_sum(std::size_t n, std::vector<std::atomic<int>>* runs = nullptr) {
  std::atomic<std::size_t> sum{0};
  runtime::for_each_on_pool(n, [&](std::size_t k) {
    if (runs != nullptr) ++(*runs)[k];
    sum += k;
  });
  return sum.load();
}

TEST(Pool, EveryJobRunsOnceFromManyCallersAndNestedCalls) {
  constexpr std::size_t kCallers = 6;
  constexpr std::size_t kJobs = 40;
  std::vector<std::vector<std::atomic<int>>> runs(kCallers);
  for (auto& r : runs) r = std::vector<std::atomic<int>>(kJobs);
  std::vector<std::size_t> nested(kCallers * kJobs, 0);
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      runtime::for_each_on_pool(kJobs, [&](std::size_t k) {
        ++runs[c][k];
        nested[c * kJobs + k] = pool_sum(k);  // a job that hands work over itself
      });
    });
  for (std::thread& t : callers) t.join();
  for (std::size_t c = 0; c < kCallers; ++c)
    for (std::size_t k = 0; k < kJobs; ++k) {
      EXPECT_EQ(runs[c][k].load(), 1) << c << " " << k;
      EXPECT_EQ(nested[c * kJobs + k], k * (k - 1) / 2 * (k > 0)) << c << " " << k;
    }
}

TEST(Pool, AJobsFailureReachesItsCallerOnceAllJobsAreOver) {
  std::atomic<int> over{0};
  EXPECT_THROW(runtime::for_each_on_pool(32,
                                             [&](std::size_t k) {
                                               if (k == 5) throw std::runtime_error("job 5");
                                               std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                               ++over;
                                             }),
               std::runtime_error);
  EXPECT_EQ(over.load(), 31);
  EXPECT_EQ(pool_sum(100), 4950u);  // the pool works on
}

#ifndef KELVANE_TEST_TSAN
// Runs `child` in a forked process and returns its exit status, or -1 when
// it has not ended within a minute (it is killed then).
int in_child(const std::function<int()>& child) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child());
  for (int waited = 0; waited < 6000; ++waited) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(Pool, AChildForkedWhileThePoolWorksRunsItsOwnWork) {
  // threads keep the pool busy, two for each of its threads, while children
  // are forked; each child hands the pool work of its own
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (std::size_t t = 0; t < 2 * std::max<std::size_t>(runtime::pool_threads(), 2); ++t)
    busy.emplace_back([&] {
      while (!stop) pool_sum(64);
    });
  for (int child = 0; child < 8; ++child) {
    const int status = in_child([] { return pool_sum(1000) == 499500 && pool_sum(3) == 3 ? 0 : 1; });
    EXPECT_EQ(status, 0) << "child " << child << (status == -1 ? " hung" : "");
  }
  stop = true;
  for (std::thread& t : busy) t.join();
}

// A child forked while its parent has runs in flight counts none of them:
// they do not go on in it, and its own runs take the whole pool.
TEST(RunShare, AForkedChildCountsNoneOfItsParentsRuns) {
  const runtime::RunShare parents(8);
  ASSERT_GE(runtime::runs_in_flight(), 1u);
  EXPECT_EQ(in_child([] {
              if (runtime::runs_in_flight() != 0) return 1;
              const runtime::RunShare own(8);
              return own.threads() == 8 && runtime::runs_in_flight() == 1 ? 0 : 2;
            }),
            0);
}

TEST(Pool, AThreadTheSystemDoesNotGiveIsDoneWithout) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a user id of its own: run as root";
  // a child under a user id no other process has, allowed no thread beyond
  // its first
  const int status = in_child([] {
    const rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0 || setgid(54321) != 0 || setuid(54321) != 0) return 2;
    int error = 0;
    runtime::Thread t = runtime::start_thread({runtime::kPoolThreadName}, [] {}, &error);
    if (t || error != EAGAIN) return 3;
    // the pool runs every job on the calling thread
    return pool_sum(1000) == 499500 ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
}
#endif

TEST(Threads, AStartedThreadRunsItsBodyNamedAndIsJoined) {
  std::atomic<bool> ran{false};
  char name[16] = {};
  {
    runtime::Thread t = runtime::start_thread({runtime::kParseThreadName}, [&] {
      pthread_getname_np(pthread_self(), name, sizeof name);
      ran = true;
    });
    ASSERT_TRUE(t.started());
  }  // joined here
  EXPECT_TRUE(ran.load());
  EXPECT_STREQ(name, runtime::kParseThreadName);
}

// A run's share of the pool: the threads offered divided among the runs in
// flight as it begins, at least one; a run counts while its share lives
// (moved or not), and no longer after.
TEST(RunShare, DividesThePoolAmongTheRunsInFlight) {
  const std::size_t before = runtime::runs_in_flight();
  {
    runtime::RunShare first(8);
    EXPECT_EQ(first.threads(), before == 0 ? 8u : 8u / (before + 1));
    runtime::RunShare second(8);
    runtime::RunShare third(8);
    runtime::RunShare few(2);
    EXPECT_EQ(runtime::runs_in_flight(), before + 4);
    if (before == 0) {
      EXPECT_EQ(second.threads(), 4u);
      EXPECT_EQ(third.threads(), 2u);
    }
    EXPECT_EQ(few.threads(), 1u);  // two among four runs: one each, never none
    runtime::RunShare moved = std::move(second);
    runtime::RunShare assigned;
    assigned = std::move(third);
    if (before == 0) {
      EXPECT_EQ(moved.threads(), 4u);
    }
    EXPECT_EQ(runtime::runs_in_flight(), before + 4);
    assigned = runtime::RunShare();
    EXPECT_EQ(runtime::runs_in_flight(), before + 3);
  }
  EXPECT_EQ(runtime::runs_in_flight(), before);
}

}  // namespace
}  // namespace kelvane::test
