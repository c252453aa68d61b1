// The scheduler's service of failed and pending jobs: failed jobs given to idle slaves after
// JobFailed, waiting jobs served before any rebalancing after a job end or a new slave, the
// split's limits, the JobTable's room, and waiting jobs that have nothing left to render.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "sched/scheduler_fixture.h"

namespace dryx::schedtest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A failed job keeps its id and slot with its first columns on the first idle slave; the rest of
// its columns go to a new job on the next one (60 and 40: the division 40 and 60 costs the same
// but is visited later). Both render all the job's rows.
TEST_F(SchedulerTest, FailedJobSplitsOverTheIdleSlaves) {
  Admit(1, 100);
  Admit(2, 100);
  Intake(200, 480);
  ASSERT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(99,479) WORKING on 127.0.0.11",
                                  "Job 2 (100,0)->(199,479) WORKING on 127.0.0.12"));
  Fail(2);
  EXPECT_TRUE(store_.job_failed.IsSet());
  EXPECT_EQ(store_.slaves.Find(Addr(2)).address, 0u) << "the failed slave is still known";
  Admit(3, 100);
  Admit(4, 100);
  ServeJobFailed();

  EXPECT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(99,479) WORKING on 127.0.0.11",
                                  "Job 2 (100,0)->(159,479) WORKING on 127.0.0.13",
                                  "Job 3 (160,0)->(199,479) WORKING on 127.0.0.14"));
  EXPECT_THAT(StartedRunners(), Contains("Job 2 (100,0)->(159,479) on 127.0.0.13"));
  EXPECT_THAT(StartedRunners(), Contains("Job 3 (160,0)->(199,479) on 127.0.0.14"));
  EXPECT_EQ(store_.slaves.Find(Addr(3)).state, SlaveState::kBusy);
  EXPECT_EQ(store_.slaves.Find(Addr(4)).state, SlaveState::kBusy);
}

struct FailedCase {
  const char* name;
  int idle_slaves;
  std::vector<std::string> jobs;
};

void PrintTo(const FailedCase& c, std::ostream* os) { *os << c.name; }

class ThreeFailedJobs : public SchedulerTest, public ::testing::WithParamInterface<FailedCase> {};

