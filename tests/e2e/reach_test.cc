// Farms beyond the broadcast, admission by address and resting slaves, end to end on loopback.
// Each test's broadcast goes to its slave address 0, where nobody listens: a slave hears a call
// only when it is named, by the slave list file or by the call itself.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "e2e/e2e_fixture.h"

namespace dryx::e2e {
namespace {

constexpr Site kNamedTest = Site::kReachNamed;
constexpr Site kAdmissionTest = Site::kReachAdmission;
constexpr Site kRestTest = Site::kReachRest;
constexpr Site kSlowNameTest = Site::kReachSlowName;
constexpr int kWaitMs = 10'000;
constexpr uint32_t kWidth = 16;
constexpr uint32_t kHeight = 12;

std::string Dotted(Site test, int k) { return DottedAddress(SlaveAddress(test, k)); }

class ReachTest : public CoordinatorTest {
 protected:
  ~ReachTest() override {
    if (!list_path_.empty()) std::remove(list_path_.c_str());
  }

  // The slave list file of the test, written anew with `text`.
  const std::string& WriteSlaveList(const std::string& text) {
    if (list_path_.empty()) {
      // The process id keeps apart the same test run at once in other trees.
      list_path_ = ::testing::TempDir() + "dryx-slaves-" + std::to_string(getpid()) + "-" +
                   std::to_string(static_cast<int>(site_)) + ".txt";
    }
    std::ofstream(list_path_) << text;
    return list_path_;
  }

  // A reference slave on slave address k that does not announce itself: only a call brings it.
  SlaveProcess* StartSilentSlave(int k) {
    std::string error;
    SlaveProcess::Options o;
    o.address = Dotted(site_, k);
    o.args = {"--power", "100"};
    auto started = SlaveProcess::Start(o, error);
    EXPECT_NE(started, nullptr) << error;
    if (started == nullptr) return nullptr;
    slaves_.push_back(std::move(started));
    return slaves_.back().get();
  }

  // The slave's `nth` job up to its RENDER: files present, the stream taken. Sets `job` and
  // `render`.
  void TakeJob(testing::ScriptedSlave& s, size_t nth, std::unique_ptr<testing::JobStream>& job,
               std::optional<testing::ReceivedDatagram>& render) {
    ASSERT_TRUE(s.WaitFor(kGetFiles, nth, kWaitMs)) << "no job " << nth;
    s.Reply(kHaveFiles);
    job = s.Accept(kWaitMs);
    ASSERT_NE(job, nullptr);
    render = s.WaitFor(kRender, nth, kWaitMs);
    ASSERT_TRUE(render);
  }

  // The slave's `nth` job: the stream closed before its first row, the completion sent. The slave
  // is removed for it and called again; it answers the `nth` call.
  void BreakStream(testing::ScriptedSlave& s, size_t nth) {
    std::unique_ptr<testing::JobStream> job;
    std::optional<testing::ReceivedDatagram> render;
    ASSERT_NO_FATAL_FAILURE(TakeJob(s, nth, job, render));
    job->Close();
    s.Reply(kCompletion, 0, render->datagram().serial());
    ASSERT_TRUE(s.WaitFor(kCallSlaves, nth, kWaitMs)) << "the failed slave was not called again";
    s.Announce(CoordinatorAddress(site_), 100);
  }

  // The slave's `nth` job, of the whole kWidth x kHeight picture, rendered and completed.
  void RenderWhole(testing::ScriptedSlave& s, size_t nth) {
    std::unique_ptr<testing::JobStream> job;
    std::optional<testing::ReceivedDatagram> render;
    ASSERT_NO_FATAL_FAILURE(TakeJob(s, nth, job, render));
    for (uint32_t y = 0; y < kHeight; ++y) {
      ASSERT_TRUE(job->Send(PatternRow(y, 0, kWidth - 1, 0), kWaitMs));
    }
    EXPECT_TRUE(job->EndsWithin(kWaitMs));
    s.Reply(kCompletion, kHeight, render->datagram().serial());
  }

