// The scheduler's rebalancing: when a slave becomes free and nothing waits, the working job with
// the largest estimate (above 20) is stopped and its remaining rows are divided between the free
// slaves and its own slave. Also: which job end a JobStopped_Event stands for, merged job ends,
// a stopped job whose runner fails, and the JobTable's room.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "sched/scheduler_fixture.h"
#include "wire/protocol.h"

namespace dryx::schedtest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr const char* kReleasing = "Scheduler relasing lock on global\n";

struct NewSlaveCase {
  const char* name;
  std::vector<uint32_t> new_powers;  // slaves 2, 3, ... arriving while job 1 works on slave 1
  int32_t estimate;                  // job 1's
  int32_t stop_row;                  // where its runner stops when asked
  bool rebalancing;
  bool stops;                     // whether job 1 is stopped
  std::vector<std::string> jobs;  // the JobTable afterwards
};

void PrintTo(const NewSlaveCase& c, std::ostream* os) { *os << c.name; }

class NewSlaveRebalance : public SchedulerTest,
                          public ::testing::WithParamInterface<NewSlaveCase> {};

// Job 1 renders a 320x480 picture on slave 1 (power 100) when new slaves arrive.
TEST_P(NewSlaveRebalance, StopsAndSplitsTheLongestJob) {
  const NewSlaveCase& c = GetParam();
  store_.rebalancing = c.rebalancing;
  Admit(1, 100);
  Intake(320, 480);
  runners_.OnStop(1, {StopScript::End::kStopped, c.stop_row});
  SetEstimate(1, c.estimate);
  for (size_t k = 0; k < c.new_powers.size(); ++k) Admit(static_cast<int>(k + 2), c.new_powers[k]);
  console_.Clear();
  ServeNewSlave();

  EXPECT_THAT(Jobs(), ElementsAreArray(c.jobs));
  if (c.stops) {
    EXPECT_THAT(runners_.stopped(), ElementsAre(1u));
    EXPECT_EQ(console_.writes().back(), kReleasing);
  } else {
    EXPECT_THAT(runners_.stopped(), IsEmpty());
    EXPECT_THAT(console_.writes(), ElementsAre(kReleasing));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewSlaveRebalance,
    ::testing::Values(
        NewSlaveCase{"Estimate21",
                     {100},
                     21,
                     100,
                     true,
                     true,
                     {"Job 1 (0,100)->(159,479) WORKING on 127.0.0.12",
                      "Job 2 (160,100)->(319,479) WORKING on 127.0.0.11"}},
        NewSlaveCase{"Estimate20",
                     {100},
                     20,
                     100,
                     true,
                     false,
                     {"Job 1 (0,0)->(319,479) WORKING on 127.0.0.11"}},
        NewSlaveCase{"RebalancingOff",
                     {100},
                     50,
                     100,
                     false,
                     false,
                     {"Job 1 (0,0)->(319,479) WORKING on 127.0.0.11"}},
        // 220 and 100 columns: the new slave has twice the power
        NewSlaveCase{"FastNewSlave",
                     {200},
                     50,
                     100,
                     true,
                     true,
                     {"Job 1 (0,100)->(219,479) WORKING on 127.0.0.12",
                      "Job 2 (220,100)->(319,479) WORKING on 127.0.0.11"}},
        // shares 160, 80 and 80, in slot order with the job's own slave last
        NewSlaveCase{"TwoIdleSlaves",
                     {200, 100},
                     50,
                     100,
                     true,
                     true,
                     {"Job 1 (0,100)->(159,479) WORKING on 127.0.0.12",
                      "Job 2 (160,100)->(239,479) WORKING on 127.0.0.13",
                      "Job 3 (240,100)->(319,479) WORKING on 127.0.0.11"}},
        // no rows left: the job stays done and its request finishes; nothing is restarted
        NewSlaveCase{"AllRowsReceived", {100}, 21, 480, true, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Estimates 30 and 50: the 50 is stopped (above 20 and above the average 40).
TEST_F(SchedulerTest, NewSlaveStopsTheJobWithTheLargestEstimate) {
  Admit(1, 100);
  Admit(2, 100);
  Intake(40, 100);
  SetEstimate(1, 30);
  SetEstimate(2, 50);
  runners_.OnStop(2, {StopScript::End::kStopped, 10});
  Admit(3, 100);
  ServeNewSlave();

  EXPECT_THAT(runners_.stopped(), ElementsAre(2u));
  EXPECT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(19,99) WORKING on 127.0.0.11",
                                  "Job 2 (20,10)->(39,99) WORKING on 127.0.0.13"));
  EXPECT_EQ(store_.slaves.Find(Addr(2)).state, SlaveState::kIdle);
}

// Slaves that arrive one after another while a strip one split step wide has not sent a row yet
// (re-admissions under datagram loss do that): the first stop moves the strip whole, the next
// ones leave it where it is until a row of it has come. Stopping it at each arrival would move
// it from slave to slave before its first row, and its request would never end.
TEST_F(SchedulerTest, AStripMovedWholeBeforeItsFirstRowIsNotStoppedAgainUntilARowComes) {
  Admit(1, 100);
  Intake(20, 100);
  SetEstimate(1, 50);
  Admit(2, 100);
  ServeNewSlave();
  ASSERT_THAT(runners_.stopped(), ElementsAre(1u));
  ASSERT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(19,99) WORKING on 127.0.0.12"));

  SetEstimate(1, 50);
  Admit(3, 100);
  ServeNewSlave();
  EXPECT_THAT(runners_.stopped(), ElementsAre(1u)) << "no row since it was moved";
  EXPECT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(19,99) WORKING on 127.0.0.12"));

  SetNextRow(1, 5);  // rows 0 to 4 are in the picture
  runners_.OnStop(1, {StopScript::End::kStopped, 5});
  Admit(4, 100);
  ServeNewSlave();
  EXPECT_THAT(runners_.stopped(), ElementsAre(1u, 1u)) << "a row has come: the rule holds again";
  EXPECT_THAT(Jobs(), ElementsAre(::testing::StartsWith("Job 1 (0,5)->(19,99) WORKING on")));
}

// A job whose runner had to send copies of its commands and has no row yet is not stopped: the
// stop is obeyed only after a row, and the scheduler would wait on the copies meanwhile. Once a
// row has come it is stopped as before.
TEST_F(SchedulerTest, AJobWaitingOnCopiesForItsFirstRowIsNotStopped) {
  Admit(1, 100);
  Intake(320, 480);
  SetEstimate(1, 50);
  {
    MutexLock lock(store_.global);
    JobResent(store_, FindJobSlot(store_.jobs, 1)) = true;
  }
  Admit(2, 100);
  ServeNewSlave();
  EXPECT_THAT(runners_.stopped(), IsEmpty());
  EXPECT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(319,479) WORKING on 127.0.0.11"));

  SetNextRow(1, 1);
  runners_.OnStop(1, {StopScript::End::kStopped, 1});
  Admit(3, 100);
  ServeNewSlave();
  EXPECT_THAT(runners_.stopped(), ElementsAre(1u));
}

// A strip that could be divided is stopped again before its first row: each stop halves it.
TEST_F(SchedulerTest, AStripDividedBeforeItsFirstRowMayBeStoppedAgain) {
  Admit(1, 100);
  Intake(40, 100);
  SetEstimate(1, 50);
  Admit(2, 100);
  ServeNewSlave();
  ASSERT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(19,99) WORKING on 127.0.0.12",
                                  "Job 2 (20,0)->(39,99) WORKING on 127.0.0.11"));
  SetEstimate(1, 50);
  SetEstimate(2, 30);
  Admit(3, 100);
  ServeNewSlave();
  EXPECT_THAT(runners_.stopped(), ElementsAre(1u, 1u));
}

