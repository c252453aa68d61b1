// The adaptive scheduler's rules, on the stand-in runners with a frozen clock: speeds learned from
// the rows and used by the next split, rebalancing when the gain beats a restart (not the
// 20-second rule), a finer column step when it shortens the largest strip and leaves no strip
// shorter than a restart, no job for a slave without columns, the fastest slaves first when
// slots are short, and JobTable slots kept for requests that come while the farm works.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "sched/scheduler_fixture.h"
#include "sched/split_search.h"

namespace dryx::schedtest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr int64_t kSecond = 1'000'000'000;

class AdaptiveTest : public SchedulerTest {
 protected:
  AdaptiveTest() { store_.adaptive = true; }

  double Speed(int slave) { return sched_->MeasuredSpeedForTest(Addr(slave)); }

  bool Busy(int slave) { return store_.slaves.Find(Addr(slave)).state != SlaveState::kIdle; }

  // Jobs 1 and 2 working from row 0 are seen one second apart: first with a row in (the set-up
  // before it is not counted), then `rows1` and `rows2` rows further on.
  void TimeTwoJobs(int32_t rows1, int32_t rows2) {
    clock_.Freeze();
    SetNextRow(1, 1);
    SetNextRow(2, 1);
    sched_->ServeAdaptiveLook();
    clock_.Advance(kSecond);
    SetNextRow(1, 1 + rows1);
    SetNextRow(2, 1 + rows2);
    sched_->ServeAdaptiveLook();
  }
};

// The periodic look runs only while something renders: an idle farm's scheduler sleeps until an
// event, as in the plain mode.
TEST_F(AdaptiveTest, TheLoopLooksOnlyWhileAJobWorks) {
  EXPECT_EQ(sched_->WaitMsForTest(), kInfinite);
  Admit(1, 100);
  Intake(40, 10);
  EXPECT_EQ(sched_->WaitMsForTest(), kAdaptiveLookMs);
  Finish(1);
  ServeJobStopped();
  EXPECT_EQ(sched_->WaitMsForTest(), kInfinite);
}

TEST_F(AdaptiveTest, SpeedsLearnedFromTheRowsDivideTheNextRequest) {
  store_.rebalancing = false;  // only the learning and the next split are looked at here
  Admit(1, 100);
  Admit(2, 100);
  Intake(200, 400);  // nothing measured yet: the announced powers split it evenly
  ASSERT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(99,399) WORKING on 127.0.0.11",
                                  "Job 2 (100,0)->(199,399) WORKING on 127.0.0.12"));
  TimeTwoJobs(40, 10);  // 40 and 10 rows of 100 columns in one second
  EXPECT_DOUBLE_EQ(Speed(1), 4000);
  EXPECT_DOUBLE_EQ(Speed(2), 1000);
  Finish(1);
  Finish(2);
  ServeJobStopped();
  ASSERT_EQ(LiveRequests(), 0);

  // 250 columns by 4:1. At step 20 the best is 210 and 40 (21 s against 16 s); step 10 gives
  // 200 and 50, 20 s each.
  Intake(250, 400);
  EXPECT_THAT(Jobs(), ElementsAre("Job 3 (0,0)->(199,399) WORKING on 127.0.0.11",
                                  "Job 4 (200,0)->(249,399) WORKING on 127.0.0.12"));
}

struct GainCase {
  const char* name;
  bool adaptive;
  int32_t rows2;  // rows job 2 renders in the timed second (job 1: 50, that is 5000 pixels/s)
  std::vector<std::string> jobs;  // the JobTable after job 1's end is served
  int32_t stopped_at = 10;        // where job 2's runner says it stopped
};

void PrintTo(const GainCase& c, std::ostream* os) { *os << c.name; }

class AdaptiveGain : public AdaptiveTest, public ::testing::WithParamInterface<GainCase> {};

