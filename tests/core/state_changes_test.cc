// The job and slave state changes: each rewrites its own job's or slave's line and no other, from
// the record's own fields; a runner's ends leave the tables, lines and events the scheduler
// relies on; a front end that sees a slave's line change finds the Slave Table already changed.
#include "core/state_changes.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/operator_lists.h"
#include "core/store.h"
#include "platform/clock.h"
#include "testing/fake_net.h"
#include "testing/recording_log.h"

namespace dryx {
namespace {

// Slave n lives at 127.0.0.(10 + n), network order, with power 100 + n.
uint32_t Addr(int n) { return HostToNetworkAddress(0x7F00000Au + static_cast<uint32_t>(n)); }
uint32_t Power(int n) { return 100 + static_cast<uint32_t>(n); }

class StateChangesTest : public ::testing::Test {
 protected:
  StateChangesTest() { store_.slaves.Create(); }
  // The state changes never print: their callers' lines stay where they were.
  ~StateChangesTest() override { EXPECT_EQ(console_.text(), ""); }

  // Job `id` of request 1, columns x0..x1 of rows 0..19, on slave n: the slave admitted, the job
  // given to it and stored as the scheduler's StartJob leaves it, then registered by its runner.
  // Returns the runner's copy of the record.
  JobRecord StartOn(uint32_t id, int n, int32_t x0, int32_t x1) {
    MutexLock lock(store_.global);
    AdmitSlave(store_, Addr(n), Power(n));
    SlaveRecord slave = store_.slaves.Find(Addr(n));
    JobRecord job;
    job.job_id = id;
    job.request_id = 1;
    job.x0 = x0;
    job.x1 = x1;
    job.y1 = 19;
    AssignJob(store_, job, slave);
    job.reply_event = std::make_shared<Event>(ResetMode::kAutomatic);
    EXPECT_GE(StoreJob(store_.jobs, job), 0);
    EXPECT_GE(RegisterRunner(store_, job), 0);
    return job;
  }

  int SlotOf(uint32_t job_id) {
    MutexLock lock(store_.global);
    return FindJobSlot(store_.jobs, job_id);
  }

  [[nodiscard]] std::vector<std::string> Lines(ListId list) const {
    return store_.lists.Lines(list);
  }

