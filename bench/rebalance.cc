// bench_rebalance: what rebalancing gains. The makespan (hand-over to the request's end) of one
// 1280x960 request on four reference slaves that sleep a fixed time per pixel, with rebalancing
// on and off, beside the ideal: every slave busy to the end, that is the picture's pixels over
// the farm's pixel rate (the sum of 1 / delay), from the delays alone.
//
// Two farms. "accurate": powers 50, 100, 200 and 400 with delays of 40, 20, 10 and 5 us, so the
// announced powers match the real speeds and the first split is already close to the ideal.
// "misjudged": four slaves that all announce 100 but sleep 80, 40, 20 and 10 us, so the first
// split leaves the slowest slave with four times the work of the fastest.
//
// Each run starts its own coordinator and slaves on loopback addresses 127.0.9.x (no packet
// leaves the host) and takes seconds, so each benchmark runs one iteration; a run is cut off
// after kRunLimitMs. Reported per run: makespan_s, ideal_s, vs_ideal (makespan / ideal), the
// number of stops the scheduler made, and exact = 1 when the picture equals the slave's own
// render of the whole picture.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "coordinator/coordinator.h"
#include "e2e/e2e_support.h"
#include "e2e/slave_child.h"

namespace dryx::e2e {
namespace {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 960;
constexpr int kRunLimitMs = 120'000;
constexpr int kAdmitMs = 10'000;

struct Farm {
  std::vector<uint32_t> powers;
  std::vector<uint32_t> delays_us;
};

const Farm kAccurate{{50, 100, 200, 400}, {40, 20, 10, 5}};
const Farm kMisjudged{{100, 100, 100, 100}, {80, 40, 20, 10}};

double IdealSeconds(const Farm& farm) {
  double pixels_per_us = 0;
  for (uint32_t d : farm.delays_us) pixels_per_us += 1.0 / d;
  return static_cast<double>(kWidth) * kHeight / pixels_per_us / 1e6;
}

// A run's own addresses: the coordinator on 127.0.9.r, its slaves on 127.0.9.(10 r + k).
int NextRun() {
  static int run = 0;
  return ++run;
}

struct RunResult {
  bool ok = false;
  std::string error;
  double seconds = 0;
  int stops = 0;
  bool exact = false;
};

RunResult RunOnce(const Farm& farm, bool rebalancing) {
  RunResult out;
  const int run = NextRun();
  Changes changes;
  CapturingConsole console(changes);
  RecordingObserver observer(changes);
  CoordinatorOptions o;
  o.bind_address = Ip(127, 0, 9, run);
  o.broadcast_address = Ip(127, 0, 9, 10 * run);
  o.console = &console;
  o.errors = &console;
  o.rebalancing = rebalancing;
  std::vector<std::unique_ptr<SlaveChild>> slaves;
  Coordinator coordinator(o, observer);
  if (!coordinator.Start()) return {false, "the coordinator did not start"};
  for (size_t k = 0; k < farm.powers.size(); ++k) {
    const uint32_t address = Ip(127, 0, 9, 10 * run + static_cast<int>(k));
    slaves.push_back(std::make_unique<SlaveChild>(
        address, farm.powers[k], o.bind_address,
        std::vector<std::string>{"--pixel-delay-us", std::to_string(farm.delays_us[k])}));
    const std::string line =
        DottedAddress(address) + ", power = " + std::to_string(farm.powers[k]) + " [IDLE]";
    auto listed = [&] {
      for (const std::string& l : coordinator.lists().Lines(ListId::kSlaves)) {
        if (l == line) return true;
      }
      return false;
    };
    if (!changes.Until(listed, kAdmitMs)) return {false, "not admitted: " + line};
  }
  const SampleScene scene = RoomScene();
  const auto start = std::chrono::steady_clock::now();
  std::string refused;
  const uint32_t id = HandOverRequest(coordinator, scene, kWidth, kHeight, "", kAdmitMs, refused);
  if (id == 0) return {false, refused};
  if (!changes.Until([&] { return observer.finished(id); }, kRunLimitMs)) {
    return {false, "the request did not finish within the run's limit"};
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.stops = console.CountContaining("Job stopped by scheduler");
  coordinator.Shutdown();
  std::string error;
  const std::vector<uint8_t> reference = ReferencePicture(scene, kWidth, kHeight, "", error);
  std::shared_ptr<const Picture> picture = observer.picture(id);
  out.exact = picture && !reference.empty() && PictureDifference(*picture, reference).empty();
  out.ok = true;
  return out;
}

void BM_Makespan(benchmark::State& state, const Farm& farm, bool rebalancing) {
  if (!SlaveBinaryExists()) {
    state.SkipWithError(("the reference slave " + SlaveBinary() + " is not built").c_str());
    return;
  }
  for (auto _ : state) {
    const RunResult r = RunOnce(farm, rebalancing);
    if (!r.ok) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(r.seconds);
    const double ideal = IdealSeconds(farm);
    state.counters["makespan_s"] = r.seconds;
    state.counters["ideal_s"] = ideal;
    state.counters["vs_ideal"] = r.seconds / ideal;
    state.counters["stops"] = r.stops;
    state.counters["exact"] = r.exact ? 1 : 0;
  }
}

BENCHMARK_CAPTURE(BM_Makespan, accurate_rebalancing_on, kAccurate, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Makespan, accurate_rebalancing_off, kAccurate, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Makespan, misjudged_rebalancing_on, kMisjudged, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Makespan, misjudged_rebalancing_off, kMisjudged, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace dryx::e2e

BENCHMARK_MAIN();
