// The store: the slot convention every table follows, the capacities, the id counters, the
// events' reset modes, the staging record and start-up's clearing.
#include "core/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/table.h"
#include "testing/fake_net.h"
#include "testing/recording_log.h"

namespace dryx {
namespace {

struct Keyed {
  uint32_t key = 0;
  uint32_t payload = 0;
};
using SmallTable = FixedTable<Keyed, 4>;

int FindKey(const SmallTable& t, uint32_t key) {
  return t.FindFirst([&](const Keyed& r) { return r.key == key; });
}

TEST(FixedTableTest, StartsEmptyAndZero) {
  SmallTable t;
  for (int i = 0; i < SmallTable::kCapacity; ++i) {
    EXPECT_EQ(t.used[i], 0u);
    EXPECT_EQ(t.records[i].key, 0u);
  }
  EXPECT_EQ(t.CountLive(), 0);
  EXPECT_EQ(t.FindFree(), 0);
}

TEST(FixedTableTest, ReleasedSlotIsTheNextOneTaken) {
  SmallTable t;
  EXPECT_EQ(t.Take({10, 0}), 0);
  EXPECT_EQ(t.Take({11, 0}), 1);
  EXPECT_EQ(t.Take({12, 0}), 2);
  t.Release(1);
  EXPECT_EQ(t.Take({13, 0}), 1);
  EXPECT_EQ(t.Take({14, 0}), 3);
  EXPECT_EQ(t.Take({15, 0}), -1);  // full: nothing stored
  EXPECT_EQ(FindKey(t, 15), -1);
  EXPECT_EQ(t.CountLive(), 4);
}

TEST(FixedTableTest, LowestLiveMatchWins) {
  SmallTable t;
  t.Take({1, 100});
  t.Take({7, 200});
  t.Take({7, 300});
  EXPECT_EQ(FindKey(t, 7), 1);
  t.Release(1);
  EXPECT_EQ(FindKey(t, 7), 2);
}

TEST(FixedTableTest, FlagsAreCheckedBeforeRecords) {
  SmallTable t;
  t.Take({5, 1});
  t.Release(0);
  EXPECT_EQ(t.records[0].key, 5u);  // release clears only the flag
  EXPECT_FALSE(t.live(0));
  EXPECT_EQ(FindKey(t, 5), -1);
  EXPECT_FALSE(t.live(-1));
  EXPECT_FALSE(t.live(SmallTable::kCapacity));
}

TEST(FixedTableTest, AnyNonZeroFlagIsLive) {
  SmallTable t;
  t.records[2] = {9, 0};
  t.used[2] = 0xFFFFFFFFu;
  EXPECT_TRUE(t.live(2));
  EXPECT_EQ(FindKey(t, 9), 2);
  EXPECT_EQ(t.CountLive(), 1);
}

TEST(FixedTableTest, ClearZeroesFlagsAndRecords) {
  SmallTable t;
  t.Take({3, 4});
  t.Release(0);
  t.Take({5, 6});
  t.Clear();
  EXPECT_EQ(t.CountLive(), 0);
  EXPECT_EQ(t.records[0].key, 0u);
  EXPECT_EQ(t.records[0].payload, 0u);
}

TEST(IdCounterTest, CountersStartAtOneAndAreIndependent) {
  testing::FakeNet net;
  testing::RecordingLog console;
  NullObserver observer;
  Store store(net, SteadyClock(), console, observer);
  EXPECT_EQ(store.NextRequestId(), 1u);
  EXPECT_EQ(store.NextRequestId(), 2u);
  EXPECT_EQ(store.NextJobId(), 1u);
  EXPECT_EQ(store.NextFileId(), 1u);
  EXPECT_EQ(store.NextSerial(), 1u);
  EXPECT_EQ(store.NextSerial(), 2u);
  EXPECT_EQ(store.NextJobId(), 2u);
  store.Clear();  // start-up clears tables, never the counters
  EXPECT_EQ(store.NextRequestId(), 3u);
}

TEST(IdCounterTest, TwoThreadsAtTheVeryFirstCallGetOneAndTwo) {
  IdCounter counter;
  uint32_t a = 0;
  uint32_t b = 0;
  std::thread t1([&] { a = counter.Next(); });
  std::thread t2([&] { b = counter.Next(); });
  t1.join();
  t2.join();
  EXPECT_EQ(std::min(a, b), 1u);
  EXPECT_EQ(std::max(a, b), 2u);
}

TEST(IdCounterTest, ConcurrentCallsNeverRepeatAValue) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 5000;
  IdCounter counter;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) got[t].push_back(counter.Next());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uint32_t> all;
  for (const auto& g : got) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));  // each thread sees them grow
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kCalls));
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
}