// Two jobs of 100 columns over 100 rows; job 1 ends, and job 2's runner says 19 seconds are left.
TEST_P(AdaptiveGain, StopsTheLongestJobWhenTheSplitFinishesItSooner) {
  const GainCase& c = GetParam();
  Admit(1, 100);
  Admit(2, 100);
  Intake(200, 100);
  store_.adaptive = c.adaptive;
  runners_.OnStop(2, {StopScript::End::kStopped, c.stopped_at});
  TimeTwoJobs(50, c.rows2);
  SetEstimate(2, 19);
  Finish(1);
  ServeJobStopped();
  EXPECT_THAT(Jobs(), ElementsAreArray(c.jobs));
  const bool stopped = !runners_.stopped().empty();
  const std::string rest = "(100," + std::to_string(c.stopped_at) + ")";
  EXPECT_EQ(stopped, std::any_of(c.jobs.begin(), c.jobs.end(), [&](const std::string& j) {
              return j.find(rest) != std::string::npos;
            }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdaptiveGain,
    ::testing::Values(
        // 94 rows at 500 pixels/s are 18.8 s: the rest from row 10 is divided by speed at the
        // finest step, however thin the slow slave's strip: slave 1 takes 91 columns (1.64 s)
        // and slave 2 keeps 9 (1.62 s, far more than a restart costs), not the whole rest on
        // slave 1 (1.8 s). Job 1's slot, freed at its end, takes the new part.
        GainCase{"SlowSlaveFarBehind",
                 true,
                 5,
                 {"Job 3 (191,10)->(199,99) WORKING on 127.0.0.12",
                  "Job 2 (100,10)->(190,99) WORKING on 127.0.0.11"}},
        // The same, but the runner had all but two rows when the stop came: 9 columns of them
        // would take slave 2 36 ms, less than a restart costs, and no finer step is worth a job:
        // the two rows move whole to slave 1, which does them in 40 ms.
        GainCase{
            "ThinRestMovesWhole", true, 5, {"Job 2 (100,98)->(199,99) WORKING on 127.0.0.11"}, 98},
        // 4 rows left at 9500 pixels/s: 42 ms, less than two restarts.
        GainCase{"NearlyDone", true, 95, {"Job 2 (100,0)->(199,99) WORKING on 127.0.0.12"}},
        // The plain rule: an estimate of 19 is not above 20, and the done job keeps its slot.
        GainCase{"PlainMode",
                 false,
                 5,
                 {"Job 1 (0,0)->(99,99) DONE", "Job 2 (100,0)->(199,99) WORKING on 127.0.0.12"}}),
    [](const ::testing::TestParamInfo<GainCase>& info) { return info.param.name; });

TEST_F(AdaptiveTest, IdleSlaveIsOfferedWorkAtTheNextLook) {
  // Slave 3 joins while both slaves work: the look (not only the NewSlave service) gives it a
  // part of the job that will take longest.
  Admit(1, 100);
  Admit(2, 100);
  Intake(200, 100);
  runners_.OnStop(2, {StopScript::End::kStopped, 10});
  TimeTwoJobs(50, 5);
  {
    MutexLock lock(store_.global);
    SlaveRecord rec{Addr(3), 100, SlaveState::kIdle, 0};
    ASSERT_TRUE(store_.slaves.Upsert(rec));  // in the table, no NewSlave served
  }
  sched_->ServeAdaptiveLook();
  Settle();
  ServeStops();
  EXPECT_THAT(runners_.stopped(), ElementsAre(2u));
  EXPECT_TRUE(Busy(3));
}

TEST_F(AdaptiveTest, SlaveWithoutColumnsGetsNoJob) {
  // Powers 90, 60 and 30 over 50 columns: the best division gives the third slave nothing.
  Admit(1, 90);
  Admit(2, 60);
  Admit(3, 30);
  Intake(50, 30);
  EXPECT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(29,29) WORKING on 127.0.0.11",
                                  "Job 2 (30,0)->(49,29) WORKING on 127.0.0.12"));
  EXPECT_EQ(runners_.started().size(), 2u);
  EXPECT_FALSE(Busy(3));
}

