// A slave's process replaced at its address in the middle of a strip, and late copies of a
// slave's answers, against scripted slaves: the restarted slave's job ends at once with the rows
// received kept and no command of the old job reaching the new process; a late second answer to
// GETFILES is not taken as the completion.
#include "e2e/e2e_fixture.h"

namespace dryx::e2e {
namespace {

constexpr int kWaitMs = 10'000;
constexpr uint32_t kWidth = 16;
constexpr uint32_t kHeight = 12;
constexpr Site kRestartTest = Site::kRestartMidStrip;
constexpr Site kLateAnswerTest = Site::kRestartLateAnswer;
constexpr Site kCallAnswerTest = Site::kRestartCallAnswer;

// The rows the scripted slave sends.
std::vector<uint8_t> Row(uint32_t y) { return PatternRow(y, 0, kWidth - 1, 0); }

class RestartTest : public CoordinatorTest {
 protected:
  bool SendRows(testing::JobStream& job, uint32_t from, uint32_t to) {
    for (uint32_t y = from; y < to; ++y) {
      if (!job.Send(Row(y), kWaitMs)) return false;
    }
    return true;
  }

  void ExpectPatternPicture(uint32_t request_id) {
    CoordinatorTest::ExpectPatternPicture(request_id, kWidth, kHeight, 0);
  }
};

// SLAVEHELLO from the slave while it renders: the job ends at once with its 5 rows kept and goes
// back to the slave (now idle, the only one) from row 5 on; the old job never sends the new
// process a copy of its RENDER, even after its stream closes.
TEST_F(RestartTest, ASlaveThatAnnouncesItselfMidStripHasItsJobResumedAfterItsRows) {
  StartCoordinator(kRestartTest);
  testing::ScriptedSlave& s = AddScripted(0, 100);
  const uint32_t id = Submit(RoomScene(), kWidth, kHeight);
  ASSERT_TRUE(s.WaitFor(kGetFiles, 1, kWaitMs));
  s.Reply(kHaveFiles);
  std::unique_ptr<testing::JobStream> old_job = s.Accept(kWaitMs);
  ASSERT_NE(old_job, nullptr);
  ASSERT_TRUE(s.WaitFor(kRender, 1, kWaitMs));
  ASSERT_TRUE(SendRows(*old_job, 0, 5));
  ASSERT_TRUE(Until([&] { return observer_.repaints(id) >= 5; }, kWaitMs));

  s.Announce(CoordinatorAddress(site_), 100);  // the new process
  EXPECT_TRUE(WaitAdded(ListId::kJobs, "Job 1 (0,5)->(15,11) of Request 1 [FAILED]"));
  EXPECT_TRUE(WaitConsole("Slave " + DottedAddress(s.address()) + " has restarted.", kWaitMs));
  old_job->Close();

  ASSERT_TRUE(s.WaitFor(kGetFiles, 2, kWaitMs)) << "the job did not come back to the slave";
  s.Reply(kHaveFiles);
  std::unique_ptr<testing::JobStream> job = s.Accept(kWaitMs);
  ASSERT_NE(job, nullptr);
  const std::optional<testing::ReceivedDatagram> render = s.WaitFor(kRender, 2, kWaitMs);
  ASSERT_TRUE(render);
  const Datagram d = render->datagram();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.bytes.data() + 8)),
            "+Iroom.RYX +W16 +H12 +SC1 +EC16 +SR6 +ER12");
  ASSERT_TRUE(SendRows(*job, 5, kHeight));
  EXPECT_TRUE(job->EndsWithin(kWaitMs));
  s.Reply(kCompletion, kHeight, d.serial());
  ASSERT_TRUE(WaitFinished(id));
  ExpectPatternPicture(id);
  ExpectQuiet({{s.address(), 100}});
  EXPECT_EQ(s.CountOf(kRender), 2u) << "a RENDER of the old job reached the new process";
  EXPECT_EQ(s.CountOf(kGetFiles), 2u);
}

// "Call for slaves" while the slave renders: it answers the call with SLAVEHELLO, as every slave
// does, and that is no restart: the job goes on with one RENDER and ends with the real completion.
TEST_F(RestartTest, ABusySlaveAnsweringACallIsNotTakenForARestart) {
  StartCoordinator(kCallAnswerTest);
  testing::ScriptedSlave& s = AddScripted(0, 100);
  const uint32_t id = Submit(RoomScene(), kWidth, kHeight);
  ASSERT_TRUE(s.WaitFor(kGetFiles, 1, kWaitMs));
  s.Reply(kHaveFiles);
  std::unique_ptr<testing::JobStream> job = s.Accept(kWaitMs);
  ASSERT_NE(job, nullptr);
  const std::optional<testing::ReceivedDatagram> render = s.WaitFor(kRender, 1, kWaitMs);
  ASSERT_TRUE(render);
  ASSERT_TRUE(SendRows(*job, 0, 5));

  coordinator_->CallForSlaves();
  ASSERT_TRUE(s.WaitFor(kCallSlaves, 1, kWaitMs));
  s.Announce(CoordinatorAddress(site_), 100);  // the answer to the call
  ASSERT_TRUE(SendRows(*job, 5, kHeight));
  EXPECT_TRUE(job->EndsWithin(kWaitMs));
  s.Reply(kCompletion, kHeight, render->datagram().serial());
  ASSERT_TRUE(WaitFinished(id));
  ExpectPatternPicture(id);
  ExpectQuiet({{s.address(), 100}});
  EXPECT_FALSE(console_.HasLine("Slave " + DottedAddress(s.address()) + " has restarted."));
  EXPECT_EQ(s.CountOf(kRender), 1u);
  EXPECT_EQ(s.CountOf(kGetFiles), 1u);
}

// The slave answers GETFILES, and then again (as it answers a resend): the second HAVEFILES
// reaches the job while it receives the rows. It is no completion: the job waits on, says why,
// and ends only with the real completion, which is therefore not left for a later job.
TEST_F(RestartTest, ALateSecondAnswerToGetFilesDoesNotEndTheCompletionWait) {
  StartCoordinator(kLateAnswerTest);
  testing::ScriptedSlave& s = AddScripted(0, 100);
  const uint32_t id = Submit(RoomScene(), kWidth, kHeight);
  ASSERT_TRUE(s.WaitFor(kGetFiles, 1, kWaitMs));
  s.Reply(kHaveFiles);
  std::unique_ptr<testing::JobStream> job = s.Accept(kWaitMs);
  ASSERT_NE(job, nullptr);  // the job took the first answer: it connects
  s.Reply(kHaveFiles);      // the late copy
  const std::optional<testing::ReceivedDatagram> render = s.WaitFor(kRender, 1, kWaitMs);
  ASSERT_TRUE(render);
  ASSERT_TRUE(SendRows(*job, 0, kHeight));
  EXPECT_TRUE(job->EndsWithin(kWaitMs));
  EXPECT_TRUE(WaitConsole(
      "Job 1: ignoring a late answer to GETFILES (type 8) while waiting for the completion.",
      kWaitMs));
  EXPECT_FALSE(observer_.EverAdded(ListId::kJobs, "Job 1 (0,0)->(15,11) of Request 1 [DONE]"))
      << "the late HAVEFILES was taken as the completion";
  s.Reply(kCompletion, kHeight, render->datagram().serial());
  ASSERT_TRUE(WaitFinished(id));
  ExpectPatternPicture(id);
  ExpectQuiet({{s.address(), 100}});
  EXPECT_EQ(s.CountOf(kRender), 1u);
}

}  // namespace
}  // namespace dryx::e2e
