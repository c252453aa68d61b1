// Events and WaitAny: reset modes, merged settings, the scheduler's service order, wake-ups from
// other threads.
#include "platform/event.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

namespace dryx {
namespace {

// Generous bound for "the other thread wakes us": a lost wake-up shows as a time-out.
constexpr int kBoundMs = 10000;

// The scheduler's four events, in its wait-any order.
class SchedulerEvents : public ::testing::Test {
 protected:
  enum { kNewRequest = 0, kJobStopped = 1, kJobFailed = 2, kNewSlave = 3 };

  int Serve(int timeout_ms = 0) { return WaitAny(order_, timeout_ms); }
  Event& event(int index) { return *order_[index]; }

  Event new_request_{ResetMode::kManual};
  Event job_stopped_{ResetMode::kAutomatic};
  Event job_failed_{ResetMode::kAutomatic};
  Event new_slave_{ResetMode::kAutomatic};
  std::array<Event*, 4> order_{&new_request_, &job_stopped_, &job_failed_, &new_slave_};
};

TEST(EventTest, StartsNotSet) {
  Event manual(ResetMode::kManual);
  Event automatic(ResetMode::kAutomatic);
  EXPECT_FALSE(manual.IsSet());
  EXPECT_FALSE(automatic.Wait(0));
}

TEST(EventTest, ManualStaysSetUntilReset) {
  Event e(ResetMode::kManual);
  e.Set();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.IsSet());
  e.Reset();
  EXPECT_FALSE(e.Wait(0));
}

TEST(EventTest, AutomaticIsClearedByTheWaitItEnds) {
  Event e(ResetMode::kAutomatic);
  e.Set();
  EXPECT_TRUE(e.IsSet());  // looking does not consume it
  EXPECT_TRUE(e.IsSet());
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.Wait(0));
}

TEST(EventTest, SettingsWhileSetMergeIntoOneWakeUp) {
  Event e(ResetMode::kAutomatic);
  e.Set();
  e.Set();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
}

TEST(EventTest, ResetClearsAPendingSetting) {
  Event e(ResetMode::kAutomatic);
  e.Set();
  e.Reset();
  EXPECT_FALSE(e.Wait(0));
}

TEST(EventTest, TimedWaitWithoutSetTimesOut) { EXPECT_FALSE(Event(ResetMode::kManual).Wait(5)); }

TEST(EventTest, WaitWakesWhenAnotherThreadSets) {
  Event e(ResetMode::kAutomatic);
  std::thread setter([&] { e.Set(); });
  EXPECT_TRUE(e.Wait(kBoundMs));
  setter.join();
  EXPECT_FALSE(e.IsSet());
}

TEST_F(SchedulerEvents, NothingSetTimesOut) {
  EXPECT_EQ(Serve(0), kWaitTimeout);
  EXPECT_EQ(Serve(5), kWaitTimeout);
}

TEST_F(SchedulerEvents, TwoJobFailuresGiveOneWakeUp) {
  event(kJobFailed).Set();
  event(kJobFailed).Set();
  EXPECT_EQ(Serve(), kJobFailed);
  EXPECT_EQ(Serve(), kWaitTimeout);
}

TEST_F(SchedulerEvents, NewRequestIsServedBeforeJobFailed) {
  event(kJobFailed).Set();
  event(kNewRequest).Set();
  EXPECT_EQ(Serve(), kNewRequest);
  // The manual NewRequest stays set until the hand-over resets it, and JobFailed was not the
  // event returned, so it is still set.
  EXPECT_TRUE(event(kNewRequest).IsSet());
  EXPECT_TRUE(event(kJobFailed).IsSet());
  EXPECT_EQ(Serve(), kNewRequest);
  event(kNewRequest).Reset();
  EXPECT_EQ(Serve(), kJobFailed);
  EXPECT_EQ(Serve(), kWaitTimeout);
}

TEST_F(SchedulerEvents, OnlyTheReturnedAutomaticEventIsCleared) {
  event(kNewSlave).Set();
  event(kJobStopped).Set();
  event(kJobFailed).Set();
  EXPECT_EQ(Serve(), kJobStopped);
  EXPECT_TRUE(event(kJobFailed).IsSet());
  EXPECT_TRUE(event(kNewSlave).IsSet());
  EXPECT_EQ(Serve(), kJobFailed);
  EXPECT_EQ(Serve(), kNewSlave);
  EXPECT_EQ(Serve(), kWaitTimeout);
}

TEST_F(SchedulerEvents, WakesWhenAnotherThreadSetsWhileWaiting) {
  std::thread setter([&] { event(kNewSlave).Set(); });
  EXPECT_EQ(Serve(kBoundMs), kNewSlave);
  setter.join();
  EXPECT_FALSE(event(kNewSlave).IsSet());
}

TEST_F(SchedulerEvents, InfiniteWaitWakesOnSet) {
  std::thread setter([&] { event(kJobStopped).Set(); });
  EXPECT_EQ(Serve(kInfinite), kJobStopped);
  setter.join();
}

// A WaitAny and a plain Wait on the same automatic event: one setting wakes exactly one of them.
TEST(WaitAnyTest, OneSettingIsConsumedOnce) {
  Event e(ResetMode::kAutomatic);
  std::array<Event*, 1> events{&e};
  std::atomic<int> woken{0};
  std::thread other([&] {
    if (WaitAny(events, 200) == 0) ++woken;
  });
  e.Set();
  if (e.Wait(200)) ++woken;
  other.join();
  EXPECT_EQ(woken.load(), 1);
}

// Two threads hand a token back and forth through automatic events, one waiting with WaitAny.
// A lost wake-up would leave a waiter asleep until its bound passes.
TEST(WaitAnyTest, PingPongLosesNoWakeUp) {
  constexpr int kRounds = 2000;
  Event ping(ResetMode::kAutomatic);
  Event pong(ResetMode::kAutomatic);
  Event unused(ResetMode::kAutomatic);
  std::array<Event*, 2> waits{&unused, &ping};
  std::atomic<int> answered{0};
  std::thread responder([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitAny(waits, kBoundMs) != 1) return;
      ++answered;
      pong.Set();
    }
  });
  int rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    ping.Set();
    if (!pong.Wait(kBoundMs)) break;
  }
  responder.join();
  EXPECT_EQ(rounds, kRounds);
  EXPECT_EQ(answered.load(), kRounds);
}

}  // namespace
}  // namespace dryx