class StoreTest : public ::testing::Test {
 protected:
  testing::FakeNet net_;
  testing::RecordingLog console_;
  NullObserver observer_;
  Store store_{net_, SteadyClock(), console_, observer_};
};

TEST_F(StoreTest, Capacities) {
  EXPECT_EQ(RequestTable::kCapacity, 16);
  EXPECT_EQ(FinishedRequestTable::kCapacity, 16);
  EXPECT_EQ(JobTable::kCapacity, 64);
  EXPECT_EQ(SceneFileTable::kCapacity, 64);
  EXPECT_EQ(PendingFileList::kCapacity, 16);
  EXPECT_EQ(kSlaveSlots, 64);
}

// Which events keep their setting after the wait they end: only NewRequest, the manual one.
TEST_F(StoreTest, EventResetModes) {
  const struct {
    const char* name;
    Event* event;
    bool manual;
  } cases[] = {
      {"NewRequest", &store_.new_request, true},
      {"RequestAccepted", &store_.request_accepted, false},
      {"JobStopped_Event", &store_.job_stopped, false},
      {"JobFailed", &store_.job_failed, false},
      {"NewSlave", &store_.new_slave, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.event->IsSet());
    c.event->Set();
    EXPECT_TRUE(c.event->Wait(0));
    EXPECT_EQ(c.event->IsSet(), c.manual);
    c.event->Reset();
  }
}

TEST_F(StoreTest, StagingRecordStartsZero) {
  const RequestRecord& s = store_.staging;
  EXPECT_EQ(s.request_id, 0u);
  EXPECT_EQ(s.width, 0u);
  EXPECT_EQ(s.height, 0u);
  for (char c : s.aa_threshold) EXPECT_EQ(c, 0);
  EXPECT_FALSE(s.aa_enabled);
  EXPECT_EQ(s.picture, nullptr);
  EXPECT_EQ(s.state, RequestState::kStaging);
  EXPECT_EQ(s.header.biSize, 0u);
}

TEST_F(StoreTest, ClearEmptiesTablesListsAndStaging) {
  {
    MutexLock lock(store_.global);
    store_.requests.Take(RequestRecord{});
    store_.finished.Take(RequestRecord{});
    JobRecord j;
    j.job_id = 3;
    store_.jobs.Take(j);
    store_.scene_files.Take(SceneFileRecord{});
    store_.ended_jobs.push_back(EndedJob{3, 1, SlaveRecord{}});
    store_.lists.Add(ListId::kJobs, "Job 3");
  }
  store_.pending_files.Take(SceneFileRecord{});
  store_.staging.width = 640;
  store_.Clear();
  MutexLock lock(store_.global);
  EXPECT_EQ(store_.requests.CountLive(), 0);
  EXPECT_EQ(store_.finished.CountLive(), 0);
  EXPECT_EQ(store_.jobs.CountLive(), 0);
  EXPECT_EQ(store_.jobs.records[0].job_id, 0u);
  EXPECT_EQ(store_.scene_files.CountLive(), 0);
  EXPECT_EQ(store_.pending_files.CountLive(), 0);
  EXPECT_TRUE(store_.ended_jobs.empty());
  EXPECT_EQ(store_.staging.width, 0u);
  EXPECT_TRUE(store_.lists.Lines(ListId::kJobs).empty());
}

TEST_F(StoreTest, RunnerFieldsAreTheSlotsOwn) {
  {
    MutexLock lock(store_.global);
    JobRecord j;
    j.job_id = 1;
    store_.jobs.Take(j);
  }
  JobStopFlag(store_, 0) = true;
  JobEstimate(store_, 0) = -42;
  MutexLock lock(store_.global);
  EXPECT_TRUE(store_.jobs.records[0].stop_flag.load());
  EXPECT_EQ(store_.jobs.records[0].estimate.load(), -42);
}

// The Global lock and the events used together as the hand-over uses them: the front end stages
// a request and sets NewRequest, the scheduler (another thread) takes it under the lock and
// answers with RequestAccepted.
TEST_F(StoreTest, HandOverOrdersTheStagingRecord) {
  std::array<Event*, 4> order{&store_.new_request, &store_.job_stopped, &store_.job_failed,
                              &store_.new_slave};
  std::atomic<uint32_t> taken_width{0};
  std::thread scheduler([&] {
    if (WaitAny(order, 10000) != 0) return;
    MutexLock lock(store_.global);
    taken_width = store_.staging.width;
    store_.new_request.Reset();
    store_.request_accepted.Set();
  });
  store_.staging.width = 320;
  store_.new_request.Set();
  ASSERT_TRUE(store_.request_accepted.Wait(10000));
  scheduler.join();
  EXPECT_EQ(taken_width.load(), 320u);
  EXPECT_FALSE(store_.request_accepted.IsSet());
}

}  // namespace
}  // namespace dryx
