// A farm at the Slave Table's capacity: 64 reference slaves of mixed powers announce themselves,
// a 65th is refused, and one request wide enough for all of them is split over the 64, rendered
// exactly, and leaves every slave idle.
//
// Addresses of this file alone (the loopback table's kFarm): the coordinator at 1, slave k (0 to
// 64) at 128 + k. The slaves are started all at once and admitted in whatever order their
// SLAVEHELLOs arrive; what the test checks does not depend on that order.
//
// Size. The picture is 2560 x 24. Half the slaves announce power 100 and half 200; at the lowest
// cost the split allows, a slave of power 100 can take at most 20 columns and one of 200 at most
// 60, and 32 x 20 + 32 x 60 is exactly 2560, so in whatever order the slaves arrive every one of
// them gets a strip. 24 rows keep the picture small for the sanitizer builds, where the 64
// slaves are sanitizer builds too (the whole test takes under 4 s under ThreadSanitizer pinned to
// two cores). The few rows also keep rebalancing out of reach: a runner's estimate is its last
// row's time times the rows left, so a stop (estimate above 20 s) would need a row to take more
// than 20 / 23 s, and a strip row is at most 60 pixels. So the intake's 64 jobs are the only
// jobs, with rebalancing left on as in production.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "core/slave_table.h"
#include "e2e/e2e_fixture.h"
#include "sched/split_search.h"

namespace dryx::e2e {
namespace {

constexpr int kFarmSlaves = kSlaveSlots;  // 64
constexpr uint32_t kWidth = 2560;
constexpr uint32_t kHeight = 24;
// Starting 64 sanitizer-built processes at once on a loaded machine takes a while; these waits
// end as soon as their condition holds. The whole test takes under 4 s under ThreadSanitizer on
// two cores; the bounds add up to well under the test's 300 s, so a failure still ends in the
// teardown that ends the slaves.
constexpr int kFarmAdmitMs = 45'000;
constexpr int kFarmRenderMs = 60'000;
constexpr int kTeardownMs = 20'000;

uint32_t FarmCoordinator() { return testing::At(Site::kFarm, 1); }
uint32_t FarmSlave(int k) { return testing::At(Site::kFarm, 128 + static_cast<uint32_t>(k)); }
// Mixed powers: 100, 200, 100, 200, ...
uint32_t FarmPower(int k) { return 100 * static_cast<uint32_t>(1 + k % 2); }

struct Strip {
  uint32_t job = 0;
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  uint32_t request = 0;
};

// A Jobs line "Job %u (%u,%u)->(%u,%u) of Request %u [STATE]" with the given state.
bool ParseJobLine(const std::string& line, const std::string& state, Strip& s) {
  char tail[32] = {};
  if (std::sscanf(line.c_str(), "Job %u (%u,%u)->(%u,%u) of Request %u [%31[^]]]", &s.job, &s.x0,
                  &s.y0, &s.x1, &s.y1, &s.request, tail) != 7) {
    return false;
  }
  return tail == state;
}

class FarmTest : public CoordinatorTest {
 protected:
  // The protocol's own waits (not the fixture's short ones): no failure path is tested here, and
  // 64 sanitizer-built slaves on a loaded machine may answer slowly.
  void StartFarmCoordinator() {
    CoordinatorOptions o;
    o.bind_address = FarmCoordinator();
    o.broadcast_address = FarmSlave(0);  // never used: nobody calls for slaves
    o.log = &console_;
    o.errors = &console_;
    coordinator_ = std::make_unique<Coordinator>(o, observer_);
    ASSERT_TRUE(coordinator_->Start());
  }

  // Slave k as a child process announcing itself; does not wait for its admission.
  void LaunchSlave(int k) {
    std::string error;
    auto slave = SlaveProcess::Launch(
        testing::AnnouncingSlave(FarmSlave(k), FarmPower(k), FarmCoordinator()), error);
    EXPECT_NE(slave, nullptr) << error;
    if (slave != nullptr) slaves_.push_back(std::move(slave));
  }

  static std::string IdleLine(int k) {
    return DottedAddress(FarmSlave(k)) + ", power = " + std::to_string(FarmPower(k)) + " [IDLE]";
  }

  // Launches slaves 0 .. 63 together and waits until all are listed idle.
  void StartFarm() {
    for (int k = 0; k < kFarmSlaves; ++k) LaunchSlave(k);
    std::vector<std::string> expected;
    for (int k = 0; k < kFarmSlaves; ++k) expected.push_back(IdleLine(k));
    std::sort(expected.begin(), expected.end());
    auto all_listed = [&] {
      std::vector<std::string> lines = Lines(ListId::kSlaves);
      std::sort(lines.begin(), lines.end());
      return lines == expected;
    };
    ASSERT_TRUE(Until(all_listed, kFarmAdmitMs))
        << Lines(ListId::kSlaves).size() << " of " << kFarmSlaves << " slaves listed";
  }

  // Job id -> the slave address of its console banner ("Job Id = N" ... "Slave: ADDR").
  std::map<uint32_t, std::string> BannerSlaves() {
    const std::vector<std::string> lines = console_.Lines();
    std::map<uint32_t, std::string> out;
    for (size_t i = 0; i + 3 < lines.size(); ++i) {
      unsigned id = 0;
      if (std::sscanf(lines[i].c_str(), "Job Id = %u", &id) != 1) continue;
      const std::string prefix = "Slave: ";
      if (lines[i + 3].rfind(prefix, 0) == 0) out[id] = lines[i + 3].substr(prefix.size());
    }
    return out;
  }