  testing::FakeNet net_;
  testing::RecordingLog console_;
  NullObserver observer_;
  Store store_{net_, SteadyClock(), console_, observer_};
};

// Each state's word, on the line of the record's own fields; job 12's line (whose key starts
// like job 1's) and every other line stay as they were, and list_index points at the new line.
TEST_F(StateChangesTest, SetJobStateRewritesOnlyItsOwnJobsLine) {
  const struct {
    JobState state;
    const char* line;
  } kCases[] = {
      {JobState::kWorking, "Job 1 (2,5)->(9,19) of Request 3 [WORKING]"},
      {JobState::kFailed, "Job 1 (2,5)->(9,19) of Request 3 [FAILED]"},
      {JobState::kPending, "Job 1 (2,5)->(9,19) of Request 3 [PENDING]"},
      {JobState::kDone, "Job 1 (2,5)->(9,19) of Request 3 [DONE]"},
  };
  const std::vector<std::string> others = {"Job 12 (0,0)->(1,19) of Request 3 [WORKING]",
                                           "Job 2 (10,0)->(19,19) of Request 3 [PENDING]"};
  for (const auto& c : kCases) {
    store_.lists.Clear();
    for (const std::string& line : others) store_.lists.Add(ListId::kJobs, line);
    store_.lists.Add(ListId::kJobs, "Job 1 (2,5)->(9,19) of Request 3 [OLD]");
    JobRecord job;
    job.job_id = 1;
    job.request_id = 3;
    job.x0 = 2;
    job.y0 = 5;
    job.x1 = 9;
    job.y1 = 19;
    {
      MutexLock lock(store_.global);
      SetJobState(store_, job, c.state);
    }
    EXPECT_EQ(job.state, c.state);
    const std::vector<std::string> lines = Lines(ListId::kJobs);
    ASSERT_EQ(lines.size(), 3u) << c.line;
    EXPECT_EQ(lines, (std::vector<std::string>{c.line, others[0], others[1]}));
    ASSERT_GE(job.list_index, 0);
    EXPECT_EQ(lines[static_cast<size_t>(job.list_index)], c.line);
  }
}

// A runner's registration keeps a stop the scheduler asked for between StartJob and the runner's
// first step (the runner's own copy still says "no stop"), and lists the job and its slave as
// working with the slave busy.
TEST_F(StateChangesTest, RegisterRunnerKeepsAStopAskedMeanwhile) {
  SlaveRecord slave{Addr(1), Power(1), SlaveState::kIdle, 0};
  JobRecord job;
  job.job_id = 4;
  job.request_id = 1;
  job.x1 = 9;
  job.y1 = 19;
  MutexLock lock(store_.global);
  AssignJob(store_, job, slave);
  const int slot = StoreJob(store_.jobs, job);
  ASSERT_GE(slot, 0);
  JobStopFlag(store_, slot) = true;  // the scheduler's stop, before the runner ran
  ASSERT_FALSE(job.stop_flag.load());
  EXPECT_EQ(RegisterRunner(store_, job), slot);
  EXPECT_TRUE(JobStopFlag(store_, slot).load()) << "the stop was lost";
  EXPECT_EQ(Lines(ListId::kJobs),
            (std::vector<std::string>{"Job 4 (0,0)->(9,19) of Request 1 [WORKING]"}));
  EXPECT_EQ(Lines(ListId::kSlaves), (std::vector<std::string>{"127.0.0.11 power = 101 [WORKING]"}));
  EXPECT_EQ(store_.slaves.Find(Addr(1)).state, SlaveState::kBusy);
}

TEST_F(StateChangesTest, RegisterRunnerWithoutASlotChangesNothing) {
  JobRecord job;
  job.job_id = 5;
  job.slave = {Addr(1), Power(1), SlaveState::kBusy, 0};
  MutexLock lock(store_.global);
  EXPECT_EQ(RegisterRunner(store_, job), -1);
  EXPECT_TRUE(Lines(ListId::kJobs).empty());
  EXPECT_TRUE(Lines(ListId::kSlaves).empty());
  EXPECT_EQ(store_.slaves.Find(Addr(1)).address, 0u);
}

// The four ways a runner ends, each with job 1 on slave 1 next to job 2 on slave 2, whose lines
// and slave must stay as they were.
TEST_F(StateChangesTest, RunnerEndsLeaveWhatTheSchedulerServes) {
  enum class End { kDone, kDoneStopped, kFailed, kMissingRows };
  const struct {
    const char* name;
    End end;
    const char* job_line;
    const char* slave_line;  // nullptr: the slave is gone from the table and the list
    bool stopped_event;      // JobStopped_Event, with the end in ended_jobs
    bool failed_event;       // JobFailed
    int32_t y0;              // the job's first row afterwards
  } kCases[] = {
      {"done", End::kDone, "Job 1 (0,0)->(9,19) of Request 1 [DONE]",
       "127.0.0.11 power = 101 [IDLE]", true, false, 0},
      {"stopped", End::kDoneStopped, "Job 1 (0,0)->(9,19) of Request 1 [DONE]",
       "127.0.0.11 power = 101 [IDLE]", true, false, 0},
      {"failed", End::kFailed, "Job 1 (0,0)->(9,19) of Request 1 [FAILED]", nullptr, false, true,
       0},
      {"missing rows", End::kMissingRows, "Job 1 (0,7)->(9,19) of Request 1 [FAILED]",
       "127.0.0.11 power = 101 [IDLE]", false, true, 7},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    store_.Clear();
    store_.slaves.Create();
    JobRecord rec = StartOn(1, 1, 0, 9);
    (void)StartOn(2, 2, 10, 19);
    const int slot = SlotOf(1);
    ASSERT_GE(slot, 0);
    store_.job_stopped.Reset();
    store_.job_failed.Reset();
    {
      MutexLock lock(store_.global);
      switch (c.end) {
        case End::kDone:
          EXPECT_FALSE(EndJobDone(store_, slot, rec.slave, 20));
          break;
        case End::kDoneStopped:
          store_.jobs.records[slot].stop_flag = true;
          EXPECT_TRUE(EndJobDone(store_, slot, rec.slave, 4));
          break;
        case End::kFailed:
          EndJobFailed(store_, slot, rec.slave);
          break;
        case End::kMissingRows:
          EndJobWithMissingRows(store_, slot, rec.slave, 7);
          break;
      }
    }
    std::vector<std::string> jobs = {c.job_line, "Job 2 (10,0)->(19,19) of Request 1 [WORKING]"};
    std::vector<std::string> slaves = {"127.0.0.12 power = 102 [WORKING]"};
    if (c.slave_line != nullptr) slaves.insert(slaves.begin(), c.slave_line);
    EXPECT_EQ(Lines(ListId::kJobs), jobs);
    EXPECT_EQ(Lines(ListId::kSlaves), slaves);

    MutexLock lock(store_.global);
    const SlaveRecord left = store_.slaves.Find(Addr(1));
    EXPECT_EQ(left.address, c.slave_line != nullptr ? Addr(1) : 0u);
    EXPECT_EQ(left.state, SlaveState::kIdle);
    EXPECT_EQ(store_.slaves.Find(Addr(2)).state, SlaveState::kBusy);
    const JobRecord& job = store_.jobs.records[slot];
    EXPECT_EQ(job.y0, c.y0);
    EXPECT_EQ(job.reply_event, nullptr) << "a late reply could still reach the ended job";
    EXPECT_NE(store_.jobs.records[FindJobSlot(store_.jobs, 2)].reply_event, nullptr);
    EXPECT_EQ(store_.job_stopped.IsSet(), c.stopped_event);
    EXPECT_EQ(store_.job_failed.IsSet(), c.failed_event);
    ASSERT_EQ(store_.ended_jobs.size(), c.stopped_event ? 1u : 0u);
    if (c.stopped_event) {
      EXPECT_EQ(store_.ended_jobs[0].job_id, 1u);
      EXPECT_EQ(store_.ended_jobs[0].stopped, c.end == End::kDoneStopped);
      EXPECT_EQ(store_.ended_jobs[0].first_missing_row, c.end == End::kDoneStopped ? 4 : 20)
          << "where the scheduler resumes a stopped job";
      EXPECT_EQ(store_.ended_jobs[0].slave.address, Addr(1));
      EXPECT_EQ(store_.ended_jobs[0].slave.state, SlaveState::kIdle)
          << "the scheduler offers only idle slaves";
    }
  }
}

// A stop the scheduler asked for is answered by whichever end the job meets, and every end clears
// the flag under the Global lock: a flag left set would stop the job's next runner in its slot
// at its first row.
TEST_F(StateChangesTest, EveryEndClearsTheStopFlag) {
  enum class End { kDone, kFailed, kMissingRows, kRestartedSlave, kSlaveFailed };
  for (const End end :
       {End::kDone, End::kFailed, End::kMissingRows, End::kRestartedSlave, End::kSlaveFailed}) {
    SCOPED_TRACE(static_cast<int>(end));
    store_.Clear();
    store_.slaves.Create();
    JobRecord rec = StartOn(1, 1, 0, 9);
    const int slot = SlotOf(1);
    ASSERT_GE(slot, 0);
    MutexLock lock(store_.global);
    JobRecord& job = store_.jobs.records[slot];
    job.stop_flag = true;
    switch (end) {
      case End::kDone:
        EXPECT_TRUE(EndJobDone(store_, slot, rec.slave, 0)) << "the end says it was stopped";
        break;
      case End::kFailed:
        EndJobFailed(store_, slot, rec.slave);
        break;
      case End::kMissingRows:
        EndJobWithMissingRows(store_, slot, rec.slave, 3);
        break;
      case End::kRestartedSlave: {
        SlaveRecord slave = store_.slaves.Find(Addr(1));
        EndJobOfRestartedSlave(store_, job, slave);
        break;
      }
      case End::kSlaveFailed:
        RemoveSlave(store_, Addr(1));
        FailJobOfFailedSlave(store_, job);
        break;
    }
    EXPECT_FALSE(JobStopFlag(store_, slot).load());
  }
}

// A job that fails with rows in the picture resumes below them in the adaptive mode; the plain
// mode renders its whole strip again.
TEST_F(StateChangesTest, AFailedJobResumesAtItsFirstMissingRowInTheAdaptiveMode) {
  enum class End { kRunnerLostItsSlave, kSlaveFailed };
  const struct {
    End end;
    bool adaptive;
    int32_t y0;
  } kCases[] = {
      {End::kRunnerLostItsSlave, false, 0},
      {End::kRunnerLostItsSlave, true, 7},
      {End::kSlaveFailed, false, 0},
      {End::kSlaveFailed, true, 7},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.end) * 2 + (c.adaptive ? 1 : 0));
    store_.Clear();
    store_.slaves.Create();
    store_.adaptive = c.adaptive;
    JobRecord rec = StartOn(1, 1, 0, 9);
    const int slot = SlotOf(1);
    ASSERT_GE(slot, 0);
    JobNextRow(store_, slot) = 7;  // rows 0 to 6 are in the picture
    MutexLock lock(store_.global);
    JobRecord& job = store_.jobs.records[slot];
    if (c.end == End::kRunnerLostItsSlave) {
      EndJobFailed(store_, slot, rec.slave);
    } else {
      RemoveSlave(store_, Addr(1));
      FailJobOfFailedSlave(store_, job);
    }
    EXPECT_EQ(job.y0, c.y0);
    EXPECT_EQ(job.state, JobState::kFailed);
  }
}

