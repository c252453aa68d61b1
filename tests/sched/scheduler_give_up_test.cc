// Requests the scheduler gives up on: one that has failed (a slave answered REQUESTFAILED) is
// neither rebalanced nor given new slaves, and one the operator cancelled has its waiting jobs
// dropped, its working jobs stopped after their row, and leaves as cancelled, its slaves idle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/progress.h"
#include "core/request_changes.h"
#include "sched/scheduler_fixture.h"

namespace dryx::schedtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class GiveUpTest : public SchedulerTest {
 protected:
  void Cancel(uint32_t request_id) {
    {
      MutexLock lock(store_.closed_mu);
      store_.cancelled_requests.push_back(request_id);
    }
    sched_->ServeCancelled();
    Settle();
    ServeStops();
  }
  // A slave answered REQUESTFAILED for request `id`, as its runner tells it.
  void FailRequest(uint32_t id) {
    MutexLock lock(store_.global);
    MarkRequestFailed(store_, id, "slave 127.0.0.11 answered REQUESTFAILED");
  }
};

TEST_F(GiveUpTest, AFailedRequestIsNotSplitOntoANewSlave) {
  Admit(1, 100);
  Intake(320, 480);
  SetEstimate(1, 1000);
  FailRequest(1);
  Admit(2, 100);
  ServeNewSlave();
  EXPECT_THAT(runners_.stopped(), IsEmpty());
  EXPECT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(319,479) WORKING on 127.0.0.11"));
}

TEST_F(GiveUpTest, AFailedRequestsWaitingJobsAreDroppedAndItEndsAsFailed) {
  Admit(1, 100);
  Admit(2, 100);
  Intake(200, 100);
  ASSERT_EQ(LiveJobs(), 2);
  FailRequest(1);
  ASSERT_TRUE(runners_.Fail(2));  // its slave is lost: the strip is not given to slave 1
  ServeJobFailed();
  EXPECT_EQ(runners_.started().size(), 2u);
  ASSERT_TRUE(runners_.Finish(1));
  ServeJobStopped();
  ASSERT_TRUE(observer_.WaitFinished(1));
  EXPECT_EQ(store_.progress.Outcome(1).outcome, RequestOutcome::kFailed);
  EXPECT_EQ(LiveJobs(), 0);
}

TEST_F(GiveUpTest, CancelStopsWorkingJobsDropsWaitingOnesAndFreesTheSlaves) {
  Admit(1, 100);
  Intake(320, 480);  // request 1 works on slave 1
  Intake(64, 48);    // request 2 waits: no idle slave
  ASSERT_EQ(Request(2).state, RequestState::kPending);

  Cancel(2);
  ASSERT_TRUE(observer_.WaitFinished(2));
  EXPECT_EQ(store_.progress.Outcome(2).text, "Request 2 cancelled.");
  EXPECT_THAT(runners_.stopped(), IsEmpty()) << "a waiting request stops nobody";

  runners_.OnStop(1, {StopScript::End::kStopped, 100});
  Cancel(1);
  ASSERT_TRUE(observer_.WaitFinished(1));
  EXPECT_THAT(runners_.stopped(), ElementsAre(1u));
  EXPECT_EQ(store_.progress.Outcome(1).outcome, RequestOutcome::kCancelled);
  EXPECT_EQ(LiveJobs(), 0) << "the rows left are not started again";
  EXPECT_EQ(LiveRequests(), 0);
  EXPECT_THAT(Lines(ListId::kSlaves), ElementsAre("127.0.0.11 power = 100 [IDLE]"));
  EXPECT_THAT(Lines(ListId::kRequests), IsEmpty());
}

// The slave a cancel frees takes the request that waits for one, in either mode.
class CancelFreesTheSlave : public GiveUpTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CancelFreesTheSlave, ForTheWaitingRequest) {
  store_.adaptive = GetParam();
  Admit(1, 100);
  Intake(200, 200);  // request 1 works on slave 1
  Intake(100, 100);  // request 2 waits: no idle slave
  ASSERT_EQ(Request(2).state, RequestState::kPending);
  runners_.OnStop(1, {StopScript::End::kStopped, 10});
  Cancel(1);
  ASSERT_TRUE(observer_.WaitFinished(1));
  EXPECT_EQ(Request(2).state, RequestState::kWorking);
  EXPECT_THAT(Jobs(), ElementsAre("Job 2 (0,0)->(99,99) WORKING on 127.0.0.11"));
  EXPECT_THAT(Lines(ListId::kRequests), ElementsAre("Request 2 (100x100) [WORKING]"));
}

INSTANTIATE_TEST_SUITE_P(Modes, CancelFreesTheSlave, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "adaptive" : "plain";
                         });

TEST_F(GiveUpTest, CancellingAnEndedRequestChangesNothing) {
  Admit(1, 100);
  Intake(10, 10);
  ASSERT_TRUE(runners_.Finish(1));
  ServeJobStopped();
  ASSERT_TRUE(observer_.WaitFinished(1));
  Cancel(1);
  Cancel(7);
  EXPECT_EQ(store_.progress.Outcome(1).outcome, RequestOutcome::kFinished);
  EXPECT_THAT(observer_.finished(), ElementsAre(1u));
}

}  // namespace
}  // namespace dryx::schedtest
