// The slave serves one coordinator: each command comes from its coordinator (whose job runs),
// from a stranger while that job runs, or from a stranger while the slave is idle; what becomes
// of the command, of the job and of the slave is one row of a table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "slave_server_fixture.h"

namespace dryx::slave::testing {
namespace {

constexpr char kStrip[] = "+Ispheres.RYX +W40 +H30 +SC11 +EC30 +SR1 +ER30";
// What a stranger asks to render: other columns, so rows of it would not pass for kStrip's.
constexpr char kStrangersStrip[] = "+Ispheres.RYX +W40 +H30 +SC1 +EC5 +SR1 +ER3";
constexpr int kSilenceMs = 100;
constexpr char kRefusal[] = "this slave serves the coordinator on";

enum class Sender {
  kCoordinator,   // the one whose CALLSLAVES was answered, with its job waiting for RENDER
  kStranger,      // another address, while that job waits for RENDER
  kStrangerIdle,  // another address, no job
};

enum class Outcome {
  kRefusedJobGoesOn,    // one line; the job renders the coordinator's RENDER in full
  kRefusedStillServes,  // one line; the coordinator's next job is served as before
  kJobDroppedStaysUp,   // QUIT: the job's stream ends, the slave is up and answers a call
  kEnds,                // QUITANDKILL: the server's wait returns
  kJobReplaced,         // GETFILES: answered, the old job's stream ends
  kRenders,             // RENDER: the strip comes
  kStoppedBeforeRows,   // STOPTHREAD before RENDER: no rows, the completion
  kAnsweredJobGoesOn,   // CALLSLAVES: SLAVEHELLO, the job goes on
  kStrangerTakesOver,   // CALLSLAVES while idle: the stranger is served, the old one refused
};

struct Case {
  const char* what;
  uint32_t type;
  Sender sender;
  Outcome outcome;
};

constexpr Case kCases[] = {
    {"QUIT", kQuit, Sender::kCoordinator, Outcome::kJobDroppedStaysUp},
    {"QUIT", kQuit, Sender::kStranger, Outcome::kRefusedJobGoesOn},
    {"QUIT", kQuit, Sender::kStrangerIdle, Outcome::kRefusedStillServes},
    {"QUITANDKILL", kQuitAndKill, Sender::kCoordinator, Outcome::kEnds},
    {"QUITANDKILL", kQuitAndKill, Sender::kStranger, Outcome::kRefusedJobGoesOn},
    {"QUITANDKILL", kQuitAndKill, Sender::kStrangerIdle, Outcome::kRefusedStillServes},
    {"GETFILES", kGetFiles, Sender::kCoordinator, Outcome::kJobReplaced},
    {"GETFILES", kGetFiles, Sender::kStranger, Outcome::kRefusedJobGoesOn},
    {"GETFILES", kGetFiles, Sender::kStrangerIdle, Outcome::kRefusedStillServes},
    {"RENDER", kRender, Sender::kCoordinator, Outcome::kRenders},
    {"RENDER", kRender, Sender::kStranger, Outcome::kRefusedJobGoesOn},
    {"RENDER", kRender, Sender::kStrangerIdle, Outcome::kRefusedStillServes},
    {"STOPTHREAD", kStopThread, Sender::kCoordinator, Outcome::kStoppedBeforeRows},
    {"STOPTHREAD", kStopThread, Sender::kStranger, Outcome::kRefusedJobGoesOn},
    {"STOPTHREAD", kStopThread, Sender::kStrangerIdle, Outcome::kRefusedStillServes},
    {"CALLSLAVES", kCallSlaves, Sender::kCoordinator, Outcome::kAnsweredJobGoesOn},
    {"CALLSLAVES", kCallSlaves, Sender::kStranger, Outcome::kRefusedJobGoesOn},
    {"CALLSLAVES", kCallSlaves, Sender::kStrangerIdle, Outcome::kStrangerTakesOver},
};

const char* SenderName(Sender s) {
  switch (s) {
    case Sender::kCoordinator:
      return "its coordinator";
    case Sender::kStranger:
      return "a stranger";
    case Sender::kStrangerIdle:
      return "a stranger while idle";
  }
  return "?";
}

class OneCoordinatorTest : public SlaveServerTest {
 protected:
  std::string StrangerText(Host host) { return "127.0.3." + std::to_string(host + 192); }

