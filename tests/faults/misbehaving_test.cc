// One misbehaving slave holds up nothing but its own strip. A slave that trickles one byte every
// 5 s after its first row (a row never completes: a machine swapping hard, a broken renderer),
// that goes silent after its first row (no more rows, no more answers, its connection open) or
// that is stopped (SIGSTOP: its system still acknowledges, so keepalive sees nothing; its PINGs
// stop) before its first row; then a cancel, a healthy slave arriving, or a healthy slave and a
// second request. The cancel ends the request within a bound, a request handed over afterwards
// (the second one while a stop of the misbehaving strip is unanswered) is taken within 2 s, and
// every request that was not cancelled ends exact. In both scheduling modes.
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault_bed.h"
#include "testing/scripted_slave.h"

namespace dryx::faults {
namespace {

enum class Misbehaviour { kTrickling, kSilentAfterFirstRow, kStoppedBeforeFirstRow };
enum class Then { kCancel, kNewSlave, kSecondRequest };

struct MisbehavingCase {
  std::string name;
  Misbehaviour misbehaviour;
  Then then;
  bool adaptive;
};

void PrintTo(const MisbehavingCase& c, std::ostream* os) { *os << c.name; }

// Every misbehaviour with every sequel, in both modes.
std::vector<MisbehavingCase> Cases() {
  const std::pair<Misbehaviour, const char*> misbehaviours[] = {
      {Misbehaviour::kTrickling, "Trickling"},
      {Misbehaviour::kSilentAfterFirstRow, "Silent"},
      {Misbehaviour::kStoppedBeforeFirstRow, "Stopped"}};
  const std::pair<Then, const char*> thens[] = {
      {Then::kCancel, "Cancel"}, {Then::kNewSlave, "NewSlave"}, {Then::kSecondRequest, "Second"}};
  std::vector<MisbehavingCase> out;
  for (const auto& [m, m_name] : misbehaviours) {
    for (const auto& [t, t_name] : thens) {
      for (const bool adaptive : {false, true}) {
        out.push_back(
            {std::string(m_name) + t_name + (adaptive ? "Adaptive" : "Plain"), m, t, adaptive});
      }
    }
  }
  return out;
}

const LoadRequest kFirst{RoomScene(), 160, 120, ""};
const LoadRequest kSecond{SpheresScene(), 96, 64, ""};
// A hand-over is answered at once by a scheduler that never waits for a runner.
constexpr int kHandOverMs = 2'000;
constexpr int kCancelMs = 15'000;
// The trickler's first row comes after this long, so that its estimate (that row's time by the
// rows left) makes it the strip a new slave is given part of; then one byte every kTrickleMs.
constexpr int kFirstRowMs = 1'000;
constexpr int kTrickleMs = 5'000;
constexpr int kTrickleBytes = 60;  // at most, then it sends nothing more (5 minutes)
constexpr int kCaseAddresses = 32;

// A scripted slave that takes its first job, sends its first row whole after kFirstRowMs and
// then one byte of the next row every kTrickleMs, answering nothing more: no STOPTHREAD, no
// GETFILES of a later job. The rows it sends are the scene's own, so the picture can be exact.
class Trickler {
 public:
  Trickler(uint32_t address, uint32_t coordinator, const std::vector<uint8_t>& reference,
           uint32_t width)
      : slave_(address), reference_(reference), width_(width) {
    slave_.Announce(coordinator, 100);
  }
  ~Trickler() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Trickler(const Trickler&) = delete;
  Trickler& operator=(const Trickler&) = delete;

  [[nodiscard]] const std::string& error() const { return slave_.error(); }
  [[nodiscard]] uint32_t address() const { return slave_.address(); }

