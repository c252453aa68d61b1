// How fast a lost slave is noticed, with the protocol's own waits: a slave whose process is
// SIGKILLed in the middle of its strip (its remaining rows must be rendering on another slave
// within 1 s), a slave killed while idle (the job it is then given must fail within 1 s), a slave
// stopped with SIGSTOP in the middle of its strip or before its first row while it pings (its
// system still acknowledges, so only the stalled rows or the missing PINGs tell; the strip
// elsewhere within 15 s, and after SIGCONT the slave is listed again and renders the next
// request exactly), and, inside the namespace bed of scripts/faultbed only, a slave whose link
// goes down mid-strip (the strip elsewhere within 10 s) or before its first row (within 15 s;
// with the link up again it is listed again and renders the next request). Each prints the time
// it measured; each picture is still the slave's own render, and the survivors end idle.
#include <signal.h>

#include <functional>

#include "faults/fault_bed.h"

namespace dryx::faults {
namespace {

// A strip slow enough to be cut in its middle: 240 rows of 20 ms each on one render thread,
// about 5 s, so its runner's estimate (whole seconds left) stays under the 20 s that would
// rebalance it onto the helper.
const LoadRequest kSlowRequest{RoomScene(), 320, 240, ""};
const std::vector<std::string> kSlowStrip = {"--row-delay-ms", "20", "--threads", "1"};
// A first row that takes 5 s on one render thread: the slave pings (every 2 s by default) while
// it works on it.
const std::vector<std::string> kSlowFirstRow = {"--row-delay-ms", "5000", "--threads", "1"};
// A request it is given alone: its starting estimate (39 x 39 / 100) stays under the 20 s that
// would stop it for the helper, so only the fault moves it.
const LoadRequest kSmallRequest{SpheresScene(), 40, 40, ""};
// After such a slave came back: a request of two rows, 10 s on it.
const LoadRequest kNextRequest{SpheresScene(), 160, 2, ""};
constexpr int kStoppedBoundMs = 15'000;

// How long a measurement may go on when the bound is missed, so the test reports the time the
// coordinator took (the protocol's two 15 s completion waits, keepalive's 35 s) before failing.
constexpr int kMeasureMs = 60'000;

// The rows the victim sends before the fault strikes (40 x 20 ms: well inside its strip).
constexpr uint64_t kRowsBeforeFault = 40;

class FaultDetectionTest : public FaultBedTest {
 protected:
  // The slave's first "Rendering rows ..." line: which rows it was given.
  static std::string RenderingLine(const SlaveProcess& s) {
    const std::string out = s.Output();
    const size_t at = out.find("Rendering ");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
  }

  // The victim renders the whole of kSlowRequest alone; once rows have arrived, a helper slave
  // on `helper` is admitted (idle, as the victim's estimate is too short to rebalance), then
  // `fault` strikes the victim. Returns the time from the fault until the helper renders the
  // rest (or kMeasureMs when it never did); the request must then end exact.
  double StripMovesAfter(const SlaveProcess::Options& victim, uint32_t helper,
                         const std::function<void()>& fault) {
    const int v = LaunchReady(victim);
    if (v < 0) return kMeasureMs;
    const uint32_t victim_address = faults::Address(victim.address);
    EXPECT_TRUE(WaitAdded(ListId::kSlaves, NewSlaveLine(victim_address, 100)));
    const uint32_t id = SubmitLoad(kSlowRequest);
    EXPECT_TRUE(Until([&] { return observer_.repaints(id) >= kRowsBeforeFault; }, e2e::kAdmitMs))
        << "no rows came";
    SlaveProcess* h = StartBedSlave(helper, 100);
    if (h == nullptr) return kMeasureMs;
    EXPECT_FALSE(observer_.finished(id)) << "the strip ended before the fault";
    EXPECT_EQ(h->CountOutput("Rendering "), 0) << "the helper had work before the fault";
    fault();
    const auto at = std::chrono::steady_clock::now();
    const bool moved = Until([&] { return h->CountOutput("Rendering ") > 0; }, kMeasureMs);
    const double ms = moved ? MsSince(at) : kMeasureMs;
    EXPECT_TRUE(moved) << "the strip did not continue on the helper";
    std::printf("[ figures  ] the helper: %s\n", RenderingLine(*h).c_str());
    EXPECT_TRUE(WaitFinished(id, e2e::kRenderMs));
    ExpectExactAndClose(id, kSlowRequest);
    ExpectBedQuiet({{helper, 100}});
    return ms;
  }

