// The scheduler's intake of a new request: the split over the idle slaves, the pending request,
// the scene files and the refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sched/scheduler_fixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DRYX_SCHED_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DRYX_SCHED_SANITIZED 1
#endif
#endif

namespace dryx::schedtest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

struct IntakeCase {
  const char* name;
  std::vector<uint32_t> powers;  // slaves 1, 2, ... in Slave Table slot order
  uint32_t width;
  uint32_t height;
  std::vector<std::string> jobs;  // the JobTable afterwards, slot by slot
};

void PrintTo(const IntakeCase& c, std::ostream* os) { *os << c.name; }

class IntakeSplit : public SchedulerTest, public ::testing::WithParamInterface<IntakeCase> {};

// Every idle slave gets one strip, left to right in slot order, with consecutive job ids; a
// slave whose share is 0 gets a strip without columns and is started all the same.
TEST_P(IntakeSplit, OneStripPerIdleSlave) {
  const IntakeCase& c = GetParam();
  for (size_t k = 0; k < c.powers.size(); ++k) Admit(static_cast<int>(k + 1), c.powers[k]);
  Intake(c.width, c.height);

  EXPECT_THAT(Jobs(), ElementsAreArray(c.jobs));
  std::vector<std::string> handed;  // what each runner was given: the same strips
  for (const std::string& j : c.jobs) {
    handed.push_back(j.substr(0, j.find(" WORKING")) + j.substr(j.find(" on ")));
  }
  EXPECT_THAT(StartedRunners(), UnorderedElementsAreArray(handed));
  for (size_t k = 0; k < c.powers.size(); ++k) {
    EXPECT_EQ(store_.slaves.Find(Addr(static_cast<int>(k + 1))).state, SlaveState::kBusy)
        << "slave " << k + 1;
  }
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  EXPECT_THAT(Lines(ListId::kRequests), ElementsAre("Request 1 (" + size + ") [WORKING]"));
  EXPECT_TRUE(console_.HasWrite("New Request 1 (" + size + ") is now working...\n"));
  const RequestRecord req = Request(1);
  EXPECT_EQ(req.state, RequestState::kWorking);
  ASSERT_NE(req.picture, nullptr);
  EXPECT_EQ(JobById(1).picture, req.picture);
  EXPECT_TRUE(store_.hand_over_result.accepted);
  EXPECT_EQ(store_.hand_over_result.request_id, 1u);
  EXPECT_TRUE(store_.request_accepted.IsSet());
  EXPECT_FALSE(store_.new_request.IsSet()) << "the staged request would be taken twice";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntakeSplit,
    ::testing::Values(IntakeCase{"Powers100_100_200",
                                 {100, 100, 200},
                                 50,
                                 20,
                                 {"Job 1 (0,0)->(9,19) WORKING on 127.0.0.11",
                                  "Job 2 (10,0)->(29,19) WORKING on 127.0.0.12",
                                  "Job 3 (30,0)->(49,19) WORKING on 127.0.0.13"}},
                      IntakeCase{"SlowSlaveGetsNoColumns",
                                 {90, 60, 30},
                                 50,
                                 30,
                                 {"Job 1 (0,0)->(29,29) WORKING on 127.0.0.11",
                                  "Job 2 (30,0)->(49,29) WORKING on 127.0.0.12",
                                  "Job 3 (50,0)->(49,29) WORKING on 127.0.0.13"}},
                      IntakeCase{
                          "OneSlave", {100}, 45, 7, {"Job 1 (0,0)->(44,6) WORKING on 127.0.0.11"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A request that finds every slave busy waits as one pending job over the whole picture, with
// its lines, and no runner is started for it.
TEST_F(SchedulerTest, IntakeWithoutIdleSlaveLeavesOnePendingJob) {
  Admit(1, 100);
  Intake(40, 10);  // takes slave 1
  console_.Clear();
  Intake(64, 48);

  EXPECT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(39,9) WORKING on 127.0.0.11",
                                  "Job 2 (0,0)->(63,47) PENDING"));
  EXPECT_EQ(store_.runners.size(), 1u) << "a runner was started for the pending job";
  EXPECT_EQ(Request(2).state, RequestState::kPending);
  EXPECT_EQ(JobById(2).picture, Request(2).picture);
  EXPECT_THAT(Lines(ListId::kRequests),
              ElementsAre("Request 1 (40x10) [WORKING]", "Request 2 (64x48) [PENDING]"));
  EXPECT_THAT(Lines(ListId::kJobs), ElementsAre("Job 1 (0,0)->(39,9) of Request 1 [WORKING]",
                                                "Job 2 (0,0)->(63,47) of Request 2 [PENDING]"));
  EXPECT_TRUE(console_.HasWrite("New Request 2 (64x48) is pending [NO FREE SLAVES]...\n"));
  EXPECT_TRUE(store_.hand_over_result.accepted);
  EXPECT_EQ(store_.hand_over_result.request_id, 2u);
  EXPECT_FALSE(store_.new_request.IsSet());
}

std::string WriteFile(const std::string& name, size_t bytes) {
  const std::string path = ::testing::TempDir() + "/sched_intake_" + name;
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  return path;
}

std::vector<SceneFileRecord> SceneFiles(Store& store) {
  MutexLock lock(store.global);
  std::vector<SceneFileRecord> out;
  for (int i = 0; i < SceneFileTable::kCapacity; ++i) {
    if (store.scene_files.live(i)) out.push_back(store.scene_files.records[i]);
  }
  return out;
}

// The picked files get their ids in list order, their sizes (all bits set for a file that cannot
// be opened) and the request's id; the list is empty afterwards, so a file picked later belongs
// to the next request.
TEST_F(SchedulerTest, IntakeRegistersThePendingFilesInOrder) {
  const std::string scene = WriteFile("scene.ryx", 5);
  const std::string missing = ::testing::TempDir() + "/sched_intake_no_such_file.inc";
  const std::string texture = WriteFile("texture.inc", 12);
  AddPendingFile(scene);
  AddPendingFile(missing);
  AddPendingFile(texture);
  Intake(20, 20);

  std::vector<SceneFileRecord> files = SceneFiles(store_);
  ASSERT_EQ(files.size(), 3u);
  const std::string paths[] = {scene, missing, texture};
  const uint32_t sizes[] = {5, 4294967295u, 12};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(files[i].path, paths[i]);
    EXPECT_EQ(files[i].file_id, i + 1);
    EXPECT_EQ(files[i].size, sizes[i]);
    EXPECT_EQ(files[i].request_id, 1u);
  }
  EXPECT_EQ(store_.pending_files.CountLive(), 0);

  AddPendingFile(texture);
  Intake(20, 20);
  files = SceneFiles(store_);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[3].file_id, 4u);
  EXPECT_EQ(files[3].request_id, 2u);
}

