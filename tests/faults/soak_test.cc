// The soak: requests of mixed sizes back to back on six reference slaves, one slave SIGKILLed in
// the middle of its strip every four requests and started again at once at the same address, the
// way a supervisor restarts a crashed render process. Every picture must be the slave's own
// render, byte for byte, with no failure caption and no request longer than 5 s; at the end the
// lists are empty, the six slaves idle, and the coordinator holds no more threads or descriptors
// than after start-up. Prints the median and the longest request time.
#include <signal.h>

#include "faults/fault_bed.h"

namespace dryx::faults {
namespace {

constexpr testing::Site kCase = testing::Site::kBedSoak;
constexpr int kSlaves = 6;
constexpr int kRequests = kSanitizerBuild ? 40 : 200;
constexpr int kKillEvery = 4;
constexpr int kRequestBoundMs = 5'000;
// Sanitizer builds render several times slower: their pictures are half as wide and high.
constexpr uint32_t kScale = kSanitizerBuild ? 2 : 1;

uint32_t Power(int k) { return 100 + 50 * static_cast<uint32_t>(k % 3); }

// The mix, taken in turn. Every fourth request is the one a slave is killed in: the largest
// pictures, so that every slave gets a strip and is still rendering when the kill comes.
std::vector<LoadRequest> Mix() {
  return {
      {SpheresScene(), 160 / kScale, 120 / kScale, ""},
      {RoomScene(), 320 / kScale, 240 / kScale, ""},
      {TowersScene(), 240 / kScale, 180 / kScale, "0.3"},
      {RoomScene(), 640 / kScale, 480 / kScale, ""},
      {TowersScene(), 200 / kScale, 150 / kScale, ""},
      {SpheresScene(), 360 / kScale, 270 / kScale, "0.2"},
      {RoomScene(), 100 / kScale, 300 / kScale, ""},
      {TowersScene(), 640 / kScale, 360 / kScale, "0.3"},
  };
}

class SoakTest : public FaultBedTest {
 protected:
  // Waits until slave `i` has begun to render a strip (a "Rendering" line beyond the
  // `rendering_before` it had printed) or request `id` has ended.
  bool WaitRendering(size_t i, int rendering_before, uint32_t id, int timeout_ms) {
    Until(
        [&] {
          return slaves_[i]->CountOutput("Rendering ") > rendering_before || observer_.finished(id);
        },
        timeout_ms);
    return !observer_.finished(id) && slaves_[i]->CountOutput("Rendering ") > rendering_before;
  }
};

// Disabled until a killed slave is noticed at once on every tree: without that a kill costs a
// 15 s reply wait.
TEST_F(SoakTest, KilledAndRestartedSlavesLoseNoRowAndStallNoRequest) {
  REQUIRE_SLAVE_BINARY();
  CoordinatorOptions o;  // the protocol's own waits
  StartBedCoordinator(BedCoordinator(kCase), BedSlave(kCase, 0), o);
  for (int k = 0; k < kSlaves; ++k) {
    ASSERT_NE(StartBedSlave(BedSlave(kCase, k), Power(k)), nullptr);
  }
  ASSERT_TRUE(Until([&] { return store().runners.running() == 0; }, e2e::kQuietMs));
  const int threads_at_start = CountEntries("/proc/self/task");
  const int fds_at_start = CountEntries("/proc/self/fd");

  const std::vector<LoadRequest> mix = Mix();
  Timings times;
  int kills = 0;
  int kills_mid_strip = 0;
  for (int n = 0; n < kRequests; ++n) {
    SCOPED_TRACE("request " + std::to_string(n + 1) + " of the soak");
    const LoadRequest& r = mix[static_cast<size_t>(n) % mix.size()];
    const bool kill = n % kKillEvery == kKillEvery - 1;
    const size_t victim = static_cast<size_t>(kills % kSlaves);
    const int rendering_before = slaves_[victim]->CountOutput("Rendering ");
    const auto start = std::chrono::steady_clock::now();
    const uint32_t id = SubmitLoad(r);
    ASSERT_NE(id, 0u);
    if (kill) {
      if (WaitRendering(victim, rendering_before, id, kRequestBoundMs)) ++kills_mid_strip;
      ASSERT_NO_FATAL_FAILURE(KillAndRestart(victim));
      ++kills;
    }
    const int left = kRequestBoundMs - static_cast<int>(MsSince(start));
    ASSERT_TRUE(WaitFinished(id, std::max(left, 0)))
        << "request " << id << " (" << r.width << "x" << r.height << ") took over "
        << kRequestBoundMs << " ms" << (kill ? ", with a slave killed in it" : "");
    times.Add(MsSince(start));
    ASSERT_NO_FATAL_FAILURE(ExpectExactAndClose(id, r));
  }

  PrintTimings("soak, " + std::to_string(kSlaves) + " slaves", times);
  std::printf("[ figures  ] soak: %d slaves SIGKILLed and restarted, %d of them mid-strip\n", kills,
              kills_mid_strip);
  EXPECT_GT(kills_mid_strip, 0) << "no kill came in the middle of a strip";
  std::vector<std::pair<uint32_t, uint32_t>> survivors;
  for (int k = 0; k < kSlaves; ++k) survivors.emplace_back(BedSlave(kCase, k), Power(k));
  ExpectBedQuiet(survivors);
  EXPECT_TRUE(Until(
      [&] {
        return CountEntries("/proc/self/task") == threads_at_start &&
               CountEntries("/proc/self/fd") == fds_at_start;
      },
      e2e::kQuietMs))
      << "threads " << CountEntries("/proc/self/task") << " (" << threads_at_start
      << " after start-up), descriptors " << CountEntries("/proc/self/fd") << " (" << fds_at_start
      << " after start-up)";
}

}  // namespace
}  // namespace dryx::faults