// A job that is ending already (every row in, or its slave's completion come) is not stopped for
// a slave that arrives: the stop would race with its end.
enum class Ending { kAllRowsIn, kCompletionCame, kRequestFailedCame };

class EndingJob : public SchedulerTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(EndingJob, IsNotStoppedForANewSlave) {
  Admit(1, 100);
  Intake(320, 480);
  SetEstimate(1, 1000);
  {
    MutexLock lock(store_.global);
    const int slot = FindJobSlot(store_.jobs, 1);
    ASSERT_GE(slot, 0);
    JobRecord& job = store_.jobs.records[slot];
    switch (GetParam()) {
      case Ending::kAllRowsIn:
        JobNextRow(store_, slot) = job.y1 + 1;
        break;
      case Ending::kCompletionCame:
        job.last_received = MakeDatagram(kCompletion, 480);
        break;
      case Ending::kRequestFailedCame:
        job.last_received = MakeDatagram(kRequestFailed);
        break;
    }
  }
  Admit(2, 100);
  ServeNewSlave();
  EXPECT_THAT(runners_.stopped(), IsEmpty());
  EXPECT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(319,479) WORKING on 127.0.0.11"));
}

INSTANTIATE_TEST_SUITE_P(Ends, EndingJob,
                         ::testing::Values(Ending::kAllRowsIn, Ending::kCompletionCame,
                                           Ending::kRequestFailedCame));