  std::string list_path_;
};

// Three slaves that hear no broadcast: the first is named by the list file, the second by the
// same file rewritten (it is read again on every call), the third by a block given to the call.
// A bad line of the file is told and the rest of the file is still called. The three then share
// a request.
TEST_F(ReachTest, SlavesThatHearNoBroadcastAreFoundByTheListFileAndByABlock) {
  REQUIRE_SLAVE_BINARY();
  site_ = kNamedTest;
  CoordinatorOptions o = ShortOptions();
  o.slaves_file = WriteSlaveList("# the render room\n" + Dotted(site_, 1) + "\n127.0.0.0/16\n");
  StartCoordinator(kNamedTest, o);
  for (int k = 1; k <= 3; ++k) ASSERT_NE(StartSilentSlave(k), nullptr);
  const auto idle = [&](int k) { return NewSlaveLine(SlaveAddress(site_, k), 100); };

  coordinator().CallForSlaves();
  ASSERT_TRUE(WaitListed(ListId::kSlaves, idle(1)));
  EXPECT_EQ(Lines(ListId::kSlaves), std::vector<std::string>{idle(1)})
      << "a slave that was not named was called";
  EXPECT_TRUE(console_.HasLine(
      list_path_ + ":3: 127.0.0.0/16 has 65536 addresses; a block may have at most 256"));
  EXPECT_TRUE(console_.HasLine("Called 1 named address."));

  WriteSlaveList(Dotted(site_, 2) + "   # moved\n");
  coordinator().CallForSlaves();
  ASSERT_TRUE(WaitListed(ListId::kSlaves, idle(2)));

  // The block of slaves 2 and 3 (a block of two: both are hosts).
  coordinator().CallForSlavesAt(Dotted(site_, 2) + "/31");
  ASSERT_TRUE(WaitListed(ListId::kSlaves, idle(3)));
  EXPECT_EQ(Lines(ListId::kSlaves).size(), 3u);

  const uint32_t id = Submit(RoomScene(), 120, 40);
  ASSERT_TRUE(WaitFinished(id));
  ExpectPictureExact(id, RoomScene(), 120, 40);
  ExpectQuiet({{SlaveAddress(site_, 1), 100},
               {SlaveAddress(site_, 2), 100},
               {SlaveAddress(site_, 3), 100}});
}

// A name whose lookup is slow does not hold up the front end: the call returns while the lookup
// still waits, and the named slave is called once the name resolves.
TEST_F(ReachTest, ASlowNameLookupDoesNotHoldTheCallUp) {
  REQUIRE_SLAVE_BINARY();
  Event entered(ResetMode::kManual);
  Event released(ResetMode::kManual);
  CoordinatorOptions o = ShortOptions();
  o.resolver = [&](const std::string& host, uint32_t& address) {
    entered.Set();
    if (host != "render-1" || !released.Wait(kWaitMs)) return false;
    address = SlaveAddress(kSlowNameTest, 1);
    return true;
  };
  StartCoordinator(kSlowNameTest, o);
  ASSERT_NE(StartSilentSlave(1), nullptr);

  coordinator().CallForSlavesAt("render-1");
  ASSERT_TRUE(entered.Wait(kWaitMs)) << "the name was not looked up";
  EXPECT_TRUE(Lines(ListId::kSlaves).empty());
  released.Set();  // only now: a call that waited for the lookup would not have returned
  EXPECT_TRUE(WaitListed(ListId::kSlaves, NewSlaveLine(SlaveAddress(site_, 1), 100)));
  EXPECT_TRUE(WaitConsole("Called 1 named address.", kWaitMs));
}

// Only slave 1 is allowed: slave 2, which announces itself twice, is told once and is never given
// work; its datagrams do not disturb the job of slave 1.
TEST_F(ReachTest, ADisallowedSlaveIsRefusedOnceAndNeverGivenWork) {
  REQUIRE_SLAVE_BINARY();
  CoordinatorOptions o = ShortOptions();
  o.admission_restricted = true;
  o.allowed = {AddressBlock{NetworkToHostAddress(SlaveAddress(kAdmissionTest, 1)),
                            NetworkToHostAddress(SlaveAddress(kAdmissionTest, 1)), 32}};
  StartCoordinator(kAdmissionTest, o);
  testing::ScriptedSlave& stray = AddScripted(2, 100, /*listed=*/false);
  stray.Announce(CoordinatorAddress(site_), 100);
  const std::string refused =
      "Slave " + Dotted(site_, 2) + " not admitted: its address is not among the allowed ones.";
  ASSERT_TRUE(WaitConsole(refused, kWaitMs));
  ASSERT_NE(StartSlave(1, 100), nullptr);  // admitted after the stray's datagrams were read

  const uint32_t id = Submit(RoomScene(), 120, 40);
  stray.Reply(kCompletion, 40);  // as if it answered the job
  stray.Reply(kHaveFiles);
  ASSERT_TRUE(WaitFinished(id));
  ExpectPictureExact(id, RoomScene(), 120, 40);
  ExpectQuiet({{SlaveAddress(site_, 1), 100}});
  EXPECT_EQ(console_.CountContaining(refused), 1);
  EXPECT_EQ(stray.CountOf(kGetFiles), 0u);
}

// Slave 1 breaks its stream before the first row on three jobs in a row, each time removed and
// called back: it comes back resting, and its work goes to slave 2, which arrives meanwhile. Slave
// 2 leaves; once the rest is over slave 1 is idle again and renders the next request whole.
TEST_F(ReachTest, ASlaveThatFailsThreeJobsRestsAndComesBackAfterTheRest) {
  constexpr int kRestMs = 3000;
  CoordinatorOptions o = ShortOptions();
  o.timeouts.rest_ms = kRestMs;
  o.timeouts.recall_interval_ms = 100;
  StartCoordinator(kRestTest, o);
  testing::ScriptedSlave& a = AddScripted(1, 100, /*listed=*/false);
  ASSERT_TRUE(WaitAdded(ListId::kSlaves, NewSlaveLine(a.address(), 100)));

  const uint32_t first = Submit(RoomScene(), kWidth, kHeight);
  for (size_t nth = 1; nth <= 3; ++nth) ASSERT_NO_FATAL_FAILURE(BreakStream(a, nth));
  const std::string resting = Dotted(site_, 1) + " power = 100 [RESTING]";
  ASSERT_TRUE(WaitListed(ListId::kSlaves, resting));
  const auto rest_began = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitConsole(
      "Slave " + Dotted(site_, 1) + " failed 3 jobs in a row: it rests for 3 s.", kWaitMs));