  // Takes the first job and starts the trickle. False (with a failure) when no job came.
  bool TakeFirstJob() {
    if (!slave_.WaitFor(kGetFiles, 1, e2e::kAdmitMs)) return false;
    slave_.Reply(kHaveFiles);
    stream_ = slave_.Accept(e2e::kAdmitMs);
    const std::optional<testing::ReceivedDatagram> render =
        slave_.WaitFor(kRender, 1, e2e::kAdmitMs);
    if (stream_ == nullptr || !render) return false;
    const Datagram d = render->datagram();
    const std::string line(reinterpret_cast<const char*>(d.bytes.data() + 8));
    const size_t strip = line.find("+SC");
    unsigned sc = 0, ec = 0, sr = 0, er = 0;
    if (strip == std::string::npos ||
        std::sscanf(line.c_str() + strip, "+SC%u +EC%u +SR%u +ER%u", &sc, &ec, &sr, &er) != 4 ||
        sr >= er) {
      ADD_FAILURE() << "cannot read the strip of " << line;
      return false;
    }
    thread_ = std::thread([this, sc, ec, sr] { Trickle(sc - 1, ec - 1, sr - 1); });
    return true;
  }
  [[nodiscard]] bool first_row_sent() const { return first_row_sent_.load(); }

 private:
  // Row y, columns x0 to x1, of the reference picture.
  std::vector<uint8_t> Row(uint32_t y, uint32_t x0, uint32_t x1) const {
    const auto begin = reference_.begin() + static_cast<std::ptrdiff_t>(3 * (y * width_ + x0));
    return {begin, begin + static_cast<std::ptrdiff_t>(3 * (x1 - x0 + 1))};
  }
  // Waits `ms` or until the end; false at the end.
  bool Pause(int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; });
  }
  void Trickle(uint32_t x0, uint32_t x1, uint32_t y0) {
    if (!Pause(kFirstRowMs)) return;
    if (!stream_->Send(Row(y0, x0, x1), e2e::kAdmitMs)) return;
    first_row_sent_ = true;
    const std::vector<uint8_t> next = Row(y0 + 1, x0, x1);
    for (size_t i = 0; i < static_cast<size_t>(kTrickleBytes) && i + 1 < next.size(); ++i) {
      if (!Pause(kTrickleMs)) return;
      if (!stream_->Send(std::span<const uint8_t>(&next[i], 1), e2e::kAdmitMs)) return;
    }
  }

  testing::ScriptedSlave slave_;
  const std::vector<uint8_t>& reference_;
  const uint32_t width_;
  std::unique_ptr<testing::JobStream> stream_;  // the trickle thread's once it runs
  std::atomic<bool> first_row_sent_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  bool done_ = false;  // guarded by mu_
  std::thread thread_;
};

class MisbehavingSlaveTest : public FaultBedTest,
                             public ::testing::WithParamInterface<MisbehavingCase> {
 protected:
  // Address `k` of this case's block.
  [[nodiscard]] uint32_t At(int k) const {
    const std::vector<MisbehavingCase> cases = Cases();
    size_t index = 0;
    while (cases[index].name != GetParam().name) ++index;
    return testing::At(testing::Site::kBedMisbehaving,
                       static_cast<uint32_t>(kCaseAddresses * index + static_cast<size_t>(k)));
  }
};