// What the Slave Table holds at the moment a Slaves line changes, as a front end that follows the
// list and then asks for the slave count would find it.
class SlaveTableProbe final : public ListObserver {
 public:
  SlaveTableProbe(SlaveTable& table, uint32_t address) : table_(table), address_(address) {}
  void OnListChange(const ListChange& change) override {
    if (change.list == ListId::kSlaves) seen.push_back(table_.Find(address_));
  }
  std::vector<SlaveRecord> seen;

 private:
  SlaveTable& table_;
  uint32_t address_;
};

TEST_F(StateChangesTest, TheSlaveTableChangesBeforeTheSlavesLineDoes) {
  JobRecord rec = StartOn(1, 1, 0, 9);
  SlaveTableProbe probe(store_.slaves, Addr(1));
  store_.lists.SetObserver(&probe);
  {
    MutexLock lock(store_.global);
    MarkSlaveIdle(store_, rec.slave);  // the old line deleted, the [IDLE] one added
  }
  ASSERT_EQ(probe.seen.size(), 2u);
  EXPECT_EQ(probe.seen[1].state, SlaveState::kIdle)
      << "the list said IDLE while the table said busy";
  probe.seen.clear();
  {
    MutexLock lock(store_.global);
    RemoveSlave(store_, Addr(1));
  }
  ASSERT_EQ(probe.seen.size(), 1u);
  EXPECT_EQ(probe.seen[0].address, 0u) << "the line went while the table still held the slave";
  store_.lists.SetObserver(&observer_);
}