struct RefusalCase {
  const char* name;
  void (*fill)(Store& store);  // fills the table that has no room left
  uint32_t width = 32;
  uint32_t height = 32;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class IntakeRefusal : public SchedulerTest, public ::testing::WithParamInterface<RefusalCase> {};

void SixteenLiveRequests(Store& store) {
  for (int i = 0; i < kRequestSlots; ++i) {
    store.staging = RequestRecord{};
    store.staging.width = 8;
    store.staging.height = 8;
    store.new_request.Set();
    Scheduler sched(store);
    sched.ServeNewRequest();  // no slave: each waits as one pending job
    ASSERT_TRUE(store.hand_over_result.accepted) << "request " << i + 1;
    ASSERT_TRUE(store.request_accepted.Wait(0));
  }
}

void SixteenFinishedPictures(Store& store) {
  MutexLock lock(store.global);
  for (int i = 0; i < kFinishedSlots; ++i) {
    RequestRecord done;
    done.request_id = 100 + static_cast<uint32_t>(i);
    ASSERT_GE(store.finished.Take(done), 0);
  }
}

void SixtyFourJobs(Store& store) {
  MutexLock lock(store.global);
  for (int i = 0; i < kJobSlots; ++i) {
    JobRecord job;
    job.job_id = 1000 + static_cast<uint32_t>(i);
    job.request_id = 999;
    job.state = JobState::kDone;
    ASSERT_GE(store.jobs.Take(job), 0);
  }
}

void Nothing(Store&) {}

// A request the coordinator has no room for is refused with a message: nothing is taken, no id
// is drawn, the picked files stay for the next attempt, and the dialog is still answered.
TEST_P(IntakeRefusal, RefusedWithMessageAndFilesKept) {
  const RefusalCase& c = GetParam();
#ifdef DRYX_SCHED_SANITIZED
  if (c.width > 65536) GTEST_SKIP() << "the sanitizers' allocators abort instead of failing";
#endif
  c.fill(store_);
  Admit(1, 100);
  const int requests_before = LiveRequests();
  const int jobs_before = LiveJobs();
  const std::vector<std::string> lines_before = Lines(ListId::kRequests);
  AddPendingFile("/tmp/kept.ryx");
  Stage(c.width, c.height);
  sched_->ServeNewRequest();

  EXPECT_TRUE(store_.request_accepted.Wait(0)) << "the dialog would wait for ever";
  EXPECT_FALSE(store_.hand_over_result.accepted);
  EXPECT_FALSE(store_.hand_over_result.refusal.empty());
  EXPECT_FALSE(store_.new_request.IsSet());
  EXPECT_EQ(LiveRequests(), requests_before);
  EXPECT_EQ(LiveJobs(), jobs_before);
  EXPECT_EQ(Lines(ListId::kRequests), lines_before);
  EXPECT_EQ(store_.runners.size(), 0u);
  EXPECT_EQ(store_.slaves.Find(Addr(1)).state, SlaveState::kIdle);
  ASSERT_EQ(store_.pending_files.CountLive(), 1);
  EXPECT_EQ(store_.pending_files.records[0].path, "/tmp/kept.ryx");
  EXPECT_THAT(SceneFiles(store_), IsEmpty());
  EXPECT_EQ(store_.NextRequestId(), static_cast<uint32_t>(requests_before + 1))
      << "the refused request drew an id";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntakeRefusal,
    ::testing::Values(RefusalCase{"SeventeenthLiveRequest", SixteenLiveRequests},
                      RefusalCase{"AllFinishedSlotsHeld", SixteenFinishedPictures},
                      RefusalCase{"NoFreeJobSlot", SixtyFourJobs},
                      // about 1.4e19 bytes: no allocator can give that
                      RefusalCase{"PictureTooLarge", Nothing, 1u << 31, 1u << 31}),
    [](const auto& info) { return std::string(info.param.name); });

// A request whose files find no place in the SceneFileTable is refused at hand-over, like the
// 17th request, instead of being taken without them; its files stay for the next attempt.
TEST_F(SchedulerTest, AFullSceneFileTableRefusesTheRequest) {
  {
    MutexLock lock(store_.global);
    for (int i = 0; i < kSceneFileSlots - 1; ++i) {
      SceneFileRecord f;
      f.path = "/tmp/held" + std::to_string(i) + ".inc";
      f.request_id = 999;
      ASSERT_GE(store_.scene_files.Take(f), 0);
    }
  }
  Admit(1, 100);
  AddPendingFile("/tmp/kept.ryx");
  AddPendingFile("/tmp/kept.inc");
  AddPendingFile("/tmp/kept.ryx");  // picked twice: one place
  Stage(64, 48);
  sched_->ServeNewRequest();
  ASSERT_TRUE(store_.request_accepted.Wait(0));
  EXPECT_FALSE(store_.hand_over_result.accepted);
  EXPECT_EQ(store_.hand_over_result.refusal.find('\n'), std::string::npos);
  EXPECT_NE(store_.hand_over_result.refusal.find("scene file table is full"), std::string::npos)
      << store_.hand_over_result.refusal;
  EXPECT_EQ(LiveRequests(), 0);
  EXPECT_EQ(store_.pending_files.CountLive(), 3);
  EXPECT_EQ(SceneFiles(store_).size(), static_cast<size_t>(kSceneFileSlots - 1));

  // With the two places the request needs, it is taken.
  {
    MutexLock lock(store_.global);
    store_.scene_files.Release(0);
  }
  store_.request_accepted.Reset();
  Stage(64, 48);
  sched_->ServeNewRequest();
  ASSERT_TRUE(store_.request_accepted.Wait(0));
  EXPECT_TRUE(store_.hand_over_result.accepted) << store_.hand_over_result.refusal;
  EXPECT_EQ(SceneFiles(store_).size(), static_cast<size_t>(kSceneFileSlots));
}

// The service that starts jobs holds the Global lock; making a system thread costs tens of
// microseconds, 64 of them milliseconds that the listener, the runners and the front ends would
// wait. No runner thread is made on the thread that runs the service.
TEST_F(SchedulerTest, RunnerThreadsAreNotMadeByTheServiceUnderTheGlobalLock) {
  std::mutex mu;
  std::vector<std::thread::id> makers;
  store_.runners.SetLaunchProbeForTest([&] {
    std::lock_guard<std::mutex> lock(mu);
    makers.push_back(std::this_thread::get_id());
    return true;
  });
  for (int n = 1; n <= 8; ++n) Admit(n, 100);
  Intake(160, 20);  // Settle: every runner has registered, so every thread was made
  EXPECT_EQ(LiveJobs(), 8);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(makers.size(), 8u);
  for (const std::thread::id& maker : makers) EXPECT_NE(maker, std::this_thread::get_id());
}

// A runner whose thread cannot be made hands its job back: the job waits, its slave is idle
// again, and the console says why; the next chance (here a new slave) starts it.
TEST_F(SchedulerTest, AJobWithoutAThreadWaitsAndItsSlaveIsFreed) {
  std::atomic<bool> refuse{true};
  store_.runners.SetLaunchProbeForTest([&] { return !refuse.load(); });
  Admit(1, 100);
  Stage(40, 20);
  sched_->ServeNewRequest();
  ASSERT_TRUE(
      console_.WaitForWrite("Job 1 could not be started: no thread.\n", std::chrono::seconds(10)));
  EXPECT_THAT(Jobs(), ElementsAre("Job 1 (0,0)->(39,19) PENDING"));
  EXPECT_EQ(store_.slaves.Find(Addr(1)).state, SlaveState::kIdle);
  EXPECT_THAT(StartedRunners(), IsEmpty());

  refuse = false;
  Admit(2, 100);
  ServeNewSlave();
  EXPECT_FALSE(StartedRunners().empty());
  EXPECT_EQ(Jobs().front().find("Job 1 (0,0)->"), 0u) << Jobs().front();
  EXPECT_NE(Jobs().front().find("WORKING"), std::string::npos) << Jobs().front();
}

// The live pictures' bytes are capped: a request whose picture would take them over the cap is
// refused in one line that gives its size and the cap, and nothing of it is made; one that fits
// is taken, and counts against the next.
TEST_F(SchedulerTest, APictureOverThePictureMemoryIsRefusedWithItsSizeAndTheCap) {
  Admit(1, 100);
  const uint64_t one = PixelBufferSize(1024, 1024);  // 3 MiB and a little
  store_.picture_memory = Picture::LiveBytes() + one + one / 2;
  const uint64_t live_before = Picture::LiveBytes();
  Stage(2048, 2048);
  sched_->ServeNewRequest();
  ASSERT_TRUE(store_.request_accepted.Wait(0));
  EXPECT_FALSE(store_.hand_over_result.accepted);
  const std::string& refusal = store_.hand_over_result.refusal;
  EXPECT_EQ(refusal.find('\n'), std::string::npos) << refusal;
  EXPECT_THAT(refusal, ::testing::HasSubstr("A 2048x2048 picture needs 12.1 MiB")) << refusal;
  EXPECT_THAT(refusal, ::testing::HasSubstr("over the picture memory of")) << refusal;
  EXPECT_THAT(refusal, ::testing::HasSubstr("(--picture-memory)")) << refusal;
  EXPECT_EQ(LiveRequests(), 0);
  EXPECT_EQ(Picture::LiveBytes(), live_before) << "a refused picture was made";

  store_.request_accepted.Reset();
  Stage(1024, 1024);
  ServeNewRequest();
  ASSERT_TRUE(store_.request_accepted.Wait(0));
  EXPECT_TRUE(store_.hand_over_result.accepted) << store_.hand_over_result.refusal;

  // The first one's bytes count: a second of the same size no longer fits.
  store_.request_accepted.Reset();
  Stage(1024, 1024);
  sched_->ServeNewRequest();
  ASSERT_TRUE(store_.request_accepted.Wait(0));
  EXPECT_FALSE(store_.hand_over_result.accepted);
  EXPECT_THAT(store_.hand_over_result.refusal,
              ::testing::HasSubstr("A 1024x1024 picture needs 3.0 MiB; with the 3.0 MiB"));
}

}  // namespace
}  // namespace dryx::schedtest