  testing::ScriptedSlave& b = AddScripted(2, 100, /*listed=*/false);
  ASSERT_NO_FATAL_FAILURE(RenderWhole(b, 1));
  ASSERT_TRUE(WaitFinished(first));
  ExpectPatternPicture(first, kWidth, kHeight, 0);
  EXPECT_EQ(a.CountOf(kGetFiles), 3u) << "the resting slave was given work";
  b.Reply(kSlaveFailed);  // b leaves
  ASSERT_TRUE(
      Until([&] { return Lines(ListId::kSlaves) == std::vector<std::string>{resting}; }, kWaitMs));

  const std::string idle = Dotted(site_, 1) + " power = 100 [IDLE]";
  ASSERT_TRUE(WaitListed(ListId::kSlaves, idle, kRestMs + kWaitMs));
  EXPECT_GE(std::chrono::steady_clock::now() - rest_began, std::chrono::milliseconds(kRestMs / 2))
      << "the rest ended early";
  EXPECT_TRUE(
      console_.HasLine("Slave " + Dotted(site_, 1) + " has rested: it is given work again."));
  const uint32_t second = Submit(RoomScene(), kWidth, kHeight);
  ASSERT_NO_FATAL_FAILURE(RenderWhole(a, 4));
  ASSERT_TRUE(WaitFinished(second));
  ExpectPatternPicture(second, kWidth, kHeight, 0);
  ExpectQuiet({{a.address(), 100}});
}

// A second coordinator on an address whose port the first holds cannot listen: it says why in
// one line, never that it listens, and does not start, so the program ends with status 1.
TEST_F(ReachTest, ACoordinatorThatCannotListenDoesNotStart) {
  StartCoordinator(Site::kTwoCoordinators);
  CoordinatorOptions o = ShortOptions();
  o.bind_address = CoordinatorAddress(site_);
  o.broadcast_address = SlaveAddress(site_, 0);
  RecordingLog out;
  o.log = &out;
  o.errors = &out;
  Changes changes;
  RecordingObserver observer(changes);
  Coordinator second(o, observer);
  EXPECT_FALSE(second.Start());
  const std::string address = DottedAddress(CoordinatorAddress(site_));
  EXPECT_TRUE(out.HasLine("Cannot listen on " + address +
                          ", UDP port 14896: " + std::strerror(EADDRINUSE) + "."))
      << out.text();
  EXPECT_EQ(out.text().find("Listening on"), std::string::npos) << out.text();
  second.Shutdown();  // nothing to stop: it never ran
}

}  // namespace
}  // namespace dryx::e2e