// The listener's handling of SLAVEFAILED ends the job's runner: its blocking calls return at once.
TEST_F(StateChangesTest, FailJobOfFailedSlaveCancelsItsRunner) {
  (void)StartOn(1, 1, 0, 9);
  const RunnerId runner = store_.runners.Start([](CancelToken& cancel) -> uint32_t {
    Event cancelled(ResetMode::kManual);
    CancelHook hook(cancel, [&cancelled] { cancelled.Set(); });
    return cancelled.Wait(10000) ? 1 : 2;
  });
  ASSERT_NE(runner, 0u);
  const int slot = SlotOf(1);
  {
    MutexLock lock(store_.global);
    JobRecord& job = store_.jobs.records[slot];
    job.runner = runner;
    RemoveSlave(store_, Addr(1));
    FailJobOfFailedSlave(store_, job);
  }
  EXPECT_EQ(store_.runners.Join(runner), 1u) << "the runner was not cancelled";
  EXPECT_EQ(Lines(ListId::kJobs),
            (std::vector<std::string>{"Job 1 (0,0)->(9,19) of Request 1 [FAILED]"}));
  EXPECT_TRUE(Lines(ListId::kSlaves).empty());
  EXPECT_TRUE(store_.job_failed.IsSet());
}

// Resting: the three ends that count as a slave's failed job, in any mix, make it rest on the
// third in a row; a slave that rests is offered to no split, and one that comes back while it
// rests is admitted resting. A job done, or a stream that brought rows before it broke, does not
// count. The rest's end makes it idle and wakes the scheduler as a new slave does.
class RestingTest : public StateChangesTest {
 protected:
  enum class End { kDone, kNoAnswer, kStreamBrokeAtOnce, kStreamBrokeAfterRows, kSlaveFailed };

