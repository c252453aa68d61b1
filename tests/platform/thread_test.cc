// Threads with exit codes, and the cancel token's hooks.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/event.h"

namespace dryx {
namespace {

constexpr int kBoundMs = 10000;

TEST(ThreadTest, JoinReturnsTheRoutinesExitCode) {
  auto t = Thread::Start([](CancelToken&) -> uint32_t { return 1234567u; });
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Join(), 1234567u);
  EXPECT_EQ(t->Join(), 1234567u);  // joining again reads the same code
  EXPECT_TRUE(t->Finished());
  EXPECT_EQ(t->ExitCode(), std::optional<uint32_t>(1234567u));
}

TEST(ThreadTest, FailurePathCodeIsMinusOneAsUnsigned) {
  auto t = Thread::Start([](CancelToken&) { return kExitFailed; });
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Join(), 0xFFFFFFFFu);
  EXPECT_EQ(static_cast<int32_t>(t->Join()), -1);
}

TEST(ThreadTest, NoExitCodeWhileRunning) {
  Event release(ResetMode::kManual);
  auto t = Thread::Start([&](CancelToken&) -> uint32_t { return release.Wait(kBoundMs) ? 7 : 0; });
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->Finished());
  EXPECT_EQ(t->ExitCode(), std::nullopt);
  release.Set();
  EXPECT_EQ(t->Join(), 7u);
  EXPECT_EQ(t->ExitCode(), std::optional<uint32_t>(7u));
}

TEST(ThreadTest, DestructorJoins) {
  std::atomic<bool> ran{false};
  {
    auto t = Thread::Start([&](CancelToken&) -> uint32_t {
      ran = true;
      return 0;
    });
    ASSERT_NE(t, nullptr);
  }
  EXPECT_TRUE(ran.load());
}

// A thread blocked in a wait ends promptly once cancelled: the hook sets the event it waits on,
// and the routine, seeing the token cancelled, leaves without doing its work.
TEST(ThreadTest, CancelWakesAWaitingThread) {
  Event never(ResetMode::kAutomatic);
  Event entered(ResetMode::kManual);
  std::atomic<bool> touched_shared_state{false};
  auto t = Thread::Start([&](CancelToken& token) -> uint32_t {
    CancelHook hook(token, [&] { never.Set(); });
    entered.Set();
    const bool woke = never.Wait(kInfinite);
    if (token.cancelled()) return kExitFailed;
    touched_shared_state = woke;
    return 0;
  });
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(entered.Wait(kBoundMs));
  t->RequestCancel();
  EXPECT_EQ(t->Join(), kExitFailed);
  EXPECT_TRUE(t->token().cancelled());
  EXPECT_FALSE(touched_shared_state.load());
}

TEST(CancelTokenTest, CancelRunsEveryHookOnce) {
  CancelToken token;
  int a = 0;
  int b = 0;
  token.AddHook([&] { ++a; });
  token.AddHook([&] { ++b; });
  EXPECT_FALSE(token.cancelled());
  token.Cancel();
  token.Cancel();
  EXPECT_TRUE(token.cancelled());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
}

TEST(CancelTokenTest, HookAddedAfterCancelRunsAtOnce) {
  CancelToken token;
  token.Cancel();
  int ran = 0;
  token.AddHook([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(CancelTokenTest, RemovedHookDoesNotRun) {
  CancelToken token;
  int kept = 0;
  int removed = 0;
  token.AddHook([&] { ++kept; });
  const int id = token.AddHook([&] { ++removed; });
  token.RemoveHook(id);
  {
    CancelHook scoped(token, [&] { ++removed; });
  }  // unregistered by its destructor
  token.Cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(removed, 0);
}

// Cancel from many threads at once while hooks come and go: every hook still registered at the
// cancel runs exactly once (TSan checks the token's own locking).
TEST(CancelTokenTest, ConcurrentCancelRunsHooksOnce) {
  CancelToken token;
  std::atomic<int> runs{0};
  token.AddHook([&] { ++runs; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k) {
        CancelHook transient(token, [] {});
      }
      token.Cancel();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace dryx