TEST_P(MisbehavingSlaveTest, HoldsUpNothingButItsOwnStrip) {
  REQUIRE_SLAVE_BINARY();
  const MisbehavingCase& c = GetParam();
  CoordinatorOptions o = ShortOptions();
  o.adaptive = c.adaptive;
  // The trickler sends a byte more often than the default floor's 10 s: only whole rows may
  // count as moving. The others are taken back after the test's shorter floor.
  if (c.misbehaviour != Misbehaviour::kTrickling) o.timeouts.stall_floor_ms = 2'000;
  // Only what the misbehaviour itself is told by may end the strip within the bounds: the
  // stream's own limit is far longer than any of them.
  o.timeouts.io_wait_ms = 60'000;
  StartBedCoordinator(At(1), At(16), o);

  std::unique_ptr<Trickler> trickler;
  SlaveProcess* bad = nullptr;
  switch (c.misbehaviour) {
    case Misbehaviour::kTrickling:
      trickler = std::make_unique<Trickler>(At(17), At(1), Reference(kFirst), kFirst.width);
      ASSERT_EQ(trickler->error(), "");
      ASSERT_TRUE(WaitAdded(ListId::kSlaves, NewSlaveLine(trickler->address(), 100)));
      break;
    case Misbehaviour::kSilentAfterFirstRow:
      bad = StartBedSlave(At(17), 100, {"--hang-after-rows", "1", "--threads", "1"});
      break;
    case Misbehaviour::kStoppedBeforeFirstRow:  // a heartbeat, then none
      bad = StartBedSlave(At(17), 100,
                          {"--row-delay-ms", "5000", "--threads", "1", "--ping-interval", "1"});
      break;
  }
  ASSERT_TRUE(trickler != nullptr || bad != nullptr);
  const uint32_t first = SubmitLoad(kFirst);
  ASSERT_NE(first, 0u);
  switch (c.misbehaviour) {
    case Misbehaviour::kTrickling:
      ASSERT_TRUE(trickler->TakeFirstJob());
      ASSERT_TRUE(Until([&] { return trickler->first_row_sent(); }, e2e::kAdmitMs));
      ASSERT_TRUE(Until([&] { return observer_.repaints(first) > 0; }, e2e::kAdmitMs));
      break;
    case Misbehaviour::kSilentAfterFirstRow:
      ASSERT_TRUE(
          Until([&] { return bad->CountOutput("Hanging after 1 rows") > 0; }, e2e::kAdmitMs));
      break;
    case Misbehaviour::kStoppedBeforeFirstRow: {
      ASSERT_TRUE(Until([&] { return bad->CountOutput("Rendering ") > 0; }, e2e::kAdmitMs));
      // Two PINGs while it works on its first row (five seconds long), then it stops.
      const int pings = bad->CountOutput("Sending PING");
      ASSERT_TRUE(
          Until([&] { return bad->CountOutput("Sending PING") >= pings + 2; }, e2e::kAdmitMs));
      bad->Signal(SIGSTOP);
      break;
    }
  }

  uint32_t second = 0;
  auto hand_over_second = [&] {
    const auto asked = std::chrono::steady_clock::now();
    second = SubmitLoad(kSecond);
    const double ms = MsSince(asked);
    std::printf("[ figures  ] %s: next request taken after %.0f ms\n", c.name.c_str(), ms);
    EXPECT_NE(second, 0u);
    EXPECT_LE(ms, kHandOverMs) << "the hand-over waited for the slave";
  };
  SlaveProcess* good = nullptr;
  const auto then_at = std::chrono::steady_clock::now();
  if (c.then == Then::kCancel) {
    ASSERT_EQ(coordinator_->CancelRequest(first), "");
    EXPECT_TRUE(WaitFinished(first, kCancelMs)) << "the cancel waited for the slave";
    std::printf("[ figures  ] %s: cancelled after %.0f ms\n", c.name.c_str(), MsSince(then_at));
    EXPECT_EQ(store().progress.Outcome(first).outcome, RequestOutcome::kCancelled);
    hand_over_second();
  } else {
    // A healthy slave: the scheduler stops the misbehaving strip to split it (or gives it the
    // strip taken back), and a request handed over then is taken while that stop is unanswered.
    good = StartBedSlave(At(18), 100);
    ASSERT_NE(good, nullptr);
    if (c.then == Then::kSecondRequest) hand_over_second();
    ASSERT_TRUE(WaitFinished(first, e2e::kRenderMs));
    std::printf("[ figures  ] %s: first request ended %.0f ms after the healthy slave came\n",
                c.name.c_str(), MsSince(then_at));
    ExpectExactAndClose(first, kFirst);
    if (c.then == Then::kNewSlave) hand_over_second();
  }
  if (good == nullptr) good = StartBedSlave(At(18), 100);
  ASSERT_NE(good, nullptr);
  ASSERT_TRUE(WaitFinished(second, e2e::kRenderMs));
  ExpectExactAndClose(second, kSecond);
  if (c.misbehaviour == Misbehaviour::kStoppedBeforeFirstRow) bad->Signal(SIGCONT);
}

INSTANTIATE_TEST_SUITE_P(Cases, MisbehavingSlaveTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<MisbehavingCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace dryx::faults
