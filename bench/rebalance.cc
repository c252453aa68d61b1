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
// Each run starts its own coordinator and slaves on loopback addresses of its own (no packet
// leaves the host) and takes seconds, so each benchmark runs one iteration; a run is cut off
// after kRunLimitMs. Reported per run: makespan_s, ideal_s, vs_ideal (makespan / ideal), the
// number of stops the scheduler made, and exact = 1 when the picture equals the slave's own
// render of the whole picture.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "farm_harness.h"
#include "testing/addresses.h"

namespace dryx::bench {
namespace {

using testing::Ip;
using testing::ReferencePicture;
using testing::RoomScene;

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

// A run's own addresses, a /24 of the loopback table's kBenchRebalance row: the coordinator at 1,
// its slaves from 10 up.
FarmResult RunOnce(const Farm& farm, bool rebalancing) {
  const int run = NextRunNumber();
  FarmSetup setup;
  setup.coordinator = RunAddress(testing::Site::kBenchRebalance, run, 1);
  setup.broadcast = RunAddress(testing::Site::kBenchRebalance, run, 10);
  setup.rebalancing = rebalancing;
  for (size_t k = 0; k < farm.powers.size(); ++k) {
    setup.slaves.push_back(
        {RunAddress(testing::Site::kBenchRebalance, run, 10 + static_cast<int>(k)), farm.powers[k],
         farm.delays_us[k]});
  }
  setup.admit_in_order = true;  // the split, and so the makespan, follows the slot order
  setup.width = kWidth;
  setup.height = kHeight;
  setup.admit_ms = kAdmitMs;
  setup.run_limit_ms = kRunLimitMs;
  return RunFarm(setup, RoomScene());
}

void BM_Makespan(benchmark::State& state, const Farm& farm, bool rebalancing) {
  if (SkippedWithoutSlave(state)) return;
  for (auto _ : state) {
    const FarmResult r = RunOnce(farm, rebalancing);
    std::string error;
    const std::vector<uint8_t> reference =
        ReferencePicture(RoomScene(), kWidth, kHeight, "", error);
    if (!Report(state, r, IdealSeconds(farm), reference)) return;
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
}  // namespace dryx::bench

BENCHMARK_MAIN();
