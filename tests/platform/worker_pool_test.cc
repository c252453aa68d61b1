// The worker pool: routines on workers already there, new workers only while all are busy, and
// Threads launched on it, which join and cancel as threads of their own do.
#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/thread.h"
#include "testing/until.h"

namespace dryx {
namespace {

constexpr int kBoundMs = 10000;

TEST(WorkerPoolTest, RoutinesOneAfterAnotherRunOnTheWorkersReserved) {
  WorkerPool pool;
  ASSERT_TRUE(pool.Reserve(2));
  EXPECT_EQ(pool.workers(), 2u);
  EXPECT_EQ(pool.idle(), 2u) << "workers made ahead are free from their making";
  std::mutex mu;
  std::set<std::thread::id> ran_on;
  for (int i = 0; i < 20; ++i) {
    // Both free again (a worker is busy until its last routine has wholly returned).
    ASSERT_TRUE(testing::Until([&] { return pool.idle() == 2; }, kBoundMs));
    Event done(ResetMode::kManual);
    ASSERT_TRUE(pool.Run([&] {
      {
        std::lock_guard<std::mutex> lock(mu);
        ran_on.insert(std::this_thread::get_id());
      }
      done.Set();
    }));
    ASSERT_TRUE(done.Wait(kBoundMs));
  }
  EXPECT_EQ(pool.workers(), 2u) << "a routine made a thread while a worker was idle";
  EXPECT_LE(ran_on.size(), 2u);
  EXPECT_EQ(ran_on.count(std::this_thread::get_id()), 0u);
}

// Routines that all run at once each get a worker; once they end, the workers stay, idle, and
// take the next ones without making more.
TEST(WorkerPoolTest, BusyWorkersMakeNewOnesThatStayForTheNextRoutines) {
  constexpr size_t kAtOnce = 6;
  WorkerPool pool;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Event release(ResetMode::kManual);
    std::atomic<size_t> running{0};
    for (size_t i = 0; i < kAtOnce; ++i) {
      ASSERT_TRUE(pool.Run([&] {
        ++running;
        (void)release.Wait(kBoundMs);
        --running;
      }));
    }
    ASSERT_TRUE(testing::Until([&] { return running.load() == kAtOnce; }, kBoundMs))
        << "a routine never started";
    EXPECT_EQ(pool.workers(), kAtOnce);
    release.Set();
    ASSERT_TRUE(testing::Until([&] { return pool.idle() == kAtOnce; }, kBoundMs));
  }
  EXPECT_EQ(pool.workers(), kAtOnce);
}

TEST(WorkerPoolTest, AThreadOnTheWorkersJoinsCancelsAndEndsAsItsOwnWould) {
  WorkerPool pool;
  // Its exit code, and Join waiting for a routine that is still running.
  Event release(ResetMode::kManual);
  std::unique_ptr<Thread> t = Thread::Deferred();
  ASSERT_TRUE(t->LaunchOn(
      pool, [&](CancelToken&) -> uint32_t { return release.Wait(kBoundMs) ? 41u : 0u; }));
  EXPECT_FALSE(t->Finished());
  EXPECT_EQ(t->ExitCode(), std::nullopt);
  release.Set();
  EXPECT_EQ(t->Join(), 41u);
  EXPECT_EQ(t->Join(), 41u);

  // A cancel wakes a routine blocked on the worker.
  Event never(ResetMode::kManual);
  std::unique_ptr<Thread> blocked = Thread::Deferred();
  ASSERT_TRUE(blocked->LaunchOn(pool, [&](CancelToken& token) -> uint32_t {
    CancelHook hook(token, [&] { never.Set(); });
    (void)never.Wait(kBoundMs);
    return token.cancelled() ? kExitFailed : 1u;
  }));
  blocked->RequestCancel();
  EXPECT_EQ(blocked->Join(), kExitFailed);

  // The destructor waits for the routine: released by another thread, whenever that comes.
  std::atomic<bool> ended{false};
  Event go(ResetMode::kManual);
  std::thread releaser;
  {
    std::unique_ptr<Thread> last = Thread::Deferred();
    ASSERT_TRUE(last->LaunchOn(pool, [&](CancelToken&) -> uint32_t {
      (void)go.Wait(kBoundMs);
      ended = true;
      return 0;
    }));
    releaser = std::thread([&] { go.Set(); });
  }
  EXPECT_TRUE(ended.load()) << "the Thread went while its routine was still running";
  releaser.join();
}

}  // namespace
}  // namespace dryx
