// Datagram loss: requests on four reference slaves while nftables drops a share of every UDP
// datagram on the loopback, both ways, with the protocol's own waits (a copy every 15 s, three
// copies). Runs only inside scripts/faultbed's network namespace, which installs the rules and
// runs it once without them (the lossless figures) and once with them. Every request must end
// exact, none may stay stuck, and every slave must still be listed at the end: a slave removed
// because its answers were lost has to be found again.
//
// The load: DRYX_FAULTBED_REQUESTS requests (12 unless set), at most four in flight, each timed
// from its hand-over to its end. Inside the namespace CALLSLAVES goes to 127.255.255.255 and the
// slaves listen on the wildcard address too, so a call for slaves reaches them all.
#include <list>
#include <thread>

#include "faults/fault_bed.h"
#include "testing/scripted_slave.h"

namespace dryx::faults {
namespace {

constexpr testing::Site kCase = testing::Site::kBedLoss;
constexpr int kSlaves = 4;
constexpr size_t kInFlight = 4;
// A lost datagram costs a 15 s wait, three lost copies in a row a removed slave (30 s, and about
// one job in seven meets that at 20% loss both ways), a RENDER lost three times the slave's wait
// for it (60 s). A request may meet a chain of those, and it waits for free slaves behind the
// others in flight: maxima of 90 s to 265 s a run were seen, and about one run in twelve had a
// request still moving, row by row, at 300 s. A request that never ends fails the bound.
constexpr int kRequestBoundMs = 600'000;
constexpr int kCallRounds = 5;
// Three jobs in a row that end without an answer make a slave rest, and under this loss a
// healthy slave meets that now and then. The case shortens the rest from its 5 minutes so that
// its end is seen too: a resting slave is given work again, never lost.
constexpr int kRestMs = 20'000;
// The scheduler accepts a hand-over between its other services, and one of those waits for the
// jobs it stops: a stop whose datagrams are lost takes up to three reply waits, and one service
// may stop a job for each job that ended.
constexpr int kHandOverBoundMs = 150'000;

uint32_t Power(int k) { return 100 + 50 * static_cast<uint32_t>(k % 2); }

std::vector<LoadRequest> Mix() {
  return {
      {RoomScene(), 320, 240, ""},
      {SpheresScene(), 240, 180, "0.2"},
      {TowersScene(), 400, 300, ""},
      {RoomScene(), 160, 360, ""},
  };
}

struct InFlight {
  uint32_t id = 0;
  LoadRequest request;
  std::chrono::steady_clock::time_point start;
};

class LossTest : public FaultBedTest {
 protected:
  // Waits until every slave is listed again; an operator's "call" (itself a datagram that may be
  // lost) at most kCallRounds times. How many calls it took.
  int CallsUntilAllListed(const std::vector<std::pair<uint32_t, uint32_t>>& slaves) {
    auto all_listed = [&] {
      const std::vector<std::string> lines = Lines(ListId::kSlaves);
      for (const auto& [address, power] : slaves) {
        const std::string idle = SlaveLine(address, power, "IDLE");
        const std::string fresh = NewSlaveLine(address, power);
        if (std::find(lines.begin(), lines.end(), idle) == lines.end() &&
            std::find(lines.begin(), lines.end(), fresh) == lines.end()) {
          return false;
        }
      }
      return true;
    };
    for (int calls = 0; calls <= kCallRounds; ++calls) {
      if (Until(all_listed, 3'000)) return calls;
      coordinator().CallForSlaves();
    }
    return -1;
  }
};

TEST_F(LossTest, EveryRequestEndsExactAndNoSlaveIsLostForGood) {
  if (!InFaultBed("loss")) GTEST_SKIP() << "runs only inside scripts/faultbed's namespace";
  REQUIRE_SLAVE_BINARY();
  const int requests =
      Env("DRYX_FAULTBED_REQUESTS").empty() ? 12 : std::stoi(Env("DRYX_FAULTBED_REQUESTS"));
  const std::string label =
      Env("DRYX_FAULTBED_LABEL").empty() ? "loss" : Env("DRYX_FAULTBED_LABEL");
  CoordinatorOptions options;
  options.timeouts.rest_ms = kRestMs;
  StartBedCoordinator(BedCoordinator(kCase), Ip(127, 255, 255, 255), options);
  std::vector<std::pair<uint32_t, uint32_t>> slaves;
  for (int k = 0; k < kSlaves; ++k) {
    slaves.emplace_back(BedSlave(kCase, k), Power(k));
    ASSERT_GE(LaunchReady(SlaveOptions(BedSlave(kCase, k), Power(k), {}, true)), 0);
  }
  // SLAVEHELLOs may be lost too: calls until all four are admitted.
  ASSERT_GE(CallsUntilAllListed(slaves), 0) << "the slaves were never all admitted";
  const int admitted_at_start = console_.CountContaining("New Slave arrived");

  const std::vector<LoadRequest> mix = Mix();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(kRequestBoundMs + 10'000 * requests);
  Timings times;
  Timings hand_overs;
  std::list<InFlight> in_flight;
  int submitted = 0;
  while (submitted < requests || !in_flight.empty()) {
    while (submitted < requests && in_flight.size() < kInFlight) {
      const LoadRequest& r = mix[static_cast<size_t>(submitted) % mix.size()];
      const auto start = std::chrono::steady_clock::now();
      std::string error;
      const uint32_t id = testing::HandOverRequest(coordinator(), r.scene, r.width, r.height, r.aa,
                                                   kHandOverBoundMs, error);
      ASSERT_NE(id, 0u) << error << " (within " << kHandOverBoundMs << " ms)";
      hand_overs.Add(MsSince(start));
      in_flight.push_back({id, r, start});
      ++submitted;
    }
    const auto oldest = in_flight.front().start;
    auto any_finished = [&] {
      for (const InFlight& f : in_flight) {
        if (observer_.finished(f.id)) return true;
      }
      return false;
    };
    const int left =
        std::min(kRequestBoundMs - static_cast<int>(MsSince(oldest)),
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count()));
    ASSERT_TRUE(Until(any_finished, std::max(left, 0)))
        << "stuck: request " << in_flight.front().id << " has not ended after "
        << MsSince(oldest) / 1000 << " s; " << times.count() << " of " << requests << " ended";
    for (auto it = in_flight.begin(); it != in_flight.end();) {
      if (!observer_.finished(it->id)) {
        ++it;
        continue;
      }
      times.Add(MsSince(it->start));
      ASSERT_NO_FATAL_FAILURE(ExpectExactAndClose(it->id, it->request));
      it = in_flight.erase(it);
    }
  }

  PrintTimings(label + ", " + std::to_string(kSlaves) + " slaves", times);
  PrintTimings(label + ", hand-over until accepted", hand_overs);
  const int removed = console_.CountContaining(" has failed!");
  // A slave may rest while it is out of the Slave Table (removed for silence, not yet called
  // back), so the rests are looked up where they are kept, not in the Slaves list.
  auto none_resting = [&] {
    MutexLock lock(store().global);
    return !store().resting.NextEnd().has_value();
  };
  EXPECT_TRUE(Until(none_resting, kRestMs + 5'000)) << "a rest did not end";
  const int calls = CallsUntilAllListed(slaves);
  std::printf(
      "[ figures  ] %s: %d slave removals (%d of them for PINGs that stopped), %d "
      "re-admissions during the run, %d rests, %d operator calls needed at the end\n",
      label.c_str(), removed, console_.CountContaining("sends no PING any more"),
      console_.CountContaining("New Slave arrived") - admitted_at_start,
      console_.CountContaining("in a row: it rests for"), std::max(calls, 0));
  std::fflush(stdout);
  EXPECT_GE(calls, 0) << "a slave was lost for good";
  ExpectBedQuiet(slaves);
}

}  // namespace
}  // namespace dryx::faults

namespace dryx::faults {
namespace {

// A lossy network may swallow several PINGs in a row: a slave whose PINGs stop for three of its
// intervals and then come again, and which then sends its strip, is healthy. On the loopback, a
// scripted slave that pings once a second and leaves three PINGs out.
class PingLossTest : public FaultBedTest {};

TEST_F(PingLossTest, ThreePingsLostInARowDoNotFailAHealthySlave) {
  constexpr testing::Site kCase = testing::Site::kBedLoss;  // addresses 32 and up: the loopback's
  CoordinatorOptions o = ShortOptions();
  o.timeouts.reply_wait_ms = 60'000;  // only the heartbeat may end the job within the test
  o.timeouts.io_wait_ms = 60'000;
  StartBedCoordinator(testing::At(kCase, 33), testing::At(kCase, 48), o);
  testing::ScriptedSlave slave(testing::At(kCase, 48));
  ASSERT_EQ(slave.error(), "");
  slave.Announce(testing::At(kCase, 33), 100);
  ASSERT_TRUE(WaitAdded(ListId::kSlaves, NewSlaveLine(slave.address(), 100)));
  const LoadRequest r{SpheresScene(), 24, 40, ""};
  const uint32_t id = SubmitLoad(r);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(slave.WaitFor(kGetFiles, 1, e2e::kAdmitMs));
  slave.Reply(kHaveFiles);
  std::unique_ptr<testing::JobStream> stream = slave.Accept(e2e::kAdmitMs);
  ASSERT_NE(stream, nullptr);
  const std::optional<testing::ReceivedDatagram> render = slave.WaitFor(kRender, 1, e2e::kAdmitMs);
  ASSERT_TRUE(render.has_value());
  // The slave's own timing, not a synchronisation: PINGs 1 s apart, then three left out.
  const int gaps_s[] = {1, 1, 4, 1};
  slave.Reply(kPing);
  for (const int gap : gaps_s) {
    std::this_thread::sleep_for(std::chrono::seconds(gap));
    slave.Reply(kPing);
  }
  ASSERT_TRUE(slave.WaitFor(kPingReply, 5, e2e::kAdmitMs));
  ASSERT_TRUE(stream->Send(Reference(r), e2e::kAdmitMs));
  slave.Reply(kCompletion, r.height, render->datagram().serial());
  ASSERT_TRUE(WaitFinished(id, e2e::kAdmitMs));
  EXPECT_FALSE(console_.HasLine("Slave " + DottedAddress(slave.address()) + " has failed!"));
  ExpectExactAndClose(id, r);
}

}  // namespace
}  // namespace dryx::faults
