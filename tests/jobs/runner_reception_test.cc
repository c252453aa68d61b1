// The rows' way into the picture, against a scripted slave that sends a whole run of rows in one
// write: every complete row lands at its place, a row that came only in part is never shown,
// and the job resumes at exactly that row.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace dryx::e2e {
namespace {

constexpr Site kReceptionTest = Site::kRowReception;  // this file's loopback addresses
constexpr Site kStopAfterCompletionTest = Site::kStopAfterCompletion;
constexpr Site kStopMidRowTest = Site::kStopMidRow;
constexpr Site kStallTest = Site::kStallAfterRows;
constexpr Site kHungTest = Site::kHungBeforeFirstRow;
constexpr Site kLostJobTest = Site::kLostJobWhileStopping;
constexpr int kWaitMs = 10'000;
constexpr uint32_t kWidth = 24;
constexpr uint32_t kHeight = 40;
constexpr uint32_t kRowBytes = 3 * kWidth;

class RunnerReceptionTest : public CoordinatorTest {
 protected:
  testing::ScriptedSlave& AddScripted(uint32_t power = 100) {
    const int k = static_cast<int>(scripted_.size());
    scripted_.push_back(std::make_unique<testing::ScriptedSlave>(SlaveAddress(site_, k)));
    testing::ScriptedSlave& s = *scripted_.back();
    EXPECT_EQ(s.error(), "");
    s.Announce(CoordinatorAddress(site_), power);
    EXPECT_TRUE(WaitAdded(ListId::kSlaves, DottedAddress(s.address()) +
                                               ", power = " + std::to_string(power) + " [IDLE]"));
    return s;
  }

  // Whether the scheduler has asked job `job_id` to stop.
  bool StopAsked(uint32_t job_id) {
    MutexLock lock(store().global);
    const int slot = FindJobSlot(store().jobs, job_id);
    return slot >= 0 && store().jobs.records[slot].stop_flag.load();
  }

  // Rows `from` .. `to` - 1 of the pattern back to back, and `extra` bytes of row `to`.
  static std::vector<uint8_t> Rows(uint32_t from, uint32_t to, size_t extra = 0) {
    std::vector<uint8_t> out;
    for (uint32_t y = from; y <= to && y < kHeight; ++y) {
      const std::vector<uint8_t> row = PatternRow(y, 0, kWidth - 1, 0);
      out.insert(out.end(), row.begin(), row.begin() + (y < to ? row.size() : extra));
    }
    return out;
  }

  // The `nth` job's connection and RENDER, after its GETFILES was answered.
  std::unique_ptr<testing::JobStream> Connect(testing::ScriptedSlave& s, size_t nth,
                                              uint32_t& render_serial) {
    EXPECT_TRUE(s.WaitFor(kGetFiles, nth, kWaitMs)) << "no GETFILES " << nth;
    s.Reply(kHaveFiles);
    std::unique_ptr<testing::JobStream> job = s.Accept(kWaitMs);
    const std::optional<testing::ReceivedDatagram> render = s.WaitFor(kRender, nth, kWaitMs);
    EXPECT_TRUE(render.has_value()) << "no RENDER " << nth;
    render_serial = render ? render->datagram().serial() : 0;
    return job;
  }
};

TEST_F(RunnerReceptionTest, RowsSentTogetherLandWholeAndAHalfRowIsNeverShown) {
  StartCoordinator(kReceptionTest);
  testing::ScriptedSlave& s = AddScripted();
  const uint32_t id = Submit(SpheresScene(), kWidth, kHeight);
  ASSERT_NE(id, 0u);

  // Rows 0 to 22 and half of row 23 in one write, then the end of the stream.
  uint32_t serial = 0;
  std::unique_ptr<testing::JobStream> first = Connect(s, 1, serial);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->Send(Rows(0, 23, kRowBytes / 2), kWaitMs));
  first->Close();
  s.Reply(kCompletion, 23, serial);

  // The job comes back for row 23 on: the rows before it are in the picture, row 23 is still
  // black although half of its bytes reached the picture's memory.
  uint32_t second_serial = 0;
  std::unique_ptr<testing::JobStream> second = Connect(s, 2, second_serial);
  ASSERT_NE(second, nullptr);
  const std::optional<testing::ReceivedDatagram> render = s.WaitFor(kRender, 2, kWaitMs);
  ASSERT_TRUE(render.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(render->datagram().bytes.data() + 8)),
            "+Ispheres.RYX +W24 +H40 +SC1 +EC24 +SR24 +ER40");
  const std::shared_ptr<const Picture> picture = observer_.picture(id);
  ASSERT_NE(picture, nullptr);
  const std::vector<uint8_t> shown = picture->Snapshot();
  for (uint32_t y = 0; y < kHeight; ++y) {
    const std::vector<uint8_t> want =
        y < 23 ? PatternRow(y, 0, kWidth - 1, 0) : std::vector<uint8_t>(kRowBytes, 0);
    const auto at = shown.begin() + static_cast<long>(y * picture->stride());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), at)) << "row " << y;
  }

  // The rest in one write; the job then ends, and the picture is whole.
  ASSERT_TRUE(second->Send(Rows(23, kHeight), kWaitMs));
  EXPECT_TRUE(second->EndsWithin(kWaitMs));
  s.Reply(kCompletion, kHeight, second_serial);
  ASSERT_TRUE(WaitFinished(id));
  ExpectPatternPicture(id, kWidth, kHeight, 0);
  EXPECT_GE(observer_.repaints(id), uint64_t{kHeight});  // one repaint per row
}

