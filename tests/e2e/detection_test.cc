// How fast the coordinator notices a slave process that is gone, with the protocol's own reply
// waits (15 s): a slave killed in the middle of its strip, and a job given to a slave that died
// while idle. Each is noticed from the "port unreachable" its host answers, not after the waits.
#include <chrono>
#include <csignal>
#include <cstdio>

#include "e2e/e2e_fixture.h"

namespace dryx::e2e {
namespace {

constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 240;
constexpr int kBoundMs = 1'000;
// Long enough to see the old way through (two 15 s waits), so a miss reports its time.
constexpr int kMeasureMs = 40'000;
// 240 rows of 20 ms on one thread: the strip is well under way after 40 rows, and its estimate
// stays too short for the helper to be given part of it by a rebalancing.
const std::vector<std::string> kSlowStrip = {"--row-delay-ms", "20", "--threads", "1"};

double MsSince(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count();
}

class DetectionTest : public CoordinatorTest {
 protected:
  static CoordinatorOptions ProtocolWaits() {
    CoordinatorOptions o = ShortOptions();
    o.timeouts.reply_wait_ms = 15'000;
    return o;
  }

  void Kill(SlaveProcess& s) {
    s.Signal(SIGKILL);
    ASSERT_TRUE(s.WaitForExit(kQuietMs).has_value());
  }
};

TEST_F(DetectionTest, ASlaveKilledMidStripHasItsRowsRenderedElsewhereWithinOneSecond) {
  REQUIRE_SLAVE_BINARY();
  StartCoordinator(Site::kDetectionKilled, ProtocolWaits());
  SlaveProcess* victim = StartSlave(0, 100, kSlowStrip);
  ASSERT_NE(victim, nullptr);
  const uint32_t id = Submit(RoomScene(), kWidth, kHeight);
  ASSERT_TRUE(Until([&] { return observer_.repaints(id) >= 40; }, kAdmitMs));
  SlaveProcess* helper = StartSlave(1, 100);
  ASSERT_NE(helper, nullptr);
  ASSERT_EQ(helper->CountOutput("Rendering "), 0) << "the helper had work before the kill";

  ASSERT_NO_FATAL_FAILURE(Kill(*victim));
  const auto at = std::chrono::steady_clock::now();
  const bool moved = Until([&] { return helper->CountOutput("Rendering ") > 0; }, kMeasureMs);
  const double ms = MsSince(at);
  std::printf("[ figures  ] killed mid-strip: the strip continued elsewhere after %.0f ms\n", ms);
  EXPECT_TRUE(moved);
  EXPECT_LE(ms, kBoundMs);
  EXPECT_TRUE(console_.HasLine("Slave " + victim->address() +
                               " is not listening: its port is unreachable."));
  ASSERT_TRUE(WaitFinished(id));
  ExpectPictureExact(id, RoomScene(), kWidth, kHeight);
  ExpectQuiet({{SlaveAddress(Site::kDetectionKilled, 1), 100}});
}

TEST_F(DetectionTest, AJobGivenToASlaveThatDiedIdleFailsWithinOneSecond) {
  REQUIRE_SLAVE_BINARY();
  StartCoordinator(Site::kDetectionDiedIdle, ProtocolWaits());
  SlaveProcess* dead = StartSlave(0, 100);
  ASSERT_NE(dead, nullptr);
  ASSERT_NE(StartSlave(1, 100), nullptr);
  ASSERT_NO_FATAL_FAILURE(Kill(*dead));

  const auto at = std::chrono::steady_clock::now();
  const uint32_t id = Submit(RoomScene(), kWidth, kHeight);
  const std::string failed = "Job 1 (0,0)->(159,239) of Request 1 [FAILED]";
  const bool noticed = WaitAdded(ListId::kJobs, failed, kMeasureMs);
  const double ms = MsSince(at);
  std::printf("[ figures  ] dead idle slave: its job failed after %.0f ms\n", ms);
  EXPECT_TRUE(noticed);
  EXPECT_LE(ms, kBoundMs);
  ASSERT_TRUE(WaitFinished(id));
  ExpectPictureExact(id, RoomScene(), kWidth, kHeight);
  ExpectQuiet({{SlaveAddress(Site::kDetectionDiedIdle, 1), 100}});
}

}  // namespace
}  // namespace dryx::e2e
