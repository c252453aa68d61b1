// A request's life: each change sets the record's state, its line and what the progress board
// reports; a request given up stays given up, and a cancel outranks a failure. (The end itself,
// CompleteRequest with the closed previews, is driven through the scheduler in
// tests/sched/scheduler_completion_test.cc.)
#include "core/request_changes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/operator_lists.h"
#include "core/store.h"
#include "platform/clock.h"
#include "testing/fake_net.h"
#include "testing/recording_log.h"
#include "testing/recording_observer.h"

namespace dryx {
namespace {

class RequestChangesTest : public ::testing::Test {
 protected:
  // The request changes never print: their callers' lines stay where they were.
  ~RequestChangesTest() override { EXPECT_EQ(console_.text(), ""); }

  // A 640x480 request taken into a RequestTable slot, opened and listed in `state`; its id.
  uint32_t Take(RequestState state) {
    MutexLock lock(store_.global);
    RequestRecord staged;
    staged.width = 640;
    staged.height = 480;
    const int slot = store_.requests.Take(staged);
    EXPECT_GE(slot, 0);
    RequestRecord& req = store_.requests.records[slot];
    OpenRequest(store_, req);
    EXPECT_EQ(req.state, RequestState::kStaging) << "listed before its jobs are made";
    ListRequest(store_, req, state);
    return req.request_id;
  }

  RequestState StateOf(uint32_t id) {
    MutexLock lock(store_.global);
    const int slot = FindRequestSlot(store_.requests, id);
    return slot == kNoRequestSlot ? RequestState::kStaging : store_.requests.records[slot].state;
  }
  bool GivenUp(uint32_t id) {
    MutexLock lock(store_.global);
    return RequestGivenUp(store_, id);
  }
  // What the board shows for the request ("" once it has ended).
  std::string BoardState(uint32_t id) {
    for (const RequestProgress& r : store_.progress.Snapshot(0).requests) {
      if (r.request_id == id) return r.state;
    }
    return "";
  }
  std::vector<std::string> Lines() const { return store_.lists.Lines(ListId::kRequests); }

  testing::FakeNet net_;
  testing::RecordingLog console_;
  testing::Changes changes_;
  testing::RecordingObserver observer_{changes_};
  Store store_{net_, SteadyClock(), console_, observer_};
};

// The whole life of a request as the scheduler and its runners drive it, one step at a time:
// the record's state, the board's word and the request's line after each.
TEST_F(RequestChangesTest, EachStepSetsTheStateTheBoardAndTheLine) {
  const uint32_t id = Take(RequestState::kPending);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(StateOf(id), RequestState::kPending);
  EXPECT_EQ(BoardState(id), "PENDING");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Request 1 (640x480) [PENDING]"}));
  EXPECT_FALSE(GivenUp(id));

  {
    MutexLock lock(store_.global);
    MarkRequestWorking(store_, id);
  }
  EXPECT_EQ(StateOf(id), RequestState::kWorking);
  EXPECT_EQ(BoardState(id), "WORKING");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Request 1 (640x480) [WORKING]"}));

  {
    MutexLock lock(store_.global);
    MarkRequestFailed(store_, id, "slave 127.0.0.11 answered REQUESTFAILED");
  }
  EXPECT_EQ(StateOf(id), RequestState::kFailed);
  EXPECT_EQ(BoardState(id), "FAILED");
  EXPECT_TRUE(GivenUp(id));
  EXPECT_EQ(observer_.captions(id),
            (std::vector<std::string>{"Request 1 has failed, check files!"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Request 1 (640x480) [WORKING]"}))
      << "a failed request keeps its line until it leaves";

  {
    MutexLock lock(store_.global);
    MarkRequestWorking(store_, id);  // a late waiting job's service
  }
  EXPECT_EQ(StateOf(id), RequestState::kFailed) << "a request given up is not working again";
  EXPECT_EQ(BoardState(id), "FAILED");

  {
    MutexLock lock(store_.global);
    CompleteRequest(store_, id);
  }
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(BoardState(id), "");
  EXPECT_TRUE(observer_.finished(id));
  EXPECT_EQ(store_.progress.Outcome(id).outcome, RequestOutcome::kFailed);
  EXPECT_FALSE(GivenUp(id)) << "a request that left is not live";
}

// Failing and cancelling in either order: a cancel wins the state and the outcome, the reasons
// are kept, and a request that is not live changes nothing.
TEST_F(RequestChangesTest, ACancelOutranksAFailureInEitherOrder) {
  const uint32_t failed_first = Take(RequestState::kWorking);
  const uint32_t cancelled_first = Take(RequestState::kWorking);
  {
    MutexLock lock(store_.global);
    MarkRequestFailed(store_, failed_first, "slave 127.0.0.11 answered REQUESTFAILED");
    EXPECT_TRUE(MarkRequestCancelling(store_, failed_first));
    EXPECT_TRUE(MarkRequestCancelling(store_, cancelled_first));
    MarkRequestFailed(store_, cancelled_first, "slave 127.0.0.12 answered REQUESTFAILED");
    EXPECT_FALSE(MarkRequestCancelling(store_, 99));
    MarkRequestFailed(store_, 99, "nobody");
  }
  for (const uint32_t id : {failed_first, cancelled_first}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(StateOf(id), RequestState::kCancelling);
    EXPECT_EQ(BoardState(id), "CANCELLING");
    EXPECT_TRUE(GivenUp(id));
    MutexLock lock(store_.global);
    CompleteRequest(store_, id);
  }
  EXPECT_EQ(store_.progress.Outcome(failed_first).outcome, RequestOutcome::kCancelled);
  EXPECT_EQ(store_.progress.Outcome(cancelled_first).outcome, RequestOutcome::kCancelled);
  EXPECT_TRUE(observer_.captions(99).empty());
}

}  // namespace
}  // namespace dryx
