// The runner registry: exit codes by runner id, cancellation, reaping, shutdown.
#include "core/runner_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/event.h"
#include "testing/until.h"

namespace dryx {
namespace {

constexpr int kBoundMs = 10000;

// A routine that waits until released or cancelled; its exit code tells which.
Thread::Routine Waiting(Event& release, uint32_t code) {
  return [&release, code](CancelToken& token) -> uint32_t {
    CancelHook hook(token, [&release] { release.Set(); });
    if (!release.Wait(kBoundMs)) return 0;  // neither happened within the bound
    return token.cancelled() ? kExitFailed : code;
  };
}

TEST(RunnerRegistryTest, JoinReadsTheRunnersExitCode) {
  RunnerRegistry registry;
  const RunnerId a = registry.Start([](CancelToken&) -> uint32_t { return 17; });
  const RunnerId b = registry.Start([](CancelToken&) -> uint32_t { return 480; });
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(registry.Join(b), std::optional<uint32_t>(480u));
  EXPECT_EQ(registry.Join(a), std::optional<uint32_t>(17u));
  EXPECT_EQ(registry.Join(a + b + 100), std::nullopt);
}

TEST(RunnerRegistryTest, CancelEndsABlockedRunner) {
  RunnerRegistry registry;
  Event release(ResetMode::kManual);
  const RunnerId id = registry.Start(Waiting(release, 5));
  registry.Cancel(id);
  EXPECT_EQ(registry.Join(id), std::optional<uint32_t>(kExitFailed));
  registry.Cancel(id + 1);  // unknown: nothing happens
}

// The threads a request's runners need are made ahead, while nothing waits for them: runners
// started afterwards make none, one request after another (each once the last one's threads are
// free again).
TEST(RunnerRegistryTest, RunnersStartOnThreadsMadeAheadOfThem) {
  constexpr size_t kSlaves = 4;
  RunnerRegistry registry;
  registry.KeepReady(kSlaves);
  ASSERT_TRUE(testing::Until([&] { return registry.pooled_threads() == kSlaves; }, kBoundMs))
      << "the threads were not made ahead";
  for (int request = 0; request < 3; ++request) {
    Event release(ResetMode::kManual);
    std::vector<RunnerId> ids;
    for (size_t i = 0; i < kSlaves; ++i) ids.push_back(registry.Start(Waiting(release, 9)));
    release.Set();
    for (RunnerId id : ids) EXPECT_EQ(registry.Join(id), std::optional<uint32_t>(9u));
    registry.ReapFinished();
    ASSERT_TRUE(testing::Until([&] { return registry.idle_threads() == kSlaves; }, kBoundMs));
  }
  EXPECT_EQ(registry.pooled_threads(), kSlaves) << "a runner made a thread of its own";
}

TEST(RunnerRegistryTest, ReapDropsOnlyFinishedRunners) {
  RunnerRegistry registry;
  Event release(ResetMode::kManual);
  const RunnerId done = registry.Start([](CancelToken&) -> uint32_t { return 1; });
  const RunnerId waiting = registry.Start(Waiting(release, 2));
  ASSERT_EQ(registry.Join(done), std::optional<uint32_t>(1u));
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry.running(), 1u);
  registry.ReapFinished();
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.Join(done), std::nullopt);
  release.Set();
  EXPECT_EQ(registry.Join(waiting), std::optional<uint32_t>(2u));
  registry.ReapFinished();
  EXPECT_EQ(registry.size(), 0u);
}

TEST(RunnerRegistryTest, CancelAndJoinAllLeavesNoRunner) {
  RunnerRegistry registry;
  Event a(ResetMode::kManual);
  Event b(ResetMode::kManual);
  ASSERT_NE(registry.Start(Waiting(a, 1)), 0u);
  ASSERT_NE(registry.Start(Waiting(b, 2)), 0u);
  registry.CancelAndJoinAll();
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(registry.running(), 0u);
}

// Start only names the runner; the launcher makes its thread. One that cannot be made ends the
// runner as failed without running it, and its no-thread hook is told which runner it was.
TEST(RunnerRegistryTest, ARunnerWithoutAThreadIsReportedAndNeverRuns) {
  RunnerRegistry registry;
  registry.SetLaunchProbeForTest([] { return false; });
  std::atomic<bool> ran{false};
  std::atomic<RunnerId> reported{0};
  Event told(ResetMode::kManual);
  const RunnerId id = registry.Start(
      [&ran](CancelToken&) -> uint32_t {
        ran = true;
        return 3;
      },
      [&](RunnerId runner) {
        reported = runner;
        told.Set();
      });
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(told.Wait(kBoundMs));
  EXPECT_EQ(reported.load(), id);
  EXPECT_EQ(registry.Join(id), std::optional<uint32_t>(kExitFailed));
  EXPECT_FALSE(ran.load());
  registry.ReapFinished();
  EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace dryx
