// The job table's store and lookups, and a runner's starting estimate.
#include "core/job_table.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace dryx {
namespace {

// Every job belongs to request 1; the tests tell jobs apart by id, state, estimate and slave
// address.
JobRecord Job(uint32_t id, JobState state = JobState::kWorking, int32_t estimate = 0,
              uint32_t slave_address = 0) {
  JobRecord j;
  j.job_id = id;
  j.request_id = 1;
  j.state = state;
  j.estimate = estimate;
  j.slave.address = slave_address;
  return j;
}

class JobTableTest : public ::testing::Test {
 protected:
  // Puts `job` into `slot` directly, marking it live.
  void Place(int slot, const JobRecord& job) {
    // Going around StoreJob lets a test leave gaps between slots and use one id twice, which
    // storing by id would not produce.
    table_.records[slot] = job;
    table_.used[slot] = 1;
  }

  JobTable table_;
};

TEST_F(JobTableTest, StoreOfAKnownJobReplacesItsSlotEntirely) {
  StoreJob(table_, Job(1));
  StoreJob(table_, Job(2));
  JobRecord update = Job(2, JobState::kDone, 77, 0x0100000A);
  update.x0 = 5;
  update.y1 = 9;
  update.stop_flag = true;
  update.list_index = 3;
  update.last_sent = MakeDatagram(kRender, 12);
  update.last_received = MakeDatagram(kCompletion, 0);
  // The result is the slot of the stored job. Slot 1 together with a live count still at 2 shows
  // that the record was replaced, not added.
  EXPECT_EQ(StoreJob(table_, update), 1);
  EXPECT_EQ(table_.CountLive(), 2);
  const JobRecord& got = table_.records[1];
  EXPECT_EQ(got.state, JobState::kDone);
  EXPECT_EQ(got.estimate.load(), 77);
  EXPECT_TRUE(got.stop_flag.load());
  EXPECT_EQ(got.slave.address, 0x0100000Au);
  EXPECT_EQ(got.x0, 5);
  EXPECT_EQ(got.y1, 9);
  EXPECT_EQ(got.list_index, 3);
  EXPECT_EQ(got.last_sent, MakeDatagram(kRender, 12));
  EXPECT_EQ(got.last_received, MakeDatagram(kCompletion, 0));
  // The neighbouring slot must come through the replacement unchanged.
  EXPECT_EQ(table_.records[0].job_id, 1u);
  EXPECT_EQ(table_.records[0].state, JobState::kWorking);
}

TEST_F(JobTableTest, StoreIntoAFullTableOfOtherJobsChangesNothing) {
  // Ids start at 1 and slots at 0, so id n ends up in slot n - 1, as the loop below checks.
  for (uint32_t id = 1; id <= kJobSlots; ++id) ASSERT_GE(StoreJob(table_, Job(id)), 0);
  EXPECT_EQ(StoreJob(table_, Job(1000)), -1);
  EXPECT_EQ(FindJobSlot(table_, 1000), -1);
  for (int i = 0; i < kJobSlots; ++i)
    EXPECT_EQ(table_.records[i].job_id, static_cast<uint32_t>(i + 1));
  // A known id needs no free slot, so a full table still takes the update: job 64 sits in slot 63.
  EXPECT_EQ(StoreJob(table_, Job(64, JobState::kDone)), 63);  // a known job is still stored
  EXPECT_EQ(table_.records[63].state, JobState::kDone);
}

TEST_F(JobTableTest, NewJobTakesTheLowestFreeSlot) {
  // With slot 2 taken beforehand, the three new jobs must go to 0, 1 and 3.
  Place(2, Job(5));
  EXPECT_EQ(StoreJob(table_, Job(6)), 0);
  EXPECT_EQ(StoreJob(table_, Job(7)), 1);
  EXPECT_EQ(StoreJob(table_, Job(8)), 3);
}

TEST_F(JobTableTest, StoreDoesNotMatchAFreedSlot) {
  StoreJob(table_, Job(1));
  StoreJob(table_, Job(2));
  table_.Release(0);
  // Slot 0 is free and comes before job 2's slot. Taking the first free slot before looking
  // through the whole table for the id would leave job 2 in the table twice.
  EXPECT_EQ(StoreJob(table_, Job(2, JobState::kDone)), 1);  // the live one, not a stale copy
  EXPECT_EQ(StoreJob(table_, Job(1, JobState::kDone)), 0);  // re-taken as a new job
}

TEST_F(JobTableTest, FindJobSlot) {
  Place(3, Job(9));
  // The same id in two live slots: the lower slot is found, and the higher one only after the
  // lower is released.
  Place(5, Job(9));
  Place(7, Job(4));
  EXPECT_EQ(FindJobSlot(table_, 9), 3);
  EXPECT_EQ(FindJobSlot(table_, 4), 7);
  EXPECT_EQ(FindJobSlot(table_, 1), -1);
  table_.Release(3);
  EXPECT_EQ(FindJobSlot(table_, 9), 5);
}

TEST_F(JobTableTest, FindWorkingJobBySlaveSeesWorkingJobsOnly) {
  const uint32_t slave = 0x0200000A;
  // A slave whose job is done, pending or failed counts as having no working job.
  Place(0, Job(1, JobState::kDone, 0, slave));
  EXPECT_EQ(FindWorkingJobBySlave(table_, slave), -1);
  Place(1, Job(2, JobState::kPending, 0, slave));
  Place(2, Job(3, JobState::kFailed, 0, slave));
  EXPECT_EQ(FindWorkingJobBySlave(table_, slave), -1);
  Place(3, Job(4, JobState::kWorking, 0, 0x0300000A));
  EXPECT_EQ(FindWorkingJobBySlave(table_, slave), -1);
  Place(4, Job(5, JobState::kWorking, 0, slave));
  Place(5, Job(6, JobState::kWorking, 0, slave));
  // Slots 4 and 5 both match; the lower one wins.
  EXPECT_EQ(FindWorkingJobBySlave(table_, slave), 4);
  table_.Release(4);  // a freed slot's record is never looked at
  EXPECT_EQ(FindWorkingJobBySlave(table_, slave), 5);
}

TEST_F(JobTableTest, FindLongestJobAmongWorkingJobs) {
  Place(0, Job(1, JobState::kDone, 90));
  Place(4, Job(2, JobState::kWorking, 30));
  Place(7, Job(3, JobState::kWorking, 50));
  Place(9, Job(4, JobState::kWorking, 50));
  Place(11, Job(5, JobState::kPending, 1000));
  Place(12, Job(6, JobState::kFailed, 1000));
  // Slots 7 and 9 tie at 50, and the lower slot wins. The larger estimates of 90 and 1000 belong
  // to jobs that are not working, so they do not compete.
  EXPECT_EQ(FindLongestJob(table_), 7);
  table_.Release(7);
  EXPECT_EQ(FindLongestJob(table_), 9);
}

TEST_F(JobTableTest, FindLongestJobIgnoresFreedSlots) {
  Place(0, Job(1, JobState::kWorking, 500));
  // The only working job left has a negative estimate and must still be found, so a search that
  // starts from a best value of 0 would miss it.
  Place(1, Job(2, JobState::kWorking, -4));
  table_.Release(0);
  EXPECT_EQ(FindLongestJob(table_), 1);
}

TEST_F(JobTableTest, NothingWorking) {
  EXPECT_EQ(FindLongestJob(table_), -1);
  // With nothing working, the average is 0 rather than a division by zero, while the slot lookup
  // gives -1 because 0 is a real slot.
  EXPECT_EQ(AverageEstimate(table_), 0);
  Place(0, Job(1, JobState::kDone, 40));
  EXPECT_EQ(FindLongestJob(table_), -1);
  EXPECT_EQ(AverageEstimate(table_), 0);
}

TEST_F(JobTableTest, AverageEstimateTruncatesTowardZero) {
  const struct {
    // 10 + 20 - 3 = 27 over 3 jobs is 9; -11 over 2 is -5, not -6. The last row sums to
    // 4294967294, which does not fit in an int32_t, so the sum needs a wider type.
    std::vector<int32_t> estimates;
    int32_t average;
  } cases[] = {
      {{10, 20, -3}, 9},
      {{5, 6}, 5},
      {{-5, -6}, -5},
      {{-7}, -7},
      {{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()},
       std::numeric_limits<int32_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.estimates));
    // A fresh table for each case, as the fixture's table would keep the jobs of the case before.
    JobTable table;
    uint32_t id = 1;
    for (int32_t e : c.estimates) StoreJob(table, Job(id++, JobState::kWorking, e));
    StoreJob(table, Job(id++, JobState::kDone, 1000000));  // never counted
    EXPECT_EQ(AverageEstimate(table), c.average);
  }
}