  // The command of the case, as its sender would send it.
  Datagram Command(uint32_t type, Sender sender) {
    const bool stranger = sender != Sender::kCoordinator;
    switch (type) {
      case kGetFiles:
        return FakeCoordinator::GetFiles(NextSerial(), stranger ? 7 : 2, {SpheresFile()});
      case kRender:
        return FakeCoordinator::Render(NextSerial(), stranger ? kStrangersStrip : kStrip);
      case kStopThread:
        return MakeDatagram(kStopThread, 77);
      default:
        return MakeDatagram(type);
    }
  }

  // The job's RENDER from the coordinator: the whole strip comes, then its completion.
  void ExpectTheJobRenders(JobConnection& job) {
    SendRender(kStrip);
    EXPECT_EQ(job.Read(ExpectedStrip(kStrip).size()), ExpectedStrip(kStrip));
    EXPECT_EQ(coordinator().Expect(kCompletion).argument(), 30u);
  }

  void RunCase(const Case& c, Host host) {
    ASSERT_NO_FATAL_FAILURE(StartSlave(host));
    FakeCoordinator stranger(Address(StrangerText(host)), options_.address);
    coordinator().ExpectNothingPending();  // its CALLSLAVES: this is the slave's coordinator
    std::unique_ptr<JobConnection> job;
    if (c.sender != Sender::kStrangerIdle) {
      job = OpenJob(1, {SpheresFile()}, kSendFiles);
      ASSERT_NE(job, nullptr);
      ASSERT_TRUE(output_.WaitForLineContaining("Received spheres.RYX"));
    }
    const Datagram command = Command(c.type, c.sender);
    if (c.sender == Sender::kCoordinator) {
      coordinator().Send(command);
    } else {
      stranger.Send(command);
    }
    switch (c.outcome) {
      case Outcome::kRefusedJobGoesOn:
        ASSERT_TRUE(output_.WaitForLineContaining(kRefusal));
        ExpectTheJobRenders(*job);
        break;
      case Outcome::kRefusedStillServes:
        ASSERT_TRUE(output_.WaitForLineContaining(kRefusal));
        RunJob(3, kStrip);
        break;
      case Outcome::kJobDroppedStaysUp:
        EXPECT_TRUE(job->EndsNow());
        coordinator().ExpectNothingPending();
        RunJob(4, kStrip, kSendFiles);
        break;
      case Outcome::kEnds:
        EXPECT_TRUE(server_->Wait(FakeCoordinator::kWaitMs));
        break;
      case Outcome::kJobReplaced: {
        EXPECT_EQ(coordinator().Expect(kSendFiles).serial(), command.serial());
        EXPECT_TRUE(job->EndsNow());
        auto next = coordinator().Connect();
        ASSERT_NE(next, nullptr);
        next->Upload({SpheresFile()});
        ExpectTheJobRenders(*next);
        break;
      }
      case Outcome::kRenders:
        EXPECT_EQ(job->Read(ExpectedStrip(kStrip).size()), ExpectedStrip(kStrip));
        EXPECT_EQ(coordinator().Expect(kCompletion).serial(), command.serial());
        break;
      case Outcome::kStoppedBeforeRows:
        SendRender(kStrip);
        EXPECT_TRUE(job->EndsNow());
        EXPECT_EQ(coordinator().Expect(kCompletion).argument(), 0u);
        break;
      case Outcome::kAnsweredJobGoesOn:
        EXPECT_EQ(coordinator().Expect(kSlaveHello).argument(), options_.power);
        ExpectTheJobRenders(*job);
        break;
      case Outcome::kStrangerTakesOver: {
        EXPECT_EQ(stranger.Expect(kSlaveHello).argument(), options_.power);
        coordinator().Send(FakeCoordinator::GetFiles(NextSerial(), 5, {SpheresFile()}));
        ASSERT_TRUE(output_.WaitForLineContaining(kRefusal));
        EXPECT_FALSE(coordinator().Receive(kSilenceMs).has_value());
        stranger.Send(FakeCoordinator::GetFiles(NextSerial(), 6, {SpheresFile()}));
        EXPECT_EQ(stranger.Expect(kSendFiles).type(), kSendFiles);
        break;
      }
    }
    if (c.outcome != Outcome::kStrangerTakesOver) {
      EXPECT_FALSE(stranger.Receive(kSilenceMs).has_value()) << "the stranger was answered";
    }
    if (c.outcome != Outcome::kEnds) EXPECT_FALSE(server_->Wait(0)) << "the slave ended";
    EXPECT_EQ(output_.CountContaining(kRefusal), c.sender == Sender::kCoordinator ? 0 : 1)
        << "one line per refused command";
  }
};

// The cases run one after another on one address, each with a slave of its own.
TEST_F(OneCoordinatorTest, CommandsFromItsCoordinatorAndFromStrangers) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.what) + " from " + SenderName(c.sender));
    RunCase(c, kHostOneCoordinatorTable);
    server_.reset();
    coordinator_.reset();
    output_.Clear();
    next_serial_ = 1;
  }
}

