// The scheduler's thread: the order in which it serves its events, and a request run through the
// loop from intake to completion, with the runners ending on their own threads meanwhile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sched/scheduler_fixture.h"

namespace dryx::schedtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int kBoundMs = static_cast<int>(kWaitBound.count() * 1000);

// The loop serves NewRequest before JobFailed when both are set: the new request takes the only
// idle slave, and the failed job, served next, finds none and waits.
TEST_F(SchedulerTest, LoopServesNewRequestBeforeJobFailed) {
  Admit(1, 100);
  Intake(40, 10);
  Fail(1);  // sets JobFailed; slave 1 is gone
  Admit(2, 100);
  store_.new_slave.Reset();
  Stage(30, 10);
  ASSERT_TRUE(sched_->Start());

  ASSERT_TRUE(store_.request_accepted.Wait(kBoundMs));
  store_.new_slave.Set();  // served after JobFailed; it prints once it is through
  ASSERT_TRUE(console_.WaitForWrite("Scheduler relasing lock on global\n", kWaitBound));
  sched_->RequestStop();
  sched_->Join();
  Settle();
  EXPECT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(39,9) PENDING",
                                  "Job 2 (0,0)->(29,9) WORKING on 127.0.0.12"));
}

// One request through the loop: taken on the only slave, split when a second slave arrives (the
// stop is asked, and the stopped runner's end comes back to the loop as an event), and retired
// once both parts end.
TEST_F(SchedulerTest, LoopTakesSplitsAndRetiresARequest) {
  Admit(1, 100);
  store_.new_slave.Reset();
  Stage(320, 480);
  ASSERT_TRUE(sched_->Start());
  ASSERT_TRUE(store_.request_accepted.Wait(kBoundMs));
  Settle();
  SetEstimate(1, 50);
  runners_.OnStop(1, {StopScript::End::kStopped, 100});
  console_.Clear();
  Admit(2, 100);
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  while (Jobs().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  Settle();
  EXPECT_THAT(Jobs(), ElementsAre("Job 1 (0,100)->(159,479) WORKING on 127.0.0.12",
                                  "Job 2 (160,100)->(319,479) WORKING on 127.0.0.11"));

  Finish(1);
  Finish(2);
  ASSERT_TRUE(observer_.WaitFinished(1));
  sched_->RequestStop();
  sched_->Join();
  EXPECT_EQ(LiveRequests(), 0);
  EXPECT_EQ(LiveJobs(), 0);
  EXPECT_THAT(Lines(ListId::kRequests), IsEmpty());
  EXPECT_THAT(Lines(ListId::kJobs), IsEmpty());
}

}  // namespace
}  // namespace dryx::schedtest
