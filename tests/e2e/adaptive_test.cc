// The adaptive scheduler on real slaves: three slaves announce the same power, one of them sleeps
// per pixel. The fast two finish their strips at once and stay idle; the scheduler, having
// measured the slow one, stops its job and shares the rest out although no estimate comes near
// 20 s, never makes a job without columns, and the picture is exact. How close to the ideal the
// makespan comes is measured by bench/sched.cc, not here.
#include <regex>

#include "e2e/e2e_fixture.h"

namespace dryx::e2e {
namespace {

constexpr Site kAdaptiveTest = Site::kAdaptive;

class EndToEndAdaptiveTest : public CoordinatorTest {};

TEST_F(EndToEndAdaptiveTest, SlowSlaveIsMeasuredAndItsStripSharedOut) {
  REQUIRE_SLAVE_BINARY();
  CoordinatorOptions o = ShortOptions();
  o.adaptive = true;
  StartCoordinator(kAdaptiveTest, o);
  // 107 columns of 300 us: 32 ms a row, 3.8 s for the slow strip alone.
  ASSERT_NE(StartSlave(0, 100, {"--pixel-delay-us", "300"}), nullptr);
  ASSERT_NE(StartSlave(1, 100), nullptr);
  ASSERT_NE(StartSlave(2, 100), nullptr);
  const uint32_t id = Submit(RoomScene(), 320, 120);
  ASSERT_TRUE(WaitFinished(id));
  ExpectPictureExact(id, RoomScene(), 320, 120);

  EXPECT_TRUE(console_.HasLineContaining("Scheduling: adaptive"));
  EXPECT_TRUE(console_.HasLine("Job 1 terminating forced by STOPTHREAD..."));
  static const std::regex kWorking(
      R"(Job \d+ \((\d+),\d+\)->\((\d+),\d+\) of Request 1 \[WORKING\])");
  int working = 0;
  for (const std::string& l : observer_.Added(ListId::kJobs)) {
    std::smatch m;
    if (!std::regex_match(l, m, kWorking)) continue;
    ++working;
    EXPECT_LE(std::stoi(m[1]), std::stoi(m[2])) << "a job without columns: " << l;
  }
  EXPECT_GT(working, 3) << "the slow strip was not shared out";
  ExpectQuiet({{SlaveAddress(site_, 0), 100},
               {SlaveAddress(site_, 1), 100},
               {SlaveAddress(site_, 2), 100}});
}

}  // namespace
}  // namespace dryx::e2e