// A slave started with --coordinator serves that address from the start: a stranger's GETFILES
// before any call is refused, the coordinator's is answered.
TEST_F(OneCoordinatorTest, ItsCoordinatorIsTheOneItWasToldOf) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostOneCoordinatorGiven, [](ServerOptions& o) {
    o.coordinator = Address(CoordinatorAddressText(kHostOneCoordinatorGiven));
  }));
  coordinator().Expect(kSlaveHello);  // announced unasked
  FakeCoordinator stranger(Address(StrangerText(kHostOneCoordinatorGiven)), options_.address);
  stranger.Send(FakeCoordinator::GetFiles(NextSerial(), 1, {SpheresFile()}));
  ASSERT_TRUE(output_.WaitForLineContaining(kRefusal));
  EXPECT_FALSE(stranger.Receive(kSilenceMs).has_value());
  RunJob(2, kStrip, kSendFiles);
}

// Without --coordinator and before any call, the first address that commands the slave becomes
// its coordinator.
TEST_F(OneCoordinatorTest, TheFirstToCommandItIsItsCoordinator) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostOneCoordinatorFirst));
  RunJob(1, kStrip, kSendFiles);
  FakeCoordinator stranger(Address(StrangerText(kHostOneCoordinatorFirst)), options_.address);
  stranger.Send(MakeDatagram(kQuitAndKill));
  ASSERT_TRUE(output_.WaitForLineContaining(kRefusal));
  EXPECT_FALSE(server_->Wait(0));
}

// The job's TCP connection is taken only from the coordinator's address: a stranger's connection
// that comes first is closed, and the coordinator's, after it, carries the job.
TEST_F(OneCoordinatorTest, AConnectionFromAnotherAddressIsNotTheJobs) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostOneCoordinatorStream));
  coordinator().ExpectNothingPending();
  EXPECT_EQ(AskFiles(1, {SpheresFile()}).type(), kSendFiles);
  FakeCoordinator stranger(Address(StrangerText(kHostOneCoordinatorStream)), options_.address);
  auto intruder = stranger.Connect();
  ASSERT_NE(intruder, nullptr);
  EXPECT_TRUE(intruder->EndsNow());
  EXPECT_TRUE(output_.WaitForLineContaining("Refused a connection from " +
                                            StrangerText(kHostOneCoordinatorStream)));
  auto job = coordinator().Connect();
  ASSERT_NE(job, nullptr);
  job->Upload({SpheresFile()});
  ExpectTheJobRenders(*job);
}

}  // namespace
}  // namespace dryx::slave::testing