// After a normal end that freed a slave of the same power as the stopped job's own: 160 and 160
// columns, the freed slave taking the left part under the job's id.
TEST_F(SchedulerTest, JobEndSplitsTheStoppedJobWithTheFreedSlave) {
  Admit(1, 100);
  Admit(2, 100);
  Intake(640, 480);
  ASSERT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(319,479) WORKING on 127.0.0.11",
                                  "Job 2 (320,0)->(639,479) WORKING on 127.0.0.12"));
  SetEstimate(2, 50);
  runners_.OnStop(2, {StopScript::End::kStopped, 200});
  Finish(1);
  console_.Clear();
  ServeJobStopped();

  EXPECT_THAT(runners_.stopped(), ElementsAre(2u));
  EXPECT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(319,479) DONE",
                                  "Job 2 (320,200)->(479,479) WORKING on 127.0.0.11",
                                  "Job 3 (480,200)->(639,479) WORKING on 127.0.0.12"));
  // Two services: the job end that asks the stop, then the stopped end that splits the rest.
  EXPECT_THAT(console_.writes(),
              ElementsAre("JobStopped_Event Detected  & Scheduler acquired lock\n", kReleasing,
                          "JobStopped_Event Detected  & Scheduler acquired lock\n", kReleasing));
  EXPECT_EQ(LiveRequests(), 1);
}

// The job end a JobStopped_Event stands for is the one that has just happened, not the done job
// in the lowest slot: here that older job's slave has since been given other work, and the job
// that has just ended is the last of its request.
TEST_F(SchedulerTest, JobEndUsesTheJobThatHasJustEnded) {
  Admit(1, 100);
  Admit(2, 100);
  Intake(40, 100);  // request 1: job 1 on slave 1, job 2 on slave 2
  Finish(1);
  ServeJobStopped();  // nothing to stop: job 1 stays done in slot 0, its request live
  Intake(20, 100);    // request 2: job 3 on slave 1
  Admit(3, 300);
  ServeNewSlave();  // nothing to stop yet
  Intake(20, 100);  // request 3: job 4 on slave 3
  ASSERT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(19,99) DONE",
                                  "Job 2 (20,0)->(39,99) WORKING on 127.0.0.12",
                                  "Job 3 (0,0)->(19,99) WORKING on 127.0.0.11",
                                  "Job 4 (0,0)->(19,99) WORKING on 127.0.0.13"));
  SetEstimate(2, 50);
  SetEstimate(3, 10);
  runners_.OnStop(2, {StopScript::End::kStopped, 50});
  Finish(4);
  ServeJobStopped();

  EXPECT_THAT(observer_.finished(), ElementsAre(3u)) << "request 3 has all its jobs done";
  EXPECT_THAT(runners_.stopped(), ElementsAre(2u));
  EXPECT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(19,99) DONE",
                                  "Job 2 (20,50)->(39,99) WORKING on 127.0.0.13",
                                  "Job 3 (0,0)->(19,99) WORKING on 127.0.0.11"));
  EXPECT_EQ(store_.slaves.Find(Addr(2)).state, SlaveState::kIdle);
}

