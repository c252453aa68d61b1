// Rebalancing on real slaves: a slow slave holding a wide strip is stopped when a fast slave
// becomes free (at once, in the middle of a row if need be), and the rest of its strip, from its
// first missing row, is split between the two. How
// much sooner the request ends is measured by bench/rebalance.cc, not here.
#include <map>
#include <regex>

#include "e2e/e2e_fixture.h"

namespace dryx::e2e {
namespace {

class EndToEndRebalanceTest : public CoordinatorTest {
 protected:
  // The jobs ever listed WORKING: id and first row.
  std::vector<std::pair<uint32_t, int>> WorkingJobs() {
    static const std::regex kLine(
        R"(Job (\d+) \((\d+),(\d+)\)->\((\d+),(\d+)\) of Request 1 \[WORKING\])");
    std::vector<std::pair<uint32_t, int>> out;
    for (const std::string& l : observer_.Added(ListId::kJobs)) {
      std::smatch m;
      if (std::regex_match(l, m, kLine)) out.push_back({std::stoul(m[1]), std::stoi(m[3])});
    }
    return out;
  }
};

// Two slaves of the same announced power; the first sleeps 4 ms a pixel (its first row of 160
// columns takes 0.64 s), the second renders at full speed and is done long before. The slow
// job's remaining time is far above 20 s, so it is stopped and split, again and again as the
// fast slave keeps finishing first; the picture is still exact.
TEST_F(EndToEndRebalanceTest, ASlowWideStripIsStoppedAndSplitOntoTheFreedSlave) {
  REQUIRE_SLAVE_BINARY();
  StartCoordinator(Site::kRebalance);
  ASSERT_NE(StartSlave(0, 100, {"--pixel-delay-us", "4000"}), nullptr);  // slow
  SlaveProcess* fast = StartSlave(1, 100);
  ASSERT_NE(fast, nullptr);
  const uint32_t id = Submit(RoomScene(), 320, 480);
  ASSERT_TRUE(WaitFinished(id));
  ExpectPictureExact(id, RoomScene(), 320, 480);

  EXPECT_TRUE(console_.HasLineContaining(
      "Job stopped by scheduler, because there's a new free slave. Scheduler'last line = "));
  EXPECT_TRUE(console_.HasLine("Job 1 terminating forced by STOPTHREAD..."));
  const std::vector<std::pair<uint32_t, int>> working = WorkingJobs();
  // A stop is obeyed in the middle of a row, so which strip has rows when it is stopped varies;
  // some stopped job is working again from a row below the one it started at: its rows stay.
  bool resumed = false;  // a job listed again, from a row below its first listing's
  bool split = false;    // a job that did not exist at intake
  std::map<uint32_t, int> first_row;
  for (const auto& [job, y0] : working) {
    const auto [it, first] = first_row.emplace(job, y0);
    resumed = resumed || (!first && y0 > it->second);
    split = split || job > 2;
  }
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(split);
  EXPECT_TRUE(console_.HasLine("Already have files...")) << "a stopped job restarts where the "
                                                            "slave holds the files";
  EXPECT_TRUE(observer_.EverAdded(ListId::kSlaves, fast->address() + " power = 100 [WORKING]"));
  ExpectQuiet({{SlaveAddress(site_, 0), 100}, {SlaveAddress(site_, 1), 100}});
}

}  // namespace
}  // namespace dryx::e2e
