// The soak: requests of mixed sizes back to back on six reference slaves, one slave SIGKILLed in
// the middle of its strip every four requests and started again at once at the same address, the
// way a supervisor restarts a crashed render process. Every picture must be the slave's own
// render, byte for byte, with no failure caption and no request longer than 5 s; at the end the
// lists are empty, the six slaves idle, and the coordinator holds no more threads (beside the
// runners' pool, which keeps its idle workers) or descriptors than after start-up. Prints the
// median and the longest request time.
#include <signal.h>

#include <random>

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
  // The process's threads less the runner pool's workers, which stay, idle, for the next jobs
  // (about as many as ever ran at once): what a leak would make grow.
  int ThreadsBesideThePool() {
    return CountEntries("/proc/self/task") - static_cast<int>(store().runners.pooled_threads());
  }
  // No runner left from the start, and the pool has its thread made ahead for each slave: none
  // is being made while the threads are counted.
  bool QuietAfterStart() {
    return Until(
        [&] {
          return store().runners.running() == 0 &&
                 store().runners.pooled_threads() >= static_cast<size_t>(kSlaves);
        },
        e2e::kQuietMs);
  }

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
  ASSERT_TRUE(QuietAfterStart());
  const int threads_at_start = ThreadsBesideThePool();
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
        return ThreadsBesideThePool() == threads_at_start &&
               CountEntries("/proc/self/fd") == fds_at_start;
      },
      e2e::kQuietMs))
      << "threads " << ThreadsBesideThePool() << " beside the runners' pool (" << threads_at_start
      << " after start-up), descriptors " << CountEntries("/proc/self/fd") << " (" << fds_at_start
      << " after start-up)";
}

}  // namespace
}  // namespace dryx::faults

namespace dryx::faults {
namespace {

// The mixed soak: requests of the same mix back to back on six reference slaves (pinging, as by
// default), and every fourth request one fault drawn at random: a slave SIGKILLed in its strip
// and started again at once, a slave SIGSTOPped in its strip and SIGCONTed a pause later, a
// cancel of the running request once a slave renders it, or a second request handed over while
// every slave works (in rounds of the four, each round in a random order). Every request that was
// not cancelled ends exact within its bound, a slave is counted failed only as often as it was
// killed or stopped, and at the end the six slaves are listed idle again and the coordinator holds
// the threads and descriptors it held at start-up.
//
// DRYX_SOAK_REQUESTS (40 unless set, 24 in the sanitizer builds; 200 for the full soak),
// DRYX_SOAK_PAUSE_MS (the SIGSTOP's length, 12000 unless set, 20000 for the full soak: longer
// than the 9 s after which a pinging slave counts as hung, so the stopped slave is given up and
// called back) and DRYX_SOAK_SEED (19 unless set) choose the run; all three are printed.
enum class Fault { kKill, kStop, kCancel, kSecondRequest };
constexpr const char* kFaultNames[] = {"SIGKILL and restart", "SIGSTOP then SIGCONT",
                                       "cancel of the running request",
                                       "second request while all work"};
// A 20 s stop of a slave that was given a job just then costs its runner the protocol's waits
// (two of 15 s) before the job goes elsewhere.
constexpr int kMixedRequestBoundMs = 90'000;

int EnvInt(const char* name, int fallback) {
  const std::string v = Env(name);
  return v.empty() ? fallback : std::stoi(v);
}

class MixedSoakTest : public SoakTest {
 protected:
  // Waits until `id` has ended, at most until `deadline`; SIGCONTs slave `stopped` (when >= 0)
  // once `cont_at` has come, whether or not the request has ended by then. When the request
  // ended, in ms after `start`; -1 when it did not.
  double WaitEnded(uint32_t id, std::chrono::steady_clock::time_point start,
                   std::chrono::steady_clock::time_point deadline, int stopped,
                   std::chrono::steady_clock::time_point cont_at) {
    auto left = [&](std::chrono::steady_clock::time_point t) {
      return static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(t - Now()).count()));
    };
    double ended = -1;
    if (stopped >= 0) {
      // The fault's own length: the request goes on meanwhile, and may end.
      if (Until([&] { return observer_.finished(id); }, left(std::min(cont_at, deadline)))) {
        ended = MsSince(start);
        Until([&] { return false; }, left(std::min(cont_at, deadline)));
      }
      slaves_[static_cast<size_t>(stopped)]->Signal(SIGCONT);
    }
    if (ended < 0 && WaitFinished(id, left(deadline))) ended = MsSince(start);
    return ended;
  }
  static std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }
  // How many times slave `address` was counted failed so far.
  int Failures(uint32_t address) {
    return console_.CountContaining("Slave " + DottedAddress(address) + " has failed!");
  }
};