// More failed jobs than idle slaves: the lowest slots are served, the others become pending but
// their lines keep saying "[FAILED]"; the request's line is left alone.
TEST_P(ThreeFailedJobs, LowestSlotsServedOthersPending) {
  const FailedCase& c = GetParam();
  for (int k = 1; k <= 3; ++k) Admit(k, 100);
  Intake(60, 20);
  ASSERT_EQ(LiveJobs(), 3);
  for (uint32_t id = 1; id <= 3; ++id) Fail(id);
  for (int k = 0; k < c.idle_slaves; ++k) Admit(4 + k, 100);
  ServeJobFailed();

  EXPECT_THAT(Jobs(), ElementsAreArray(c.jobs));
  std::vector<std::string> lines = Lines(ListId::kJobs);
  EXPECT_THAT(lines, Contains("Job 2 (20,0)->(39,19) of Request 1 [FAILED]"));
  EXPECT_THAT(lines, Contains("Job 3 (40,0)->(59,19) of Request 1 [FAILED]"));
  EXPECT_THAT(Lines(ListId::kRequests), ElementsAre("Request 1 (60x20) [WORKING]"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreeFailedJobs,
                         ::testing::Values(FailedCase{"NoIdleSlave",
                                                      0,
                                                      {"Job 1 (0,0)->(19,19) PENDING",
                                                       "Job 2 (20,0)->(39,19) PENDING",
                                                       "Job 3 (40,0)->(59,19) PENDING"}},
                                           FailedCase{"OneIdleSlave",
                                                      1,
                                                      {"Job 1 (0,0)->(19,19) WORKING on 127.0.0.14",
                                                       "Job 2 (20,0)->(39,19) PENDING",
                                                       "Job 3 (40,0)->(59,19) PENDING"}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PendingCase {
  const char* name;
  int new_slaves;  // of power 100
  std::vector<std::string> jobs;
};

void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }

class PendingRequest : public SchedulerTest, public ::testing::WithParamInterface<PendingCase> {};

// A pending request starts on the new slave (split by columns over every idle slave) and its line
// says "[WORKING]".
TEST_P(PendingRequest, StartsWhenASlaveArrives) {
  const PendingCase& c = GetParam();
  Intake(64, 48);
  ASSERT_EQ(Request(1).state, RequestState::kPending);
  for (int k = 1; k <= c.new_slaves; ++k) Admit(k, 100);
  console_.Clear();
  ServeNewSlave();

  EXPECT_THAT(Jobs(), ElementsAreArray(c.jobs));
  EXPECT_EQ(Request(1).state, RequestState::kWorking);
  EXPECT_THAT(Lines(ListId::kRequests), ElementsAre("Request 1 (64x48) [WORKING]"));
  EXPECT_THAT(console_.writes(), ElementsAre("Scheduler relasing lock on global\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PendingRequest,
    ::testing::Values(PendingCase{"OneSlave", 1, {"Job 1 (0,0)->(63,47) WORKING on 127.0.0.11"}},
                      PendingCase{"TwoSlaves",
                                  2,
                                  {"Job 1 (0,0)->(23,47) WORKING on 127.0.0.11",
                                   "Job 2 (24,0)->(63,47) WORKING on 127.0.0.12"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two pending pictures and two equal slaves: each slave takes one whole picture, the first
// request's on the first slave.
TEST_F(SchedulerTest, TwoPendingRequestsTakeOneSlaveEach) {
  Intake(640, 480);
  Intake(320, 480);
  Admit(1, 100);
  Admit(2, 100);
  ServeNewSlave();

  EXPECT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(639,479) WORKING on 127.0.0.11",
                                  "Job 2 (0,0)->(319,479) WORKING on 127.0.0.12"));
  EXPECT_THAT(Lines(ListId::kRequests),
              ElementsAre("Request 1 (640x480) [WORKING]", "Request 2 (320x480) [WORKING]"));
}

// Two pending requests and one new slave: only the job in the lower slot starts.
TEST_F(SchedulerTest, OneNewSlaveServesTheLowerPendingSlotOnly) {
  Intake(640, 480);
  Intake(320, 480);
  Admit(1, 100);
  ServeNewSlave();

  EXPECT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(639,479) WORKING on 127.0.0.11",
                                  "Job 2 (0,0)->(319,479) PENDING"));
  EXPECT_EQ(Request(2).state, RequestState::kPending);
  EXPECT_THAT(Lines(ListId::kRequests),
              ElementsAre("Request 1 (640x480) [WORKING]", "Request 2 (320x480) [PENDING]"));
}

// A job end while a job waits: no working job is stopped, however long; the freed slave takes
// the waiting job.
TEST_F(SchedulerTest, JobEndServesThePendingJobInsteadOfRebalancing) {
  Admit(1, 100);
  Admit(2, 100);
  Intake(40, 10);
  Intake(30, 10);
  ASSERT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(19,9) WORKING on 127.0.0.11",
                                  "Job 2 (20,0)->(39,9) WORKING on 127.0.0.12",
                                  "Job 3 (0,0)->(29,9) PENDING"));
  SetEstimate(2, 50);
  Finish(1);
  console_.Clear();
  ServeJobStopped();

  EXPECT_THAT(runners_.stopped(), IsEmpty());
  EXPECT_THAT(Jobs(),
              ElementsAre("Job 1 (0,0)->(19,9) DONE", "Job 2 (20,0)->(39,9) WORKING on 127.0.0.12",
                          "Job 3 (0,0)->(29,9) WORKING on 127.0.0.11"));
  EXPECT_THAT(Lines(ListId::kRequests),
              ElementsAre("Request 1 (40x10) [WORKING]", "Request 2 (30x10) [WORKING]"));
  EXPECT_THAT(console_.writes(),
              ElementsAre("JobStopped_Event Detected  & Scheduler acquired lock\n",
                          "Scheduler relasing lock on global\n"));
}

class WaitingJobsBeyondTheSplit : public SchedulerTest,
                                  public ::testing::WithParamInterface<bool> {};

// Nine waiting jobs and ten idle slaves: one split takes at most 8 pieces over at most 8 slaves.
// The ninth job waits (a failed one becomes pending); the slaves beyond the eighth stay idle.
TEST_P(WaitingJobsBeyondTheSplit, AtMostEightPiecesAndEightSlaves) {
  const bool after_failure = GetParam();
  for (int r = 1; r <= 9; ++r) {
    if (after_failure) Admit(20 + r, 100);  // each request on a slave of its own, failing later
    Intake(20, 10);
  }
  if (after_failure) {
    for (uint32_t id = 1; id <= 9; ++id) Fail(id);
  }
  for (int k = 1; k <= 10; ++k) Admit(k, 100);
  if (after_failure) {
    ServeJobFailed();
  } else {
    ServeNewSlave();
  }

  std::set<uint32_t> used;
  for (uint32_t id = 1; id <= 8; ++id) {
    const JobRecord j = JobById(id);
    SCOPED_TRACE(Describe(j));
    EXPECT_EQ(j.state, JobState::kWorking);
    EXPECT_EQ(j.x0, 0);
    EXPECT_EQ(j.x1, 19);
    used.insert(j.slave.address);
  }
  EXPECT_EQ(JobById(9).state, JobState::kPending);
  EXPECT_EQ(LiveJobs(), 9) << "a waiting job was split";
  std::set<uint32_t> first_eight;
  for (int k = 1; k <= 8; ++k) first_eight.insert(Addr(k));
  EXPECT_EQ(used, first_eight);
  EXPECT_EQ(store_.slaves.Find(Addr(9)).state, SlaveState::kIdle);
  EXPECT_EQ(store_.slaves.Find(Addr(10)).state, SlaveState::kIdle);
}

INSTANTIATE_TEST_SUITE_P(Services, WaitingJobsBeyondTheSplit, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "JobFailed" : "NewSlave");
                         });

// A waiting job is split into no more parts than the JobTable has room for: with one free slot,
// two parts on two of the three idle slaves, and every runner finds its job.
TEST_F(SchedulerTest, ReassignmentMakesNoMorePartsThanFreeJobSlots) {
  FillJobTable(kJobSlots - 2);
  Intake(60, 20);  // pending, in the second-to-last slot
  for (int k = 1; k <= 3; ++k) Admit(k, 100);
  ServeNewSlave();

  EXPECT_EQ(LiveJobs(), kJobSlots);
  EXPECT_EQ(Describe(JobById(1)), "Job 1 (0,0)->(39,19) WORKING on 127.0.0.11");
  EXPECT_EQ(Describe(JobById(2)), "Job 2 (40,0)->(59,19) WORKING on 127.0.0.12");
  EXPECT_EQ(store_.slaves.Find(Addr(3)).state, SlaveState::kIdle);
  for (const StartedRunner& r : runners_.started()) EXPECT_GE(r.slot, 0) << "job " << r.job_id;
}

// The intake starts no more strips than the JobTable has room for.
TEST_F(SchedulerTest, IntakeMakesNoMoreStripsThanFreeJobSlots) {
  FillJobTable(kJobSlots - 1);
  for (int k = 1; k <= 3; ++k) Admit(k, 100);
  Intake(60, 20);

  EXPECT_EQ(LiveJobs(), kJobSlots);
  EXPECT_EQ(Describe(JobById(1)), "Job 1 (0,0)->(59,19) WORKING on 127.0.0.11");
  EXPECT_EQ(store_.runners.size(), 1u);
}

// A failed strip without columns (a slave whose share was 0) has nothing to render: it is done,
// and its request finishes with its other jobs instead of waiting for ever.
TEST_F(SchedulerTest, FailedJobWithoutColumnsIsDone) {
  Admit(1, 90);
  Admit(2, 60);
  Admit(3, 30);
  Intake(50, 30);
  ASSERT_EQ(Describe(JobById(3)), "Job 3 (50,0)->(49,29) WORKING on 127.0.0.13");
  Fail(3);
  ServeJobFailed();
  EXPECT_EQ(Describe(JobById(3)), "Job 3 (50,0)->(49,29) DONE");
  EXPECT_THAT(Lines(ListId::kJobs), Contains("Job 3 (50,0)->(49,29) of Request 1 [DONE]"));

  Finish(1);
  Finish(2);
  ServeJobStopped();
  EXPECT_EQ(LiveRequests(), 0);
  EXPECT_EQ(LiveJobs(), 0);
  EXPECT_THAT(observer_.finished(), ElementsAre(1u));
}

// A waiting job whose rows are all rendered is done, not given to a slave.
TEST_F(SchedulerTest, PendingJobWithoutRowsIsDone) {
  Intake(20, 10);
  {
    MutexLock lock(store_.global);
    store_.jobs.records[0].y0 = 10;
  }
  Admit(1, 100);
  ServeNewSlave();

  EXPECT_EQ(LiveRequests(), 0);
  EXPECT_THAT(observer_.finished(), ElementsAre(1u));
  EXPECT_EQ(store_.runners.size(), 0u);
  EXPECT_EQ(store_.slaves.Find(Addr(1)).state, SlaveState::kIdle);
}

}  // namespace
}  // namespace dryx::schedtest
