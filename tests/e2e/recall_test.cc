// Datagrams lost on the way. A slave whose answers were lost three times in a row is removed for
// silence; the coordinator
// calls it again on its own address, its SLAVEHELLO admits it again, and the request that waited
// for it finishes exact. A RENDER that was lost is sent again while no row has come, so the slave
// does not wait for it in vain; a slave that gave up waiting for it is not taken as having
// failed the request. A job waiting on such copies is not stopped for a slave that comes.
#include "e2e/e2e_fixture.h"

namespace dryx::e2e {
namespace {

constexpr Site kRecallTest = Site::kRecallSilence;
constexpr Site kLostRenderTest = Site::kRecallLostRender;
constexpr Site kGaveUpTest = Site::kRecallGaveUp;
constexpr Site kCopiesTest = Site::kRecallCopies;
constexpr Site kFirstRowTest = Site::kRecallFirstRow;
constexpr int kWaitMs = 10'000;
constexpr uint32_t kWidth = 16;
constexpr uint32_t kHeight = 12;

class RecallTest : public CoordinatorTest {
 protected:
  static CoordinatorOptions QuickSilence() {
    CoordinatorOptions o = ShortOptions();
    o.timeouts.reply_wait_ms = 300;  // three unanswered copies: removed within a second
    o.timeouts.recall_interval_ms = 200;
    return o;
  }

  // The `nth` GETFILES that reached `s`, answered HAVEFILES, and the job's connection; null
  // when either did not come.
  static std::unique_ptr<testing::JobStream> TakeJob(testing::ScriptedSlave& s, size_t nth) {
    if (!s.WaitFor(kGetFiles, nth, kWaitMs)) return nullptr;
    s.Reply(kHaveFiles);
    return s.Accept(kWaitMs);
  }