  // A job of slave 1 that ends as `end`; the slave is admitted first when it is not known.
  void RunJob(uint32_t id, End end) {
    {
      MutexLock lock(store_.global);
      if (store_.slaves.Find(Addr(1)).address == 0) AdmitSlave(store_, Addr(1), Power(1));
      SlaveRecord slave = store_.slaves.Find(Addr(1));
      ASSERT_EQ(slave.state, SlaveState::kIdle) << "a job given to a slave that is not idle";
      JobRecord job;
      job.job_id = id;
      job.request_id = 1;
      job.x1 = 9;
      job.y1 = 19;
      AssignJob(store_, job, slave);
      ASSERT_GE(StoreJob(store_.jobs, job), 0);
      JobRecord rec = job;
      const int slot = RegisterRunner(store_, rec);
      ASSERT_GE(slot, 0);
      switch (end) {
        case End::kDone:
          (void)EndJobDone(store_, slot, rec.slave, rec.y1 + 1);
          break;
        case End::kNoAnswer:
          EndJobFailed(store_, slot, rec.slave);
          break;
        case End::kStreamBrokeAtOnce:
          EndJobWithMissingRows(store_, slot, rec.slave, 0);
          break;
        case End::kStreamBrokeAfterRows:
          EndJobWithMissingRows(store_, slot, rec.slave, 4);
          break;
        case End::kSlaveFailed:
          RemoveSlave(store_, Addr(1));
          FailJobOfFailedSlave(store_, store_.jobs.records[slot]);
          break;
      }
      RemoveJob(store_, slot);
    }
  }

  bool Resting() {
    MutexLock lock(store_.global);
    return store_.resting.Resting(Addr(1));
  }
  int IdleCount() { return SnapshotCount(store_.slaves.SnapshotIdle().get()); }
};

