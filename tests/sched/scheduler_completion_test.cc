// CompleteRequest and the closed previews: a request leaves the RequestTable only when every job
// is done, its record and picture move to a finished slot while its preview is open, and a
// closed preview lets its picture go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/request_changes.h"
#include "sched/scheduler_fixture.h"

namespace dryx::schedtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Completion : public SchedulerTest {
 protected:
  // Request 1, 50x20 with one scene file, over three slaves: jobs 1, 2 and 3 in slots 0 to 2,
  // all ended as done.
  void SetUp() override {
    Admit(1, 100);
    Admit(2, 100);
    Admit(3, 200);
    AddPendingFile(::testing::TempDir() + "/sched_completion_scene.ryx");
    Intake(50, 20);
    ASSERT_EQ(LiveJobs(), 3);
    for (uint32_t id = 1; id <= 3; ++id) Finish(id);
  }

  void SetJobState(int slot, JobState state) {
    MutexLock lock(store_.global);
    store_.jobs.records[slot].state = state;
  }

  void Complete(uint32_t request_id) {
    MutexLock lock(store_.global);
    CompleteRequest(store_, request_id);
  }

  // Every used flag, job state, list line and report, as one text to compare.
  std::string State() {
    std::ostringstream out;
    {
      MutexLock lock(store_.global);
      out << "requests:";
      for (int i = 0; i < kRequestSlots; ++i) out << ' ' << store_.requests.used[i];
      out << "\nfinished:";
      for (int i = 0; i < kFinishedSlots; ++i) {
        out << ' ' << (store_.finished.live(i) ? store_.finished.records[i].request_id : 0);
      }
      out << "\njobs:";
      for (int i = 0; i < kJobSlots; ++i) {
        if (store_.jobs.live(i)) out << ' ' << Describe(store_.jobs.records[i]);
      }
      out << "\nfiles:";
      for (int i = 0; i < kSceneFileSlots; ++i) out << ' ' << store_.scene_files.used[i];
    }
    for (ListId list : {ListId::kRequests, ListId::kJobs, ListId::kSlaves}) {
      out << "\nlist:";
      for (const std::string& line : Lines(list)) out << " [" << line << "]";
    }
    out << "\nreported:";
    for (uint32_t id : observer_.finished()) out << ' ' << id;
    return out.str();
  }

  [[nodiscard]] int SceneFilesOf(uint32_t request_id) {
    MutexLock lock(store_.global);
    int n = 0;
    for (int i = 0; i < kSceneFileSlots; ++i) {
      n += store_.scene_files.live(i) && store_.scene_files.records[i].request_id == request_id;
    }
    return n;
  }
};

// While any job of the request is not done, nothing changes: no table, flag, line or report.
TEST_F(Completion, NothingChangesWhileAJobIsNotDone) {
  for (JobState state : {JobState::kWorking, JobState::kPending, JobState::kFailed}) {
    SCOPED_TRACE(static_cast<int>(state));
    SetJobState(1, state);
    const std::string before = State();
    Complete(1);
    EXPECT_EQ(State(), before);
  }
}

// All three jobs done and finished slot 0 held: the request goes to slot 1 with the same picture;
// its RequestTable slot, its job slots, its lines and its scene files are gone. A second call
// changes nothing.
TEST_F(Completion, DoneRequestMovesToTheLowestFreeFinishedSlot) {
  {
    MutexLock lock(store_.global);
    RequestRecord older;
    older.request_id = 77;
    ASSERT_EQ(store_.finished.Take(older), 0);
  }
  const Picture* picture = Request(1).picture.get();
  ASSERT_NE(picture, nullptr);
  ASSERT_EQ(SceneFilesOf(1), 1);
  Complete(1);

  {
    MutexLock lock(store_.global);
    ASSERT_TRUE(store_.finished.live(1));
    EXPECT_EQ(store_.finished.records[1].request_id, 1u);
    EXPECT_EQ(store_.finished.records[1].picture.get(), picture);
    EXPECT_EQ(store_.finished.records[1].width, 50u);
    EXPECT_EQ(store_.requests.CountLive(), 0);
    EXPECT_EQ(store_.jobs.CountLive(), 0);
  }
  EXPECT_THAT(Lines(ListId::kRequests), IsEmpty());
  EXPECT_THAT(Lines(ListId::kJobs), IsEmpty());
  EXPECT_EQ(SceneFilesOf(1), 0);
  EXPECT_THAT(observer_.finished(), ElementsAre(1u));

  const std::string after = State();
  Complete(1);
  EXPECT_EQ(State(), after);
}

// The next request takes the freed RequestTable slot 0 again, with a new id.
TEST_F(Completion, NextRequestReusesTheFreedSlotWithANewId) {
  Complete(1);
  Intake(30, 30);
  MutexLock lock(store_.global);
  ASSERT_TRUE(store_.requests.live(0));
  EXPECT_EQ(store_.requests.records[0].request_id, 2u);
  EXPECT_EQ(store_.requests.CountLive(), 1);
}

// A preview closed while its request was live: the request takes no finished slot when it
// finishes, and its picture is let go.
TEST_F(Completion, RequestWhosePreviewWasClosedReleasesItsPicture) {
  {
    MutexLock lock(store_.closed_mu);
    store_.closed_previews.push_back(1);
  }
  sched_->ServeClosedPreviews();
  EXPECT_FALSE(Request(1).preview_open);
  std::weak_ptr<Picture> picture = Request(1).picture;
  Complete(1);
  JoinEndedRunners();  // their record copies held the picture too

  EXPECT_EQ(LiveRequests(), 0);
  {
    MutexLock lock(store_.global);
    EXPECT_EQ(store_.finished.CountLive(), 0);
  }
  EXPECT_TRUE(picture.expired());
}

// Closing the preview of a finished request frees its finished slot and its picture.
TEST_F(Completion, ClosingAFinishedRequestsPreviewFreesItsSlot) {
  Complete(1);
  JoinEndedRunners();
  std::weak_ptr<Picture> picture;
  {
    MutexLock lock(store_.global);
    ASSERT_TRUE(store_.finished.live(0));
    picture = store_.finished.records[0].picture;
  }
  ASSERT_FALSE(picture.expired()) << "the open preview's picture was let go";
  {
    MutexLock lock(store_.global);
    ReleaseClosedPreview(store_, 1);
    EXPECT_EQ(store_.finished.CountLive(), 0);
  }
  EXPECT_TRUE(picture.expired());
}

}  // namespace
}  // namespace dryx::schedtest
