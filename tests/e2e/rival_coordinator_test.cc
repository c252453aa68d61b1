// A second coordinator on the network beside one that renders: it calls, submits a request and
// exits while our request runs on our two reference slaves. The slaves serve only us: our
// request takes the time it takes alone, and our slaves are still listed, idle, at the end.
#include <chrono>

#include "e2e/e2e_fixture.h"

namespace dryx::e2e {
namespace {

constexpr uint32_t kWidth = 160;
constexpr uint32_t kHeight = 120;
// Each row sleeps this long on the slave, so that a request's time is the slaves' pace and not
// the machine's load: 120 rows, about 2.4 s.
constexpr char kRowDelayMs[] = "20";
constexpr double kTolerance = 0.10;

using Clock = std::chrono::steady_clock;

class RivalCoordinatorTest : public CoordinatorTest {
 protected:
  // Submits our request and waits for its end; the time from hand-over to the last row.
  // `meanwhile`, once both of our slaves send rows, runs beside it.
  double RenderSeconds(const std::function<void(uint32_t)>& meanwhile = {}) {
    const auto start = Clock::now();
    const uint32_t id = Submit(SpheresScene(), kWidth, kHeight);
    EXPECT_NE(id, 0u);
    if (meanwhile) meanwhile(id);
    EXPECT_TRUE(WaitFinished(id));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ExpectPictureExact(id, SpheresScene(), kWidth, kHeight);
    return seconds;
  }
};

TEST_F(RivalCoordinatorTest, ASecondCoordinatorCallingSubmittingAndExitingTakesNothing) {
  REQUIRE_SLAVE_BINARY();
  StartCoordinator(Site::kRivalCoordinator);
  StartSlave(0, 100, {"--row-delay-ms", kRowDelayMs});
  StartSlave(1, 100, {"--row-delay-ms", kRowDelayMs});
  const double alone = RenderSeconds();

  // The rival: its own address; its broadcast goes to our first slave, a named call to the
  // second.
  CoordinatorOptions o = ShortOptions();
  o.bind_address = testing::At(Site::kRivalCoordinator, 2);
  o.broadcast_address = SlaveAddress(Site::kRivalCoordinator, 0);
  RecordingLog rival_console;
  o.log = &rival_console;
  o.errors = &rival_console;
  Changes rival_changes;
  RecordingObserver rival_observer(rival_changes);
  Coordinator rival(o, rival_observer);
  ASSERT_TRUE(rival.Start());

  int renders[2];
  for (int k = 0; k < 2; ++k) renders[k] = slaves_[k]->CountOutput("Rendering rows");
  const double beside = RenderSeconds([&](uint32_t) {
    for (int k = 0; k < 2; ++k) {
      EXPECT_TRUE(slaves_[k]->WaitForCount("Rendering rows", renders[k] + 1, kAdmitMs));
    }
    rival.CallForSlavesAt(DottedAddress(SlaveAddress(Site::kRivalCoordinator, 1)));
    for (int k = 0; k < 2; ++k) {
      EXPECT_TRUE(slaves_[k]->WaitForOutput("not answered: this slave serves the coordinator on",
                                            kAdmitMs));
    }
    std::string error;
    EXPECT_NE(HandOverRequest(rival, SpheresScene(), kWidth, kHeight, "", kAdmitMs, error), 0u)
        << error;
    rival.Exit(false);
    rival.Shutdown();
  });
  EXPECT_EQ(rival.lists().Lines(ListId::kSlaves), std::vector<std::string>{})
      << "the rival listed our slaves";
  EXPECT_EQ(rival_console.CountContaining("quit message"), 0) << rival_console.text();

  std::printf("Our request alone: %.3f s; beside the rival: %.3f s\n", alone, beside);
  EXPECT_LE(beside, alone * (1 + kTolerance));
  EXPECT_GE(beside, alone * (1 - kTolerance));
  for (const auto& s : slaves_) {
    EXPECT_EQ(s->CountOutput("Giving up the job"), 0) << s->address();
    EXPECT_FALSE(s->WaitForExit(0).has_value()) << s->address() << " ended";
  }
  ExpectQuiet({{SlaveAddress(Site::kRivalCoordinator, 0), 100},
               {SlaveAddress(Site::kRivalCoordinator, 1), 100}});
}

}  // namespace
}  // namespace dryx::e2e