// A stop that reaches the runner after the slave's completion came: the completion the listener
// stored answers the stop. Were it overwritten by the runner's own copy of the job (whose last
// reply is the GETFILES answer), the runner would wait for copies of STOPTHREAD and then declare
// a healthy slave failed; here the waits are a minute long, so only the completion can end it.
TEST_F(RunnerReceptionTest, AStopAfterTheCompletionCameIsAnsweredByIt) {
  CoordinatorOptions o = ShortOptions();
  o.timeouts.reply_wait_ms = 60'000;
  StartCoordinator(kStopAfterCompletionTest, o);
  testing::ScriptedSlave& a = AddScripted(1);  // so slow that a new slave splits its strip
  ASSERT_NE(Submit(SpheresScene(), kWidth, kHeight), 0u);
  uint32_t serial = 0;
  std::unique_ptr<testing::JobStream> stream = Connect(a, 1, serial);
  ASSERT_NE(stream, nullptr);

  testing::ScriptedSlave& b = AddScripted(1);
  ASSERT_TRUE(Until([&] { return StopAsked(1); }, kWaitMs))
      << "the new slave did not make the scheduler stop job 1";
  // The slave is done before the runner has read a row: its completion is stored for the job.
  a.Reply(kCompletion, 1, serial);
  const auto completion_stored = [&] {
    MutexLock lock(store().global);
    const int slot = FindJobSlot(store().jobs, 1);
    return slot >= 0 && store().jobs.records[slot].last_received.type() == kCompletion;
  };
  ASSERT_TRUE(Until(completion_stored, kWaitMs));
  ASSERT_TRUE(stream->Send(Rows(0, 1), kWaitMs));
  stream->Close();

  ASSERT_TRUE(a.WaitFor(kStopThread, 1, kWaitMs));
  // The rest of the strip is split over both slaves at once: slave a was not failed.
  EXPECT_TRUE(a.WaitFor(kGetFiles, 2, kWaitMs)) << "slave a was held or failed";
  EXPECT_TRUE(b.WaitFor(kGetFiles, 1, kWaitMs));
  EXPECT_FALSE(a.WaitFor(kStopThread, 2, 0)) << "a copy of STOPTHREAD was sent";
}

// A slave that sends part of a row and then nothing (a machine swapping hard, a broken renderer)
// still obeys a stop at once: the runner does not wait for the row to complete, the part that
// came is dropped, and the strip's rest from that row on is split over both slaves.
TEST_F(RunnerReceptionTest, AStopIsObeyedInTheMiddleOfARow) {
  CoordinatorOptions o = ShortOptions();
  o.timeouts.io_wait_ms = 60'000;  // only the stop can end the wait within the test's bound
  StartCoordinator(kStopMidRowTest, o);
  testing::ScriptedSlave& a = AddScripted(1);
  ASSERT_NE(Submit(SpheresScene(), kWidth, kHeight), 0u);
  uint32_t serial = 0;
  std::unique_ptr<testing::JobStream> stream = Connect(a, 1, serial);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->Send(Rows(0, 0, kRowBytes / 2), kWaitMs));  // half of row 0, then silence

  testing::ScriptedSlave& b = AddScripted(1);
  ASSERT_TRUE(a.WaitFor(kStopThread, 1, kWaitMs)) << "the stop waited for the row";
  a.Reply(kCompletion, 0, serial);
  uint32_t a_serial = 0;
  uint32_t b_serial = 0;
  std::unique_ptr<testing::JobStream> a_rest = Connect(a, 2, a_serial);
  std::unique_ptr<testing::JobStream> b_rest = Connect(b, 1, b_serial);
  ASSERT_NE(a_rest, nullptr);
  ASSERT_NE(b_rest, nullptr);
  for (testing::ScriptedSlave* s : {&a, &b}) {
    const std::optional<testing::ReceivedDatagram> render = s->WaitFor(kRender, s == &a ? 2 : 1, 0);
    ASSERT_TRUE(render.has_value());
    const std::string line(reinterpret_cast<const char*>(render->datagram().bytes.data() + 8));
    EXPECT_NE(line.find("+SR1 +ER40"), std::string::npos) << line << ": not from row 0 on";
  }
}