TEST_F(JobTableTest, CountJobsByState) {
  Place(0, Job(1, JobState::kWorking));
  Place(1, Job(2, JobState::kPending));
  Place(2, Job(3, JobState::kWorking));
  Place(3, Job(4, JobState::kWorking));
  // Three working jobs were placed; the released one no longer counts, which leaves 2.
  table_.Release(3);
  EXPECT_EQ(CountJobs(table_, JobState::kWorking), 2);
  EXPECT_EQ(CountJobs(table_, JobState::kPending), 1);
  EXPECT_EQ(CountJobs(table_, JobState::kDone), 0);
}

TEST(InitialEstimateTest, Table) {
  // The estimate is (y1 - y0) * (x1 - x0) / power. In the fourth row the product is 3599940000,
  // above the int32_t maximum of 2147483647, although the result fits again after the division by
  // 2. A power of 0 gives 0 instead of dividing.
  const struct {
    int32_t x0, y0, x1, y1;
    uint32_t power;
    int32_t estimate;
  } cases[] = {
      {0, 0, 319, 479, 100, 1528},          // 479 * 319 / 100
      {10, 0, 10, 479, 1, 0},               // one column wide: no +1
      {0, 100, 99, 479, 7, 5360},           // 379 * 99 / 7 = 5360.1, truncated
      {0, 0, 59999, 60000, 2, 1799970000},  // beyond 32 bits before the division
      {0, 0, 99, 99, 0, 0},                 // no power
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.estimate);
    JobRecord j;
    j.x0 = c.x0;
    j.y0 = c.y0;
    j.x1 = c.x1;
    j.y1 = c.y1;
    EXPECT_EQ(InitialEstimate(j, c.power), c.estimate);
  }
}

TEST(JobRecordTest, CopiesCarryTheAtomicFields) {
  JobRecord a = Job(1, JobState::kWorking, 12);
  a.stop_flag = true;
  // std::atomic cannot be copied, so the record has to carry these values over itself; a field
  // left out there would be lost in every stored job.
  JobRecord b = a;
  EXPECT_TRUE(b.stop_flag.load());
  EXPECT_EQ(b.estimate.load(), 12);
  b.estimate = 3;
  // The copy has its own atomics, so a change to it does not reach the record it came from.
  EXPECT_EQ(a.estimate.load(), 12);
  // A new record starts at -1, since 0 would be a valid index.
  EXPECT_EQ(JobRecord{}.list_index, -1);
}

}  // namespace
}  // namespace dryx
