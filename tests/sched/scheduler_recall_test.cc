// Slaves removed for silence are called again by the scheduler's loop, on a bounded schedule,
// until they are back; a slave that answers takes the work that waited for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/state_changes.h"
#include "sched/scheduler_fixture.h"

namespace dryx::schedtest {
namespace {

using ::testing::ElementsAre;

// The SlaveCaller of these tests: it records the addresses called, in order.
class CallRecorder {
 public:
  SlaveCaller caller() {
    return [this](uint32_t address) {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(address);
      cv_.notify_all();
    };
  }
  // Waits, within kWaitBound, until `address` was called `n` times.
  [[nodiscard]] bool WaitCalls(uint32_t address, int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWaitBound, [&] { return CountLocked(address) >= n; });
  }
  [[nodiscard]] int Count(uint32_t address) {
    std::lock_guard<std::mutex> lock(mu_);
    return CountLocked(address);
  }

 private:
  int CountLocked(uint32_t address) const {
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), address));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint32_t> calls_;
};

class RecallTest : public SchedulerTest {
 protected:
  RecallTest() {
    store_.timeouts.recall_interval_ms = 20;
    store_.timeouts.recall_count = 1000;  // 20 s: more than any test waits
    sched_ = std::make_unique<Scheduler>(store_, calls_.caller());
  }
  ~RecallTest() override {
    sched_->RequestStop();
    sched_->Join();
  }
  // Waits, within kWaitBound, until the lost-slave table no longer holds slave n.
  [[nodiscard]] bool WaitForgotten(int n) {
    const auto limit = std::chrono::steady_clock::now() + kWaitBound;
    while (store_.lost_slaves.Holds(Addr(n))) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }

  CallRecorder calls_;
};

// The only slave fell silent: its job waits, the slave is called again, its SLAVEHELLO admits it,
// it takes the waiting job and the request finishes. Once back, it is no longer called.
TEST_F(RecallTest, ASilentSlaveIsCalledAgainAndTakesTheWaitingWork) {
  Admit(1, 100);
  Intake(40, 10);
  Fail(1);  // the runner removed slave 1 for silence
  EXPECT_TRUE(store_.lost_slaves.Holds(Addr(1)));
  ASSERT_TRUE(sched_->Start());
  ASSERT_TRUE(calls_.WaitCalls(Addr(1), 1));
  ASSERT_TRUE(console_.WaitForWrite("Calling slave 127.0.0.11 again: it was removed for silence.\n",
                                    kWaitBound));

  console_.Clear();
  Admit(1, 100);  // its answer, as the listener admits it
  ASSERT_TRUE(console_.WaitForWrite("Scheduler relasing lock on global\n", kWaitBound));
  ASSERT_TRUE(WaitForgotten(1));
  EXPECT_LT(calls_.Count(Addr(1)), store_.timeouts.recall_count);
  Settle();
  EXPECT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(39,9) WORKING on 127.0.0.11"));
  Finish(1);
  EXPECT_TRUE(observer_.WaitFinished(1));
}

// A slave that never answers is called recall_count times, then left alone; one that left with
// SLAVEFAILED is never called. Neither keeps the loop from serving its events.
TEST_F(RecallTest, CallsAreBoundedAndOnlyForSilentSlaves) {
  Admit(1, 100);
  Admit(2, 100);
  Intake(40, 10);  // jobs 1 and 2, one on each slave
  Fail(1);
  {  // slave 2 reports SLAVEFAILED, as the listener handles it
    MutexLock lock(store_.global);
    RemoveSlave(store_, Addr(2));
    const int slot = FindJobSlot(store_.jobs, 2);
    ASSERT_GE(slot, 0);
    FailJobOfFailedSlave(store_, store_.jobs.records[slot]);
  }
  store_.timeouts.recall_count = 5;
  ASSERT_TRUE(sched_->Start());
  ASSERT_TRUE(calls_.WaitCalls(Addr(1), store_.timeouts.recall_count));
  ASSERT_TRUE(WaitForgotten(1));
  EXPECT_FALSE(store_.lost_slaves.Holds(Addr(2)));
  EXPECT_EQ(calls_.Count(Addr(2)), 0);

  console_.Clear();
  Admit(3, 100);  // a new slave still gets the waiting work, the lowest slot first
  ASSERT_TRUE(console_.WaitForWrite("Scheduler relasing lock on global\n", kWaitBound));
  Settle();
  EXPECT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(19,9) WORKING on 127.0.0.13",
                                  "Job 2 (20,0)->(39,9) PENDING"));
  EXPECT_EQ(calls_.Count(Addr(1)), store_.timeouts.recall_count);  // and no more
}

// The table keeps a bounded number of addresses: when full, the entry called most often gives
// way; remembering an address again starts its count afresh.
TEST(LostSlavesTest, FullTableDropsTheMostCalledAndRememberRestartsTheCount) {
  LostSlaves lost;
  for (uint32_t a = 1; a <= LostSlaves::kCapacity; ++a) lost.Remember(a, 0, 10);
  std::vector<uint32_t> out(LostSlaves::kCapacity);
  ASSERT_EQ(lost.TakeDue(10, 10, 3, std::span<uint32_t>(out.data(), 1)), 1);  // 1 called once
  lost.Remember(1000, 10, 10);
  EXPECT_FALSE(lost.Holds(1));
  EXPECT_TRUE(lost.Holds(1000));
  EXPECT_TRUE(lost.Holds(2));

  lost.Clear();
  lost.Remember(7, 0, 10);
  EXPECT_EQ(lost.TakeDue(9, 10, 2, out), 0);  // not due yet
  EXPECT_EQ(lost.NextDue(), 10);
  EXPECT_EQ(lost.TakeDue(10, 10, 2, out), 1);
  lost.Remember(7, 10, 10);  // removed again: two more calls
  EXPECT_EQ(lost.TakeDue(20, 10, 2, out), 1);
  EXPECT_EQ(lost.TakeDue(30, 10, 2, out), 1);
  EXPECT_FALSE(lost.Holds(7));
  EXPECT_EQ(lost.NextDue(), std::nullopt);
}

}  // namespace
}  // namespace dryx::schedtest
