// One misbehaving slave holds up nothing but its own strip. A slave that goes silent after its
// first row (no more rows, no more answers, its connection open) or that is stopped (SIGSTOP: its
// system still acknowledges, so keepalive sees nothing; its PINGs stop) before its first row, and
// then a cancel or a healthy slave and a second request: the cancel ends the request within a
// bound, the second request is taken within 2 s although a stop of the misbehaving strip is
// unanswered, and every request that was not cancelled ends exact. In both scheduling modes.
#include <signal.h>

#include <string>

#include "faults/fault_bed.h"

namespace dryx::faults {
namespace {

enum class Misbehaviour { kSilentAfterFirstRow, kStoppedBeforeFirstRow };
enum class Then { kCancel, kSecondRequest };

struct MisbehavingCase {
  const char* name;
  Misbehaviour misbehaviour;
  Then then;
  bool adaptive;
};

void PrintTo(const MisbehavingCase& c, std::ostream* os) { *os << c.name; }

constexpr MisbehavingCase kCases[] = {
    {"SilentCancelPlain", Misbehaviour::kSilentAfterFirstRow, Then::kCancel, false},
    {"SilentCancelAdaptive", Misbehaviour::kSilentAfterFirstRow, Then::kCancel, true},
    {"SilentSecondPlain", Misbehaviour::kSilentAfterFirstRow, Then::kSecondRequest, false},
    {"SilentSecondAdaptive", Misbehaviour::kSilentAfterFirstRow, Then::kSecondRequest, true},
    {"StoppedCancelPlain", Misbehaviour::kStoppedBeforeFirstRow, Then::kCancel, false},
    {"StoppedCancelAdaptive", Misbehaviour::kStoppedBeforeFirstRow, Then::kCancel, true},
    {"StoppedSecondPlain", Misbehaviour::kStoppedBeforeFirstRow, Then::kSecondRequest, false},
    {"StoppedSecondAdaptive", Misbehaviour::kStoppedBeforeFirstRow, Then::kSecondRequest, true},
};

const LoadRequest kFirst{RoomScene(), 160, 120, ""};
const LoadRequest kSecond{SpheresScene(), 96, 64, ""};
// A hand-over is answered at once by a scheduler that never waits for a runner.
constexpr int kHandOverMs = 2'000;
constexpr int kCancelMs = 15'000;

class MisbehavingSlaveTest : public FaultBedTest,
                             public ::testing::WithParamInterface<MisbehavingCase> {
 protected:
  // Address `k` of this case's block of 64.
  [[nodiscard]] uint32_t At(int k) const {
    int index = 0;
    while (std::string(kCases[index].name) != GetParam().name) ++index;
    return testing::At(testing::Site::kBedMisbehaving, static_cast<uint32_t>(64 * index + k));
  }
};

TEST_P(MisbehavingSlaveTest, HoldsUpNothingButItsOwnStrip) {
  REQUIRE_SLAVE_BINARY();
  const MisbehavingCase& c = GetParam();
  CoordinatorOptions o = ShortOptions();
  o.adaptive = c.adaptive;
  o.timeouts.stall_floor_ms = 2'000;
  // Only what the misbehaviour itself is told by may end the strip within the bounds: the
  // stream's own limit is far longer than any of them.
  o.timeouts.io_wait_ms = 60'000;
  StartBedCoordinator(At(1), At(16), o);
  const bool silent = c.misbehaviour == Misbehaviour::kSilentAfterFirstRow;
  const std::vector<std::string> bad_flags =
      silent ? std::vector<std::string>{"--hang-after-rows", "1", "--threads", "1"}
             : std::vector<std::string>{"--row-delay-ms",  "5000", "--threads", "1",
                                        "--ping-interval", "1"};  // a heartbeat, then none
  SlaveProcess* bad = StartBedSlave(At(17), 100, bad_flags);
  ASSERT_NE(bad, nullptr);
  const uint32_t first = SubmitLoad(kFirst);
  ASSERT_NE(first, 0u);
  if (silent) {
    ASSERT_TRUE(Until([&] { return bad->CountOutput("Hanging after 1 rows") > 0; }, e2e::kAdmitMs));
  } else {
    ASSERT_TRUE(Until([&] { return bad->CountOutput("Rendering ") > 0; }, e2e::kAdmitMs));
    // Two PINGs while it works on its first row (five seconds long), then it stops.
    const int pings = bad->CountOutput("Sending PING");
    ASSERT_TRUE(
        Until([&] { return bad->CountOutput("Sending PING") >= pings + 2; }, e2e::kAdmitMs));
    bad->Signal(SIGSTOP);
  }

  uint32_t second = 0;
  SlaveProcess* good = nullptr;
  if (c.then == Then::kCancel) {
    ASSERT_EQ(coordinator_->CancelRequest(first), "");
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitFinished(first, kCancelMs)) << "the cancel waited for the slave";
    std::printf("[ figures  ] %s: cancelled after %.0f ms\n", c.name, MsSince(asked));
    EXPECT_EQ(store().progress.Outcome(first).outcome, RequestOutcome::kCancelled);
  } else {
    // A healthy slave first: the scheduler stops the misbehaving strip to split it, and the
    // second request is handed over while that stop is still unanswered.
    good = StartBedSlave(At(18), 100);
    ASSERT_NE(good, nullptr);
    const auto asked = std::chrono::steady_clock::now();
    second = SubmitLoad(kSecond);
    const double ms = MsSince(asked);
    std::printf("[ figures  ] %s: second request taken after %.0f ms\n", c.name, ms);
    EXPECT_NE(second, 0u);
    EXPECT_LE(ms, kHandOverMs) << "the hand-over waited for the slave";
  }

  if (good == nullptr) good = StartBedSlave(At(18), 100);
  ASSERT_NE(good, nullptr);
  if (c.then == Then::kSecondRequest) {
    ASSERT_TRUE(WaitFinished(first, e2e::kRenderMs));
    ExpectExactAndClose(first, kFirst);
    ASSERT_TRUE(WaitFinished(second, e2e::kRenderMs));
    ExpectExactAndClose(second, kSecond);
  }
  if (!silent) bad->Signal(SIGCONT);
}

INSTANTIATE_TEST_SUITE_P(Cases, MisbehavingSlaveTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MisbehavingCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace dryx::faults