  // Every Jobs line ever added with `state`, by job id.
  std::map<uint32_t, Strip> StripsAdded(const std::string& state) {
    std::map<uint32_t, Strip> out;
    for (const std::string& line : observer_.Added(ListId::kJobs)) {
      Strip s;
      if (ParseJobLine(line, state, s)) out[s.job] = s;
    }
    return out;
  }

  // Ends the slaves together: QUITANDKILL to every slave in the Slave Table, then one bounded wait
  // for those (the destructors SIGTERM, then SIGKILL, whichever is left: the refused slave, which
  // is told nothing, and any that did not quit in time).
  void TearDown() override {
    if (coordinator_) coordinator_->Exit(true);
    CoordinatorTest::TearDown();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTeardownMs);
    for (auto& s : slaves_) {
      if (s->address() == DottedAddress(FarmSlave(kFarmSlaves))) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      (void)s->WaitForExit(static_cast<int>(left.count()));
    }
  }
};

// 64 slaves fill the Slave Table and a 65th is refused; a 2560-column request gives each of the
// 64 one strip, sized by the split search over all 64 in slot order, and the picture is the
// slave's own render of the whole picture, byte for byte.
TEST_F(FarmTest, SixtyFourSlavesShareOneRequestAndASixtyFifthIsRefused) {
  REQUIRE_SLAVE_BINARY();
  StartFarmCoordinator();
  ASSERT_NO_FATAL_FAILURE(StartFarm());

  // The 65th: refused with the listener's line, not listed, not in the table.
  LaunchSlave(kFarmSlaves);
  const std::string extra = DottedAddress(FarmSlave(kFarmSlaves));
  EXPECT_TRUE(WaitConsole("Slave " + extra + " not admitted: the Slave Table is full (64 slaves).",
                          kFarmAdmitMs));
  EXPECT_FALSE(console_.HasLine("New Slave arrived (" + extra + ")."));
  EXPECT_EQ(Lines(ListId::kSlaves).size(), static_cast<size_t>(kFarmSlaves));
  EXPECT_EQ(store().slaves.Find(FarmSlave(kFarmSlaves)).address, 0u);

  const uint32_t id = Submit(SpheresScene(), kWidth, kHeight);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WaitFinished(id, kFarmRenderMs)) << "the request did not finish";
  ExpectPictureExact(id, SpheresScene(), kWidth, kHeight);
  EXPECT_TRUE(console_.HasLine("New Request " + std::to_string(id) + " (" + std::to_string(kWidth) +
                               "x" + std::to_string(kHeight) + ") is now working..."));

  // 64 jobs, ids 1 to 64, each listed working and done once, and no other job.
  const std::map<uint32_t, Strip> working = StripsAdded("WORKING");
  const std::map<uint32_t, Strip> done = StripsAdded("DONE");
  ASSERT_EQ(working.size(), static_cast<size_t>(kFarmSlaves));
  EXPECT_EQ(done.size(), static_cast<size_t>(kFarmSlaves));
  EXPECT_EQ(observer_.Added(ListId::kJobs).size(), 2u * kFarmSlaves) << "no other job was made";
  EXPECT_EQ(working.begin()->first, 1u);
  EXPECT_EQ(working.rbegin()->first, static_cast<uint32_t>(kFarmSlaves));
  EXPECT_EQ(console_.CountContaining("Job stopped by scheduler"), 0);

  // One job per slave, on 64 different slaves, each with a non-empty strip over every row; the
  // strips follow one another over the whole width in job order, with the widths the split
  // search gives the slaves' powers in that (slot) order.
  const std::map<uint32_t, std::string> banner = BannerSlaves();
  std::map<std::string, uint32_t> power_of;
  for (int k = 0; k < kFarmSlaves; ++k) power_of[DottedAddress(FarmSlave(k))] = FarmPower(k);
  std::set<std::string> used;
  std::vector<SlaveRecord> in_slot_order;
  uint32_t next_x = 0;
  for (const auto& [job, s] : working) {
    SCOPED_TRACE("job " + std::to_string(job));
    ASSERT_EQ(banner.count(job), 1u);
    const std::string& slave = banner.at(job);
    ASSERT_EQ(power_of.count(slave), 1u) << slave;
    EXPECT_TRUE(used.insert(slave).second) << slave << " got two jobs";
    in_slot_order.push_back(SlaveRecord{0, power_of[slave], SlaveState::kIdle, 0});
    EXPECT_EQ(s.request, id);
    EXPECT_EQ(s.x0, next_x);
    EXPECT_GE(s.x1, s.x0) << "a slave without columns";
    EXPECT_EQ(s.y0, 0u);
    EXPECT_EQ(s.y1, kHeight - 1);
    EXPECT_EQ(done.count(job), 1u);
    next_x = s.x1 + 1;
  }
  EXPECT_EQ(next_x, kWidth);
  SplitWorkspace ws;
  const int32_t widths[] = {static_cast<int32_t>(kWidth)};
  const SplitRect whole{0, 0, static_cast<int32_t>(kWidth) - 1, static_cast<int32_t>(kHeight) - 1};
  ASSERT_TRUE(RunSplitSearch(ws, widths, in_slot_order, whole));
  for (const auto& [job, s] : working) {
    SCOPED_TRACE("job " + std::to_string(job));
    EXPECT_EQ(static_cast<int32_t>(s.x1 - s.x0 + 1), ws.share(0, static_cast<int>(job - 1)));
  }

  std::vector<std::pair<uint32_t, uint32_t>> survivors;
  for (int k = 0; k < kFarmSlaves; ++k) survivors.emplace_back(FarmSlave(k), FarmPower(k));
  ExpectQuiet(survivors);
}

}  // namespace
}  // namespace dryx::e2e