  // As StripMovesAfter, but the fault strikes while the victim works on its first row, after it
  // has sent two PINGs for it; the helper is admitted once the victim renders. With `earlier_job`
  // the victim first renders kNextRequest alone, and the fault strikes as soon as it renders
  // the strip, before any PING of that job: the PINGs of the earlier one must tell.
  double StripMovesBeforeFirstRow(const SlaveProcess::Options& victim, uint32_t helper,
                                  const std::function<void()>& fault, bool earlier_job = false) {
    const int v = LaunchReady(victim);
    if (v < 0) return kMeasureMs;
    SlaveProcess& s = *slaves_[static_cast<size_t>(v)];
    EXPECT_TRUE(WaitAdded(ListId::kSlaves, NewSlaveLine(faults::Address(victim.address), 100)));
    if (earlier_job) {
      const uint32_t first = SubmitLoad(kNextRequest);
      EXPECT_TRUE(WaitFinished(first, e2e::kRenderMs));
      ExpectExactAndClose(first, kNextRequest);
      EXPECT_GE(s.CountOutput("Sending PING"), 2) << "the slave did not ping in its earlier job";
    }
    const int rendering = s.CountOutput("Rendering ");
    const uint32_t id = SubmitLoad(kSmallRequest);
    EXPECT_TRUE(Until([&] { return s.CountOutput("Rendering ") > rendering; }, e2e::kAdmitMs));
    if (earlier_job) fault();
    SlaveProcess* h = StartBedSlave(helper, 100);
    if (h == nullptr) return kMeasureMs;
    if (!earlier_job) {
      const int pings = s.CountOutput("Sending PING");
      EXPECT_TRUE(Until([&] { return s.CountOutput("Sending PING") >= pings + 2; }, e2e::kAdmitMs))
          << "the slave does not ping while it works";
    }
    EXPECT_EQ(observer_.repaints(id), 0u) << "a row came before the fault";
    EXPECT_EQ(h->CountOutput("Rendering "), 0) << "the helper had work before the fault";
    if (!earlier_job) fault();
    const auto at = std::chrono::steady_clock::now();
    const bool moved = Until([&] { return h->CountOutput("Rendering ") > 0; }, kMeasureMs);
    const double ms = moved ? MsSince(at) : kMeasureMs;
    EXPECT_TRUE(moved) << "the strip did not continue on the helper";
    EXPECT_TRUE(WaitFinished(id, e2e::kRenderMs));
    ExpectExactAndClose(id, kSmallRequest);
    ExpectBedQuiet({{helper, 100}});
    return ms;
  }