TEST_F(RestingTest, ThreeFailedJobsInARowMakeASlaveRest) {
  const struct {
    const char* name;
    std::vector<End> ends;
    bool rests;
  } kCases[] = {
      {"three broken streams",
       {End::kStreamBrokeAtOnce, End::kStreamBrokeAtOnce, End::kStreamBrokeAtOnce},
       true},
      {"every kind", {End::kNoAnswer, End::kSlaveFailed, End::kStreamBrokeAtOnce}, true},
      {"three silences", {End::kNoAnswer, End::kNoAnswer, End::kNoAnswer}, true},
      {"two", {End::kNoAnswer, End::kStreamBrokeAtOnce}, false},
      {"a job done between",
       {End::kNoAnswer, End::kNoAnswer, End::kDone, End::kNoAnswer, End::kStreamBrokeAtOnce},
       false},
      {"rows before the break",
       {End::kStreamBrokeAtOnce, End::kStreamBrokeAfterRows, End::kStreamBrokeAfterRows,
        End::kStreamBrokeAtOnce},
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    store_.Clear();
    store_.slaves.Create();
    uint32_t id = 1;
    for (const End end : c.ends) RunJob(id++, end);
    EXPECT_EQ(Resting(), c.rests);
    // Whether it ended in the table or out of it, the slave that announces itself is resting.
    {
      MutexLock lock(store_.global);
      if (store_.slaves.Find(Addr(1)).address == 0) AdmitSlave(store_, Addr(1), Power(1));
    }
    const std::string line = c.rests ? "127.0.0.11 power = 101 [RESTING]" : "";
    if (c.rests) {
      EXPECT_EQ(Lines(ListId::kSlaves), std::vector<std::string>{line});
      EXPECT_EQ(store_.slaves.Find(Addr(1)).state, SlaveState::kResting);
      EXPECT_EQ(IdleCount(), 0) << "a resting slave was offered for work";
    } else {
      EXPECT_EQ(IdleCount(), 1);
    }
  }
}

TEST_F(RestingTest, TheEndOfARestMakesTheSlaveIdleAndCallsTheScheduler) {
  for (uint32_t id = 1; id <= 3; ++id) RunJob(id, End::kStreamBrokeAtOnce);
  ASSERT_TRUE(Resting());
  store_.new_slave.Reset();
  {
    MutexLock lock(store_.global);
    EndSlaveRest(store_, Addr(1));
  }
  EXPECT_FALSE(Resting());
  EXPECT_EQ(Lines(ListId::kSlaves), std::vector<std::string>{"127.0.0.11 power = 101 [IDLE]"});
  EXPECT_EQ(IdleCount(), 1);
  EXPECT_TRUE(store_.new_slave.IsSet());
  // Its count starts again: two more failures do not make it rest.
  RunJob(4, End::kStreamBrokeAtOnce);
  RunJob(5, End::kStreamBrokeAtOnce);
  EXPECT_FALSE(Resting());
}

TEST_F(RestingTest, WithARestOfZeroASlaveNeverRests) {
  store_.timeouts.rest_ms = 0;
  for (uint32_t id = 1; id <= 4; ++id) RunJob(id, End::kStreamBrokeAtOnce);
  EXPECT_FALSE(Resting());
  EXPECT_EQ(IdleCount(), 1);
}

TEST(RestingSlavesTest, RestsEndInTimeAndAreToldOnce) {
  RestingSlaves r;
  constexpr int64_t kRest = 1000;
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(r.CountFailure(7, 0, kRest));
  EXPECT_TRUE(r.CountFailure(7, 10, kRest));
  EXPECT_FALSE(r.CountFailure(7, 20, kRest)) << "a resting slave's rest started again";
  for (int i = 0; i < 3; ++i) (void)r.CountFailure(9, 500, kRest);
  EXPECT_EQ(r.NextEnd(), 10 + kRest);

  std::array<uint32_t, 4> out{};
  ASSERT_EQ(r.TakeStarted(out), 2);
  EXPECT_EQ(out[0], 7u);
  EXPECT_EQ(out[1], 9u);
  EXPECT_EQ(r.TakeStarted(out), 0) << "a rest was told twice";

  EXPECT_EQ(r.TakeEnded(10 + kRest - 1, out), 0);
  ASSERT_EQ(r.TakeEnded(10 + kRest, out), 1);
  EXPECT_EQ(out[0], 7u);
  EXPECT_FALSE(r.Resting(7));
  EXPECT_EQ(r.Failures(7), 0);
  EXPECT_TRUE(r.Resting(9));
  EXPECT_EQ(r.NextEnd(), 500 + kRest);
}

TEST(RestingSlavesTest, AFullTableGivesUpAnEntryThatDoesNotRest) {
  RestingSlaves r;
  for (uint32_t a = 1; a <= RestingSlaves::kCapacity; ++a) {
    const int failures = a == 5 ? 1 : 3;  // every slave rests but 5
    for (int i = 0; i < failures; ++i) (void)r.CountFailure(a, 0, 1000);
  }
  EXPECT_FALSE(r.CountFailure(1000, 0, 1000));
  EXPECT_EQ(r.Failures(1000), 1);
  EXPECT_EQ(r.Failures(5), 0) << "the entry that did not rest should have given way";
  for (uint32_t a = 1; a <= RestingSlaves::kCapacity; ++a) {
    if (a != 5) EXPECT_TRUE(r.Resting(a)) << a;
  }
}

}  // namespace
}  // namespace dryx