TEST_F(MixedSoakTest, RandomFaultsLoseNoRowStallNoRequestAndBlameNoHealthySlave) {
  REQUIRE_SLAVE_BINARY();
  constexpr testing::Site kSite = testing::Site::kBedMixedSoak;
  const int requests = EnvInt("DRYX_SOAK_REQUESTS", kSanitizerBuild ? 24 : 40);
  const int pause_ms = EnvInt("DRYX_SOAK_PAUSE_MS", 12'000);
  const uint32_t seed = static_cast<uint32_t>(EnvInt("DRYX_SOAK_SEED", 19));
  std::printf("[ figures  ] mixed soak: %d requests, SIGSTOPs of %d ms, seed %u\n", requests,
              pause_ms, seed);
  std::mt19937 random(seed);
  CoordinatorOptions o;  // the protocol's own waits
  StartBedCoordinator(testing::At(kSite, 1), testing::At(kSite, 16), o);
  std::vector<std::pair<uint32_t, uint32_t>> all;
  for (int k = 0; k < kSlaves; ++k) {
    all.emplace_back(testing::At(kSite, 16 + static_cast<uint32_t>(k)), Power(k));
    ASSERT_NE(StartBedSlave(all.back().first, all.back().second), nullptr);
  }
  ASSERT_TRUE(QuietAfterStart());
  const int threads_at_start = ThreadsBesideThePool();
  const int fds_at_start = CountEntries("/proc/self/fd");

  const std::vector<LoadRequest> mix = Mix();
  Timings times;
  std::map<uint32_t, int> strikes;  // kills and stops a slave suffered
  int counts[4] = {0, 0, 0, 0};
  int faults = 0;
  // The faults come in rounds of the four kinds, each round in a random order.
  std::vector<Fault> round = {Fault::kKill, Fault::kStop, Fault::kCancel, Fault::kSecondRequest};
  for (int n = 0; n < requests; ++n) {
    SCOPED_TRACE("request " + std::to_string(n + 1) + " of the mixed soak");
    const LoadRequest& r = mix[static_cast<size_t>(n) % mix.size()];
    const bool strike = n % kKillEvery == kKillEvery - 1;
    if (strike && faults % 4 == 0) std::shuffle(round.begin(), round.end(), random);
    const Fault fault = round[static_cast<size_t>(faults % 4)];
    const size_t victim = static_cast<size_t>(faults % kSlaves);
    const int rendering_before = slaves_[victim]->CountOutput("Rendering ");
    const auto start = Now();
    const auto deadline = start + std::chrono::milliseconds(kMixedRequestBoundMs);
    const uint32_t id = SubmitLoad(r);
    ASSERT_NE(id, 0u);
    uint32_t second = 0;
    LoadRequest second_request;
    int stopped = -1;
    auto cont_at = start;
    if (strike) {
      ++faults;
      ++counts[static_cast<int>(fault)];
      WaitRendering(victim, rendering_before, id, 5'000);
      switch (fault) {
        case Fault::kKill:
          ++strikes[all[victim].first];
          ASSERT_NO_FATAL_FAILURE(KillAndRestart(victim));
          break;
        case Fault::kStop:
          ++strikes[all[victim].first];
          slaves_[victim]->Signal(SIGSTOP);
          stopped = static_cast<int>(victim);
          cont_at = Now() + std::chrono::milliseconds(pause_ms);
          break;
        case Fault::kCancel:
          ASSERT_EQ(coordinator_->CancelRequest(id), "");
          break;
        case Fault::kSecondRequest:
          second_request = mix[static_cast<size_t>(n + 1) % mix.size()];
          second = SubmitLoad(second_request);
          ASSERT_NE(second, 0u);
          break;
      }
    }
    const double ended_ms = WaitEnded(id, start, deadline, stopped, cont_at);
    ASSERT_GE(ended_ms, 0) << "request " << id << " (" << r.width << "x" << r.height
                           << ") stuck for " << kMixedRequestBoundMs << " ms"
                           << (strike
                                   ? std::string(", fault: ") + kFaultNames[static_cast<int>(fault)]
                                   : "");
    if (second != 0) {
      ASSERT_GE(WaitEnded(second, start, deadline, -1, cont_at), 0)
          << "the second request " << second << " stuck";
    }
    times.Add(ended_ms);
    if (strike && fault == Fault::kCancel &&
        store().progress.Outcome(id).outcome == RequestOutcome::kCancelled) {
      coordinator_->ClosePreview(id);
    } else {
      ASSERT_NO_FATAL_FAILURE(ExpectExactAndClose(id, r));
    }
    if (second != 0) ASSERT_NO_FATAL_FAILURE(ExpectExactAndClose(second, second_request));
    for (const auto& [address, power] : all) {
      EXPECT_LE(Failures(address), strikes[address])
          << DottedAddress(address) << ", healthy, was counted failed";
    }
  }

  PrintTimings("mixed soak, " + std::to_string(kSlaves) + " slaves", times);
  int failed = 0;
  for (const auto& [address, power] : all) failed += Failures(address);
  std::printf(
      "[ figures  ] mixed soak: %d faults: %d %s, %d %s, %d %s, %d %s; %d slaves counted failed\n",
      faults, counts[0], kFaultNames[0], counts[1], kFaultNames[1], counts[2], kFaultNames[2],
      counts[3], kFaultNames[3], failed);
  std::fflush(stdout);
  // Slaves given up while stopped are called back (the recall's own calls, or the operator's).
  auto all_listed = [&] {
    const std::vector<std::string> lines = Lines(ListId::kSlaves);
    return std::all_of(all.begin(), all.end(), [&](const auto& s) {
      return std::find(lines.begin(), lines.end(), SlaveLine(s.first, s.second, "IDLE")) !=
                 lines.end() ||
             std::find(lines.begin(), lines.end(), NewSlaveLine(s.first, s.second)) != lines.end();
    });
  };
  bool listed = false;
  for (int calls = 0; calls < 10 && !listed; ++calls) {
    listed = Until(all_listed, 2'000);
    if (!listed) coordinator().CallForSlaves();
  }
  EXPECT_TRUE(listed) << "a slave was not listed again";
  ExpectBedQuiet(all);
  EXPECT_TRUE(Until(
      [&] {
        return ThreadsBesideThePool() == threads_at_start &&
               CountEntries("/proc/self/fd") == fds_at_start;
      },
      e2e::kQuietMs))
      << "threads " << ThreadsBesideThePool() << " beside the runners' pool (" << threads_at_start
      << " after start-up), descriptors " << CountEntries("/proc/self/fd") << " (" << fds_at_start
      << " after start-up)";
}

}  // namespace
}  // namespace dryx::faults