// A slave whose rows began and then stopped (a hung process, which its system still
// acknowledges, so keepalive sees nothing) has its strip taken back long before the stream's own
// limit: the rows it sent stay, and the rest goes to the next slave from the first missing row.
TEST_F(RunnerReceptionTest, AStripThatStopsMovingIsTakenBackWithItsRows) {
  CoordinatorOptions o = ShortOptions();
  o.timeouts.io_wait_ms = 60'000;
  o.timeouts.stall_floor_ms = 300;
  StartCoordinator(kStallTest, o);
  testing::ScriptedSlave& a = AddScripted();
  ASSERT_NE(Submit(SpheresScene(), kWidth, kHeight), 0u);
  uint32_t serial = 0;
  std::unique_ptr<testing::JobStream> stream = Connect(a, 1, serial);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->Send(Rows(0, 5), kWaitMs));  // rows 0 to 4, then nothing

  const std::string name = DottedAddress(a.address());
  ASSERT_TRUE(WaitConsole("Slave " + name +
                              " stopped sending its strip: its rows from 5 go "
                              "elsewhere.",
                          kWaitMs));
  EXPECT_TRUE(WaitConsole("Slave " + name + " has failed!", kWaitMs));
  EXPECT_TRUE(WaitAdded(ListId::kJobs, "Job 1 (0,5)->(23,39) of Request 1 [FAILED]"));
  testing::ScriptedSlave& b = AddScripted();
  uint32_t b_serial = 0;
  ASSERT_NE(Connect(b, 1, b_serial), nullptr);
  const std::optional<testing::ReceivedDatagram> render = b.WaitFor(kRender, 1, 0);
  ASSERT_TRUE(render.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(render->datagram().bytes.data() + 8)),
            "+Ispheres.RYX +W24 +H40 +SC1 +EC24 +SR6 +ER40");
}

// Before the first row a slow scene and a hung slave look alike on the wire; a slave that pings
// while it works tells them apart. Once its PINGs stop, it is hung, however long the waits for
// rows may be.
TEST_F(RunnerReceptionTest, ASlaveWhosePingsStopIsHungBeforeItsFirstRow) {
  CoordinatorOptions o = ShortOptions();
  o.timeouts.reply_wait_ms = 60'000;  // the rows' waits cannot end it within the test
  o.timeouts.io_wait_ms = 60'000;
  StartCoordinator(kHungTest, o);
  testing::ScriptedSlave& a = AddScripted();
  ASSERT_NE(Submit(SpheresScene(), kWidth, kHeight), 0u);
  uint32_t serial = 0;
  std::unique_ptr<testing::JobStream> stream = Connect(a, 1, serial);
  ASSERT_NE(stream, nullptr);
  for (int i = 0; i < 3; ++i) a.Reply(kPing);  // a heartbeat, then silence
  ASSERT_TRUE(a.WaitFor(kPingReply, 3, kWaitMs));

  const std::string name = DottedAddress(a.address());
  ASSERT_TRUE(WaitConsole("Slave " + name +
                              " sends no PING any more: it is hung; its strip goes "
                              "elsewhere.",
                          kWaitMs));
  EXPECT_TRUE(WaitConsole("Slave " + name + " has failed!", kWaitMs));
  EXPECT_TRUE(WaitAdded(ListId::kJobs, "Job 1 (0,0)->(23,39) of Request 1 [FAILED]"));
}

// A slave restarted mid-strip answers a copy of RENDER for the job it no longer has with
// REQUESTFAILED. That is the slave's lost job, not a failed request, also when the scheduler had
// asked for a stop meanwhile: the rows received stay and the rest is rendered again.
TEST_F(RunnerReceptionTest, ALostJobIsNoFailedRequestEvenWhileAStopWasAsked) {
  CoordinatorOptions o = ShortOptions();
  o.timeouts.reply_wait_ms = 300;
  StartCoordinator(kLostJobTest, o);
  testing::ScriptedSlave& a = AddScripted(1);
  const uint32_t id = Submit(SpheresScene(), kWidth, kHeight);
  ASSERT_NE(id, 0u);
  uint32_t serial = 0;
  std::unique_ptr<testing::JobStream> stream = Connect(a, 1, serial);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->Send(Rows(0, 2), kWaitMs));
  stream->Close();  // the process died after two rows
  ASSERT_TRUE(WaitConsole("Waiting completion command...", kWaitMs));
  {
    MutexLock lock(store().global);  // long enough a strip to be split for a new slave
    JobEstimate(store(), FindJobSlot(store().jobs, 1)) = 1000;
  }
  (void)AddScripted(1);  // a new slave: the scheduler asks job 1 to stop
  ASSERT_TRUE(Until([&] { return StopAsked(1); }, kWaitMs));
  ASSERT_TRUE(a.WaitFor(kRender, 2, kWaitMs)) << "no copy of RENDER";
  a.Reply(kRequestFailed, 0, serial);  // the new process knows no such job

  const std::string name = DottedAddress(a.address());
  EXPECT_TRUE(WaitConsole("Slave " + name +
                              " no longer had job 1 (REQUESTFAILED only to a copy of RENDER): the "
                              "job's rows from 2 are rendered again.",
                          kWaitMs));
  EXPECT_TRUE(observer_.captions(id).empty()) << "the request was taken as failed";
  EXPECT_NE(store().progress.Outcome(id).outcome, RequestOutcome::kFailed);
}

}  // namespace
}  // namespace dryx::e2e