  // Slave `i`, failed by the coordinator, serves again (`revive`: SIGCONT, the link up): it is
  // listed again (called for, as many times as needed) and renders its share of the next
  // request, which ends exact.
  void ComesBackAndRenders(size_t i, uint32_t address, uint32_t helper,
                           const std::function<void()>& revive) {
    revive();
    auto listed = [&] {
      const std::vector<std::string> lines = Lines(ListId::kSlaves);
      return std::find(lines.begin(), lines.end(), NewSlaveLine(address, 100)) != lines.end() ||
             std::find(lines.begin(), lines.end(), SlaveLine(address, 100, "IDLE")) != lines.end();
    };
    bool back = false;
    for (int calls = 0; calls < 10 && !back; ++calls) {
      back = Until(listed, 2'000);
      if (!back) coordinator().CallForSlaves();
    }
    ASSERT_TRUE(back) << "the slave was not listed again";
    const int rendering = slaves_[i]->CountOutput("Rendering ");
    const uint32_t id = SubmitLoad(kNextRequest);
    ASSERT_TRUE(WaitFinished(id, e2e::kRenderMs));
    ExpectExactAndClose(id, kNextRequest);
    EXPECT_GT(slaves_[i]->CountOutput("Rendering "), rendering)
        << "the slave that came back was given no part of the next request";
    ExpectBedQuiet({{address, 100}, {helper, 100}});
  }
};

TEST_F(FaultDetectionTest, ASlaveKilledMidStripHasItsRowsRenderedElsewhereWithinOneSecond) {
  REQUIRE_SLAVE_BINARY();
  constexpr testing::Site kCase = testing::Site::kBedKilledMidStrip;
  StartBedCoordinator(BedCoordinator(kCase), BedSlave(kCase, 0), CoordinatorOptions{});
  const SlaveProcess::Options victim = SlaveOptions(BedSlave(kCase, 0), 100, kSlowStrip);
  const double ms = StripMovesAfter(victim, BedSlave(kCase, 1), [&] { KillSlave(0); });
  std::printf("[ figures  ] SIGKILL mid-strip: the strip went on elsewhere after %.0f ms\n", ms);
  EXPECT_LE(ms, 1'000);
}

// A stopped process is still acknowledged by its system: the strip is taken back because its
// rows stop (or its PINGs), never by keepalive.
TEST_F(FaultDetectionTest, ASlaveStoppedMidStripHasItsRowsRenderedElsewhereAndComesBack) {
  REQUIRE_SLAVE_BINARY();
  constexpr testing::Site kCase = testing::Site::kBedStopped;
  const uint32_t victim = testing::At(kCase, 17);
  const uint32_t helper = testing::At(kCase, 18);
  StartBedCoordinator(testing::At(kCase, 1), victim, CoordinatorOptions{});
  const double ms = StripMovesAfter(SlaveOptions(victim, 100, kSlowStrip), helper,
                                    [&] { slaves_[0]->Signal(SIGSTOP); });
  std::printf("[ figures  ] SIGSTOP mid-strip: the strip went on elsewhere after %.0f ms\n", ms);
  EXPECT_LE(ms, kStoppedBoundMs);
  ComesBackAndRenders(0, victim, helper, [&] { slaves_[0]->Signal(SIGCONT); });
}

TEST_F(FaultDetectionTest, ASlaveStoppedBeforeItsFirstRowIsToldByItsPingsAndComesBack) {
  REQUIRE_SLAVE_BINARY();
  constexpr testing::Site kCase = testing::Site::kBedStopped;
  const uint32_t victim = testing::At(kCase, 32 + 17);
  const uint32_t helper = testing::At(kCase, 32 + 18);
  StartBedCoordinator(testing::At(kCase, 32 + 1), victim, CoordinatorOptions{});
  const double ms = StripMovesBeforeFirstRow(SlaveOptions(victim, 100, kSlowFirstRow), helper,
                                             [&] { slaves_[0]->Signal(SIGSTOP); });
  std::printf(
      "[ figures  ] SIGSTOP before the first row: the strip went on elsewhere after %.0f ms\n", ms);
  EXPECT_LE(ms, kStoppedBoundMs);
  ComesBackAndRenders(0, victim, helper, [&] { slaves_[0]->Signal(SIGCONT); });
}

// Stopped as its job begins, before that job's first PING: the interval its earlier job showed
// tells.
TEST_F(FaultDetectionTest, ASlaveStoppedAsItsJobBeginsIsToldByThePingsOfItsEarlierJob) {
  REQUIRE_SLAVE_BINARY();
  constexpr testing::Site kCase = testing::Site::kBedStopped;
  const uint32_t victim = testing::At(kCase, 64 + 17);
  const uint32_t helper = testing::At(kCase, 64 + 18);
  StartBedCoordinator(testing::At(kCase, 64 + 1), victim, CoordinatorOptions{});
  const double ms = StripMovesBeforeFirstRow(
      SlaveOptions(victim, 100, kSlowFirstRow), helper, [&] { slaves_[0]->Signal(SIGSTOP); }, true);
  std::printf("[ figures  ] SIGSTOP as its job begins: the strip went on elsewhere after %.0f ms\n",
              ms);
  EXPECT_LE(ms, kStoppedBoundMs);
  slaves_[0]->Signal(SIGCONT);
}

// Two idle slaves, one of them dead: a request split over both must find out within 1 s.
// Disabled until that holds: the job waits out two 15 s reply waits.
TEST_F(FaultDetectionTest, AJobGivenToADeadIdleSlaveFailsWithinOneSecond) {
  REQUIRE_SLAVE_BINARY();
  constexpr testing::Site kCase = testing::Site::kBedDeadIdle;
  StartBedCoordinator(BedCoordinator(kCase), BedSlave(kCase, 0), CoordinatorOptions{});
  ASSERT_NE(StartBedSlave(BedSlave(kCase, 0), 100), nullptr);
  ASSERT_NE(StartBedSlave(BedSlave(kCase, 1), 100), nullptr);
  ASSERT_NO_FATAL_FAILURE(KillSlave(0));
  const LoadRequest r{SpheresScene(), 320, 240, ""};
  const auto at = std::chrono::steady_clock::now();
  const uint32_t id = SubmitLoad(r);
  const std::string dead = AddressOf(0);
  auto dead_job_failed = [&] {
    for (const std::string& line : console_.Lines()) {
      if (line == "Slave " + dead + " has failed!") return true;
    }
    return false;
  };
  const bool failed = Until(dead_job_failed, kMeasureMs);
  const double ms = failed ? MsSince(at) : kMeasureMs;
  std::printf("[ figures  ] dead idle slave: its job failed after %.0f ms\n", ms);
  EXPECT_TRUE(failed);
  EXPECT_LE(ms, 1'000);
  ASSERT_TRUE(WaitFinished(id, e2e::kRenderMs));
  ExpectExactAndClose(id, r);
  ExpectBedQuiet({{BedSlave(kCase, 1), 100}});
}

// Inside scripts/faultbed's two namespaces joined by a veth pair: the victim slave serves in the
// slave namespace (started through the bed's wrapper, which enters it), this process and the
// helper slave in the coordinator namespace. The fault is "ip link set down" on the victim's end.
TEST_F(FaultDetectionTest,
       ASlaveWhoseLinkGoesDownMidStripHasItsRowsRenderedElsewhereWithinTenSeconds) {
  if (!InFaultBed("link")) GTEST_SKIP() << "runs only inside scripts/faultbed's namespace bed";
  REQUIRE_SLAVE_BINARY();
  const uint32_t coordinator = faults::Address(Env("DRYX_FAULTBED_COORDINATOR"));
  const uint32_t far_slave = faults::Address(Env("DRYX_FAULTBED_SLAVE"));
  const uint32_t helper = faults::Address(Env("DRYX_FAULTBED_HELPER"));
  const std::string slave_ns = Env("DRYX_FAULTBED_SLAVE_NS");
  const std::string slave_link = Env("DRYX_FAULTBED_SLAVE_LINK");
  ASSERT_NE(coordinator, 0u);
  ASSERT_NE(far_slave, 0u);
  StartBedCoordinator(coordinator, far_slave, CoordinatorOptions{});
  SlaveProcess::Options victim = SlaveOptions(far_slave, 100, kSlowStrip);
  victim.binary = Env("DRYX_FAULTBED_SLAVE_WRAPPER");
  auto cut = [&] {
    const testing::ChildRun run = testing::RunChild(
        {.args = {"/usr/sbin/ip", "-n", slave_ns, "link", "set", "dev", slave_link, "down"}}, "",
        std::chrono::seconds(10));
    EXPECT_EQ(run.exit_code, 0) << run.error << run.output << run.errors;
  };
  const double ms = StripMovesAfter(victim, helper, cut);
  std::printf("[ figures  ] link down mid-strip: the strip went on elsewhere after %.0f ms\n", ms);
  EXPECT_LE(ms, 10'000);
}

// The same bed, the link cut while the slave works on its first row (after two of its PINGs):
// keepalive or the missing PINGs end the strip; with the link up again the slave is listed again
// and renders its share of the next request.
TEST_F(FaultDetectionTest, ASlaveWhoseLinkGoesDownBeforeItsFirstRowComesBackWhenItIsUp) {
  if (!InFaultBed("link")) GTEST_SKIP() << "runs only inside scripts/faultbed's namespace bed";
  REQUIRE_SLAVE_BINARY();
  const uint32_t coordinator = faults::Address(Env("DRYX_FAULTBED_COORDINATOR"));
  const uint32_t far_slave = faults::Address(Env("DRYX_FAULTBED_SLAVE"));
  const uint32_t helper = faults::Address(Env("DRYX_FAULTBED_HELPER"));
  const std::string slave_ns = Env("DRYX_FAULTBED_SLAVE_NS");
  const std::string slave_link = Env("DRYX_FAULTBED_SLAVE_LINK");
  ASSERT_NE(coordinator, 0u);
  ASSERT_NE(far_slave, 0u);
  StartBedCoordinator(coordinator, far_slave, CoordinatorOptions{});
  SlaveProcess::Options victim = SlaveOptions(far_slave, 100, kSlowFirstRow);
  victim.binary = Env("DRYX_FAULTBED_SLAVE_WRAPPER");
  auto link = [&](const char* state) {
    const testing::ChildRun run = testing::RunChild(
        {.args = {"/usr/sbin/ip", "-n", slave_ns, "link", "set", "dev", slave_link, state}}, "",
        std::chrono::seconds(10));
    EXPECT_EQ(run.exit_code, 0) << run.error << run.output << run.errors;
  };
  link("up");  // the mid-strip case before it leaves it down
  const double ms = StripMovesBeforeFirstRow(victim, helper, [&] { link("down"); });
  std::printf(
      "[ figures  ] link down before the first row: the strip went on elsewhere after %.0f ms\n",
      ms);
  EXPECT_LE(ms, kStoppedBoundMs);
  ComesBackAndRenders(0, far_slave, helper, [&] { link("up"); });
}

}  // namespace
}  // namespace dryx::faults