struct StepCase {
  const char* name;
  uint32_t height;
  bool finer;  // 25 columns each (step 5) rather than the step-20 division
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class AdaptiveStep : public AdaptiveTest, public ::testing::WithParamInterface<StepCase> {};

// 200 columns over 8 equal slaves: step 20 leaves strips of 40, step 5 makes them all 25, which
// is taken only when no strip falls under the smallest worth a job.
TEST_P(AdaptiveStep, FinerStepWhenItShortensTheLargestStrip) {
  const StepCase& c = GetParam();
  std::vector<SlaveRecord> slaves;
  for (int n = 1; n <= 8; ++n) {
    Admit(n, 100);
    slaves.push_back({Addr(n), 100, SlaveState::kIdle, 0});
  }
  Intake(200, c.height);
  std::vector<int32_t> widths;
  for (const StartedRunner& r : runners_.started()) widths.push_back(r.x1 - r.x0 + 1);
  std::vector<int32_t> expected(8, 25);
  if (!c.finer) {
    SplitWorkspace plain;
    const std::array<int32_t, 1> width{200};
    ASSERT_TRUE(RunSplitSearch(plain, width, slaves, {0, 0, 199, int32_t(c.height) - 1}));
    expected.clear();
    for (int k = 0; k < 8; ++k) {
      if (plain.share(0, k) > 0) expected.push_back(plain.share(0, k));
    }
  }
  std::sort(widths.begin(), widths.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(widths, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdaptiveStep,
                         ::testing::Values(StepCase{"TallStrips", 1000, true},
                                           StepCase{"ShortStrips", 40, false}),
                         [](const ::testing::TestParamInfo<StepCase>& info) {
                           return info.param.name;
                         });

// Only two of the four idle slaves can have a job (the JobTable is nearly full): the two of
// highest power take the picture (by 200:150, at step 5), in their Slave Table order, not the
// first two listed.
TEST_F(AdaptiveTest, TheFastestIdleSlavesTakeARequestWhenSlotsAreShort) {
  FillJobTable(kJobSlots - kAdaptiveSpareJobs - 2);
  Admit(1, 50);
  Admit(2, 100);
  Admit(3, 200);
  Admit(4, 150);
  Intake(200, 100);
  EXPECT_THAT(StartedRunners(), UnorderedElementsAre("Job 1 (0,0)->(114,99) on 127.0.0.13",
                                                     "Job 2 (115,0)->(199,99) on 127.0.0.14"));
  EXPECT_FALSE(Busy(1));
  EXPECT_FALSE(Busy(2));
}

// A farm as large as the JobTable: the intake leaves the spare slots free, so slaves 2 and 3
// stay idle. Rebalancing may lend one spare slot (a slow strip is divided at once, not after
// the first job's end) but never the last, which a request that comes meanwhile still takes.
TEST_F(AdaptiveTest, RebalancingLendsOneSpareSlotButNotTheLast) {
  FillJobTable(kJobSlots - kAdaptiveSpareJobs - 1);
  Admit(1, 100);
  Admit(2, 100);
  Admit(3, 100);
  Intake(200, 100);  // one split slot: one job, on slave 1
  ASSERT_EQ(Jobs().back(), "Job 1 (0,0)->(199,99) WORKING on 127.0.0.11");
  runners_.OnStop(1, {StopScript::End::kStopped, 11});
  clock_.Freeze();
  SetNextRow(1, 1);
  sched_->ServeAdaptiveLook();
  clock_.Advance(kSecond);
  SetNextRow(1, 11);  // 10 rows of 200 columns in a second: 89 rows left are 8.9 s
  sched_->ServeAdaptiveLook();
  Settle();
  ServeStops();
  EXPECT_THAT(runners_.stopped(), ElementsAre(1u));
  EXPECT_EQ(LiveJobs(), kJobSlots - 1);  // the rest in two parts, on slaves 2 and 1
  EXPECT_TRUE(Busy(1));
  EXPECT_TRUE(Busy(2));
  sched_->ServeAdaptiveLook();  // slave 3 is idle, but the last slot is not lent
  EXPECT_FALSE(Busy(3));
  EXPECT_THAT(runners_.stopped(), ElementsAre(1u));
  Intake(64, 64);
  EXPECT_EQ(Request(2).state, RequestState::kWorking);
  EXPECT_TRUE(Busy(3));
}

TEST_F(AdaptiveTest, SpareJobSlotsLetASecondRequestIn) {
  static_assert(kAdaptiveSpareJobs >= 2);
  FillJobTable(kJobSlots - kAdaptiveSpareJobs);
  Admit(1, 100);
  Admit(2, 100);
  Intake(64, 64);  // only spare slots are free: one job, not two (the plain mode takes both)
  EXPECT_EQ(runners_.started().size(), 1u);
  Intake(64, 64);  // so this one is accepted too, on the other slave
  EXPECT_EQ(Request(2).state, RequestState::kWorking);
  EXPECT_EQ(runners_.started().size(), 2u);
}

// ---- The speed table on its own -----------------------------------------------------------

TEST(SpeedTableTest, CountsFromTheFirstRowAndHalvesEarlierJobs) {
  SpeedTable t;
  const uint32_t a = 0x0B00007F;
  t.JobStarted(1, a, 100, 0, 100, 0);
  t.Observe(1, 0, kSecond);  // no row yet: nothing
  EXPECT_EQ(t.PixelsPerSecond(a), 0);
  t.Observe(1, 1, 3 * kSecond);  // the first row, 3 s after the start: set-up, not speed
  EXPECT_EQ(t.PixelsPerSecond(a), 0);
  t.Observe(1, 21, 5 * kSecond);  // 20 rows of 100 columns in 2 s
  EXPECT_DOUBLE_EQ(t.PixelsPerSecond(a), 1000);
  EXPECT_DOUBLE_EQ(t.PixelsPerPowerUnit(), 10);
  t.Observe(7, 99, 6 * kSecond);  // an unknown runner changes nothing
  EXPECT_DOUBLE_EQ(t.PixelsPerSecond(a), 1000);

  // The next job on the slave: the first counts half (1000 pixels in 1 s) beside 3000 in 1 s.
  t.KeepOnly({});
  t.JobStarted(2, a, 100, 0, 100, 10 * kSecond);
  t.Observe(2, 1, 10 * kSecond);
  t.Observe(2, 31, 11 * kSecond);
  EXPECT_DOUBLE_EQ(t.PixelsPerSecond(a), (1000.0 + 3000.0) / 2);
}

TEST(SpeedTableTest, RestartCostFollowsTheSamples) {
  SpeedTable t;
  const double guess = t.RestartSeconds();
  EXPECT_GT(guess, 0);
  for (int i = 0; i < 40; ++i) {
    t.RecordStop(kSecond / 100);  // 10 ms
    t.JobStarted(RunnerId(i + 1), 0x0B00007F, 100, 0, 10, 0);
    t.Observe(RunnerId(i + 1), 1, kSecond / 10);  // first row after 100 ms
    t.KeepOnly({});
  }
  EXPECT_NEAR(t.StopSeconds(), 0.01, 1e-4);
  EXPECT_NEAR(t.StartSeconds(), 0.1, 1e-3);
  EXPECT_NEAR(t.RestartSeconds(), 0.11, 1e-3);
}

}  // namespace
}  // namespace dryx::schedtest