class MergedJobEnds : public SchedulerTest, public ::testing::WithParamInterface<bool> {};

// Two runners end before the scheduler wakes: one JobStopped_Event, and both requests are checked
// for completion (with or without another job still working).
TEST_P(MergedJobEnds, BothRequestsAreCompleted) {
  const bool third_working = GetParam();
  const int requests = third_working ? 3 : 2;
  for (int r = 1; r <= requests; ++r) {
    Admit(r, 100);
    Intake(20, 10);  // request r: job r on slave r
  }
  Finish(1);
  Finish(2);
  console_.Clear();
  ServeJobStopped();

  EXPECT_THAT(observer_.finished(), UnorderedElementsAre(1u, 2u));
  EXPECT_EQ(LiveRequests(), requests - 2);
  EXPECT_FALSE(store_.job_stopped.IsSet());
  if (third_working) {
    EXPECT_THAT(Jobs(), ElementsAre("Job 3 (0,0)->(19,9) WORKING on 127.0.0.13"));
    EXPECT_THAT(console_.writes(),
                ElementsAre("JobStopped_Event Detected  & Scheduler acquired lock\n", kReleasing));
  } else {  // nothing works: the requests are checked and nothing more is printed
    EXPECT_THAT(console_.writes(),
                ElementsAre("JobStopped_Event Detected  & Scheduler acquired lock\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MergedJobEnds, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "AnotherJobWorking" : "NothingElseWorking");
});

class StopThatFails : public SchedulerTest,
                      public ::testing::WithParamInterface<StopScript::End> {};

// A job asked to stop that fails instead is not restarted as a stopped job, whatever exit code
// its runner ends with: -1 after its own failure, 0 when the listener cancelled it because its
// slave reported failure. Its rows stay as they were (it had resumed at row 100) and it goes the
// failed-job way.
TEST_P(StopThatFails, TheJobIsReassignedAsAFailedOne) {
  Admit(1, 100);
  Intake(320, 480);
  SetEstimate(1, 50);
  runners_.OnStop(1, {StopScript::End::kStopped, 100});
  Admit(2, 100);
  ServeNewSlave();
  ASSERT_THAT(Jobs(), ElementsAre("Job 1 (0,100)->(159,479) WORKING on 127.0.0.12",
                                  "Job 2 (160,100)->(319,479) WORKING on 127.0.0.11"));
  SetEstimate(1, 50);
  runners_.OnStop(1, {GetParam(), -1});
  Admit(3, 100);
  ServeNewSlave();

  EXPECT_THAT(runners_.stopped(), ElementsAre(1u, 1u));
  EXPECT_THAT(Jobs(), ElementsAre("Job 1 (0,100)->(159,479) FAILED",
                                  "Job 2 (160,100)->(319,479) WORKING on 127.0.0.11"));
  EXPECT_EQ(store_.slaves.Find(Addr(3)).state, SlaveState::kIdle);
  EXPECT_TRUE(store_.job_failed.IsSet());

  ServeJobFailed();
  EXPECT_THAT(Jobs(), ElementsAre("Job 1 (0,100)->(159,479) WORKING on 127.0.0.13",
                                  "Job 2 (160,100)->(319,479) WORKING on 127.0.0.11"));
}

INSTANTIATE_TEST_SUITE_P(Ends, StopThatFails,
                         ::testing::Values(StopScript::End::kFailed, StopScript::End::kSlaveFailed),
                         [](const auto& info) {
                           return std::string(info.param == StopScript::End::kFailed
                                                  ? "RunnerFails"
                                                  : "SlaveReportsFailure");
                         });

// A new slave while no job works: nothing to do and nothing printed.
TEST_F(SchedulerTest, NewSlaveWithNothingWorkingDoesNothing) {
  Admit(1, 100);
  Intake(20, 10);
  Finish(1);  // its request stays live until the job end is served
  Admit(2, 100);
  console_.Clear();
  ServeNewSlave();

  EXPECT_THAT(console_.writes(), IsEmpty());
  EXPECT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(19,9) DONE"));
  EXPECT_EQ(store_.runners.size(), 1u);
}

// The split after a new slave makes no more new jobs than the JobTable has room for.
TEST_F(SchedulerTest, NewSlaveSplitMakesNoMorePartsThanFreeJobSlots) {
  FillJobTable(kJobSlots - 2);
  Admit(1, 100);
  Intake(320, 480);  // job 1 in the second-to-last slot
  SetEstimate(1, 50);
  runners_.OnStop(1, {StopScript::End::kStopped, 100});
  Admit(2, 100);
  Admit(3, 100);
  ServeNewSlave();

  EXPECT_EQ(LiveJobs(), kJobSlots);
  EXPECT_EQ(Describe(JobById(1)), "Job 1 (0,100)->(159,479) WORKING on 127.0.0.12");
  EXPECT_EQ(Describe(JobById(2)), "Job 2 (160,100)->(319,479) WORKING on 127.0.0.11");
  EXPECT_EQ(store_.slaves.Find(Addr(3)).state, SlaveState::kIdle);
  for (const StartedRunner& r : runners_.started()) EXPECT_GE(r.slot, 0) << "job " << r.job_id;
}

// With the JobTable full, a job end stops nothing: the split would have nowhere to put a part.
TEST_F(SchedulerTest, JobEndStopsNothingWhenTheJobTableIsFull) {
  FillJobTable(kJobSlots - 2);
  Admit(1, 100);
  Admit(2, 100);
  Intake(640, 480);
  SetEstimate(2, 50);
  Finish(1);
  ServeJobStopped();

  EXPECT_THAT(runners_.stopped(), IsEmpty());
  EXPECT_EQ(Describe(JobById(2)), "Job 2 (320,0)->(639,479) WORKING on 127.0.0.12");
}

// A job stopped after its last row has nothing left: it is not restarted (no runner on an empty
// row range, no slave made busy for it), and its request, whose every job is done, finishes at
// once, after a new slave and after another job's end alike.
TEST_F(SchedulerTest, JobStoppedWithNoRowsLeftFinishesItsRequestAfterANewSlave) {
  Admit(1, 100);
  Intake(320, 480);
  SetEstimate(1, 21);
  runners_.OnStop(1, {StopScript::End::kStopped, 480});
  Admit(2, 100);
  ServeNewSlave();

  EXPECT_THAT(runners_.stopped(), ElementsAre(1u));
  EXPECT_THAT(Jobs(), IsEmpty());
  EXPECT_EQ(LiveRequests(), 0);
  EXPECT_THAT(observer_.finished(), ElementsAre(1u));
  EXPECT_THAT(Lines(ListId::kJobs), IsEmpty());
  EXPECT_EQ(store_.slaves.Find(Addr(1)).state, SlaveState::kIdle);
  EXPECT_EQ(store_.slaves.Find(Addr(2)).state, SlaveState::kIdle);
}

TEST_F(SchedulerTest, JobStoppedWithNoRowsLeftFinishesItsRequestAfterAJobEnd) {
  Admit(1, 100);
  Admit(2, 100);
  Intake(640, 480);
  SetEstimate(2, 50);
  runners_.OnStop(2, {StopScript::End::kStopped, 480});
  Finish(1);
  ServeJobStopped();

  EXPECT_THAT(runners_.stopped(), ElementsAre(2u));
  EXPECT_THAT(Jobs(), IsEmpty());
  EXPECT_EQ(LiveRequests(), 0);
  EXPECT_THAT(observer_.finished(), ElementsAre(1u));
  EXPECT_EQ(store_.slaves.Find(Addr(1)).state, SlaveState::kIdle);
  EXPECT_EQ(store_.slaves.Find(Addr(2)).state, SlaveState::kIdle);
}

}  // namespace
}  // namespace dryx::schedtest