  // Rows `from` to `to` - 1 of a strip `width` columns wide, the end of the stream, and the
  // completion for the RENDER of `serial`.
  static void EndStrip(testing::ScriptedSlave& s, testing::JobStream& job, uint32_t from,
                       uint32_t to, uint32_t width, uint32_t serial) {
    for (uint32_t y = from; y < to; ++y) {
      ASSERT_TRUE(job.Send(PatternRow(y, 0, width - 1, 0), kWaitMs)) << "row " << y;
    }
    EXPECT_TRUE(job.EndsWithin(kWaitMs));
    s.Reply(kCompletion, to, serial);
  }
};

TEST_F(RecallTest, ASlaveRemovedForSilenceIsCalledAgainReadmittedAndFinishesTheWork) {
  StartCoordinator(kRecallTest, QuickSilence());
  // Slave 1 of the test: the broadcast address (slave 0's) does not reach it, so a CALLSLAVES
  // it hears was sent to it alone.
  testing::ScriptedSlave& s = AddScripted(1, 100);
  ASSERT_FALSE(HasFailure());

  const uint32_t id = Submit(RoomScene(), kWidth, kHeight);
  ASSERT_NE(id, 0u);
  // Every answer to the three copies of GETFILES is "lost": the slave stays silent.
  ASSERT_TRUE(s.WaitFor(kGetFiles, 3, kWaitMs));
  ASSERT_TRUE(WaitConsole("Slave " + DottedAddress(s.address()) + " has failed!", kWaitMs));
  ASSERT_TRUE(Until([&] { return Lines(ListId::kSlaves).empty(); }, kWaitMs));

  const std::optional<testing::ReceivedDatagram> call = s.WaitFor(kCallSlaves, 1, kWaitMs);
  ASSERT_TRUE(call) << "the slave removed for silence was not called again";
  EXPECT_EQ(DottedAddress(call->from.address), DottedAddress(CoordinatorAddress(site_)));
  EXPECT_EQ(call->full_length, kDatagramSize);
  EXPECT_TRUE(WaitConsole(
      "Calling slave " + DottedAddress(s.address()) + " again: it was removed for silence.",
      kWaitMs));

  s.Announce(CoordinatorAddress(site_), 100);  // the answer to the call gets through
  std::unique_ptr<testing::JobStream> job = TakeJob(s, 4);
  ASSERT_NE(job, nullptr) << "the waiting job did not come to the slave";
  const std::optional<testing::ReceivedDatagram> render = s.WaitFor(kRender, 1, kWaitMs);
  ASSERT_TRUE(render);
  // A late copy of the same answer, now that the slave works: it answers the call, it is no
  // restart, and the job goes on.
  s.Announce(CoordinatorAddress(site_), 100);
  ASSERT_NO_FATAL_FAILURE(EndStrip(s, *job, 0, kHeight, kWidth, render->datagram().serial()));
  ASSERT_TRUE(WaitFinished(id));

  ExpectPatternPicture(id, kWidth, kHeight, 0);
  ExpectQuiet({{s.address(), 100}});
  EXPECT_FALSE(console_.HasLine("Slave " + DottedAddress(s.address()) + " has restarted."));
}

// The first RENDER is "lost": the slave has the connection and the files but hears no command.
// The job, seeing no row within a reply wait, sends the same RENDER again; the slave renders on
// that copy and the request finishes exact with the slave idle.
TEST_F(RecallTest, ALostRenderIsSentAgainWhileNoRowHasCome) {
  StartCoordinator(kLostRenderTest, QuickSilence());
  testing::ScriptedSlave& s = AddScripted(0, 100);
  ASSERT_FALSE(HasFailure());

  const uint32_t id = Submit(RoomScene(), kWidth, kHeight);
  std::unique_ptr<testing::JobStream> job = TakeJob(s, 1);
  ASSERT_NE(job, nullptr);
  const std::optional<testing::ReceivedDatagram> first = s.WaitFor(kRender, 1, kWaitMs);
  ASSERT_TRUE(first);
  const std::optional<testing::ReceivedDatagram> copy = s.WaitFor(kRender, 2, kWaitMs);
  ASSERT_TRUE(copy) << "the job waited for rows without sending RENDER again";
  EXPECT_EQ(copy->datagram().bytes, first->datagram().bytes);
  EXPECT_TRUE(WaitConsole("No row yet: sending RENDER again.", kWaitMs));

  ASSERT_NO_FATAL_FAILURE(EndStrip(s, *job, 0, kHeight, kWidth, copy->datagram().serial()));
  ASSERT_TRUE(WaitFinished(id));
  ExpectPatternPicture(id, kWidth, kHeight, 0);
  ExpectQuiet({{s.address(), 100}});
  EXPECT_EQ(s.CountOf(kRender), 2u);
}

// The first row is timed from the copy of RENDER that brought it, not from the lost one: the
// job's estimate (that row's seconds times the rows left) would otherwise count a reply wait
// for every row, and the rebalancing would take the strip for the slowest of the farm.
TEST_F(RecallTest, TheFirstRowAfterALostRenderIsTimedFromItsCopy) {
  constexpr uint32_t kTall = 120;  // a lost RENDER's 2 s times 120 rows: an estimate of 240
  StartCoordinator(kFirstRowTest, ShortOptions());
  testing::ScriptedSlave& s = AddScripted(0, 100);
  ASSERT_FALSE(HasFailure());
  const uint32_t id = Submit(RoomScene(), kWidth, kTall);
  std::unique_ptr<testing::JobStream> job = TakeJob(s, 1);
  ASSERT_NE(job, nullptr);
  const std::optional<testing::ReceivedDatagram> copy = s.WaitFor(kRender, 2, kWaitMs);
  ASSERT_TRUE(copy);
  ASSERT_TRUE(job->Send(PatternRow(0, 0, kWidth - 1, 0), kWaitMs));
  auto estimate_after_row = [&]() -> int32_t {
    MutexLock lock(store().global);
    const int slot = FindJobSlot(store().jobs, 1);
    if (slot < 0 || JobNextRow(store(), slot).load() < 1) return -1;
    return JobEstimate(store(), slot).load();
  };
  ASSERT_TRUE(Until([&] { return estimate_after_row() >= 0; }, kWaitMs));
  EXPECT_LT(estimate_after_row(), 120) << "the row was timed from the RENDER that was lost";

  ASSERT_NO_FATAL_FAILURE(EndStrip(s, *job, 1, kTall, kWidth, copy->datagram().serial()));
  ASSERT_TRUE(WaitFinished(id));
  ExpectPatternPicture(id, kWidth, kTall, 0);
  ExpectQuiet({{s.address(), 100}});
}

// Every copy of RENDER is "lost": the slave, which has the files and the connection, gives up
// waiting and ends the stream without a row. The copy of RENDER that the completion wait sends
// finds it without a job, so it answers REQUESTFAILED, as it must: that is no verdict on the
// request. The job's rows are rendered again, and the request finishes exact without a failure
// caption, the slave idle.
TEST_F(RecallTest, ASlaveThatGaveUpOnALostRenderGetsTheRowsAgain) {
  StartCoordinator(kGaveUpTest, QuickSilence());
  testing::ScriptedSlave& s = AddScripted(0, 100);
  ASSERT_FALSE(HasFailure());

  const uint32_t id = Submit(RoomScene(), kWidth, kHeight);
  std::unique_ptr<testing::JobStream> lost = TakeJob(s, 1);
  ASSERT_NE(lost, nullptr);
  ASSERT_TRUE(s.WaitFor(kRender, 3, kWaitMs));
  lost->Close();
  const std::optional<testing::ReceivedDatagram> late = s.WaitFor(kRender, 4, kWaitMs);
  ASSERT_TRUE(late) << "the completion wait sent no copy of RENDER";
  s.Reply(kRequestFailed, 0, late->datagram().serial());
  EXPECT_TRUE(WaitConsole("Slave " + DottedAddress(s.address()) +
                              " no longer had job 1 (REQUESTFAILED only to a copy of RENDER): the "
                              "job's rows from 0 are rendered again.",
                          kWaitMs));

  std::unique_ptr<testing::JobStream> job = TakeJob(s, 2);
  ASSERT_NE(job, nullptr) << "the rows were not given out again";
  const std::optional<testing::ReceivedDatagram> render = s.WaitFor(kRender, 5, kWaitMs);
  ASSERT_TRUE(render);
  ASSERT_NO_FATAL_FAILURE(EndStrip(s, *job, 0, kHeight, kWidth, render->datagram().serial()));
  ASSERT_TRUE(WaitFinished(id));
  ExpectPatternPicture(id, kWidth, kHeight, 0);
  EXPECT_TRUE(observer_.captions(id).empty());
  ExpectQuiet({{s.address(), 100}});
}

// A job whose RENDER had to be sent again waits on copies for its first row. A slave that comes
// then does not get part of it by a stop: the runner obeys a stop only after a row, and the
// scheduler, waiting for it, would serve nothing else meanwhile (here up to the stream's 60 s).
// The next request goes to the new slave at once, and the first job ends exact when its rows
// come.
TEST_F(RecallTest, AJobWaitingOnCopiesForItsFirstRowIsNotStoppedForANewSlave) {
  constexpr uint32_t kWide = 64;  // (48 - 1) x (64 - 1) / 100: a starting estimate above 20
  constexpr uint32_t kTall = 48;
  CoordinatorOptions o = ShortOptions();
  o.timeouts.io_wait_ms = 60'000;
  StartCoordinator(kCopiesTest, o);
  testing::ScriptedSlave& a = AddScripted(0, 100);
  ASSERT_FALSE(HasFailure());
  const uint32_t first = Submit(RoomScene(), kWide, kTall);
  std::unique_ptr<testing::JobStream> slow = TakeJob(a, 1);
  ASSERT_NE(slow, nullptr);
  const std::optional<testing::ReceivedDatagram> copy = a.WaitFor(kRender, 2, kWaitMs);
  ASSERT_TRUE(copy);

  testing::ScriptedSlave& b = AddScripted(1, 100);
  ASSERT_FALSE(HasFailure());
  const uint32_t second = Submit(RoomScene(), kWidth, kHeight);
  ASSERT_NE(second, 0u) << "the scheduler was held by a stop of the waiting job";
  std::unique_ptr<testing::JobStream> quick = TakeJob(b, 1);
  ASSERT_NE(quick, nullptr);
  const std::optional<testing::ReceivedDatagram> render = b.WaitFor(kRender, 1, kWaitMs);
  ASSERT_TRUE(render);
  ASSERT_NO_FATAL_FAILURE(EndStrip(b, *quick, 0, kHeight, kWidth, render->datagram().serial()));
  ASSERT_TRUE(WaitFinished(second));
  ExpectPatternPicture(second, kWidth, kHeight, 0);

  ASSERT_NO_FATAL_FAILURE(EndStrip(a, *slow, 0, kTall, kWide, copy->datagram().serial()));
  ASSERT_TRUE(WaitFinished(first));
  ExpectPatternPicture(first, kWide, kTall, 0);
  EXPECT_EQ(a.CountOf(kStopThread), 0u);
  ExpectQuiet({{a.address(), 100}, {b.address(), 100}});
}

}  // namespace
}  // namespace dryx::e2e
