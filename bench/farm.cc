// bench_farm: how the makespan of one request shrinks with the size of the farm. One 1920x1080
// request on 1, 4, 16 and 64 reference slaves of equal power, each sleeping a fixed time per
// pixel (--pixel-delay-us), so the work dominates the coordinator's and the network's costs.
//
// Reported per run:
//   makespan_s      hand-over to the request's end
//   ideal_s         total work over the number of slaves: width x height x delay / N
//   vs_ideal        makespan / ideal
//   speedup         total work (one slave's sleep over the whole picture) / makespan
//   largest_strip_s the work of the widest strip the split search gave: shares come in steps of
//                   20 columns, so 1920 columns over 64 slaves are 48 strips of 40 and 16 slaves
//                   without columns; this, not ideal_s, is the best the split allows
//   jobs, stops     jobs listed working (one per idle slave, also those the split gave no
//                   columns, plus any parts of a rebalancing) and the scheduler's stops
//   exact           1 when the picture equals the slave's own render of the whole picture
//
// Each run has a /24 of its own in the loopback table's kBenchFarm row: the coordinator at 1, its
// slaves from 2 up: only loopback addresses, none shared between runs or with the tests. A run
// takes seconds, so each benchmark runs one iteration, cut off after kRunLimitMs; the slaves are
// started together and told QUIT at the end of the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kPower = 100;
constexpr uint32_t kDelayUs = 10;  // one slave: 1920 x 1080 x 10 us = 20.7 s of work
constexpr int kRunLimitMs = 120'000;
constexpr int kAdmitMs = 60'000;
constexpr int kQuitMs = 20'000;

double TotalWorkSeconds() { return static_cast<double>(kWidth) * kHeight * kDelayUs / 1e6; }

// The reference picture, rendered once for all runs.
const std::vector<uint8_t>& Reference() {
  static const std::vector<uint8_t> picture = [] {
    std::string error;
    return ReferencePicture(RoomScene(), kWidth, kHeight, "", error);
  }();
  return picture;
}

// Every "[WORKING]" line added to the Jobs list: the number of jobs and the widest strip.
struct Strips {
  int jobs = 0;
  uint32_t widest = 0;
};
Strips CountStrips(const std::vector<std::string>& jobs) {
  Strips out;
  for (const std::string& line : jobs) {
    unsigned job = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0, request = 0;
    if (line.find("[WORKING]") == std::string::npos) continue;
    if (std::sscanf(line.c_str(), "Job %u (%u,%u)->(%u,%u) of Request %u", &job, &x0, &y0, &x1, &y1,
                    &request) != 6) {
      continue;
    }
    ++out.jobs;
    if (x1 >= x0) out.widest = std::max(out.widest, x1 - x0 + 1);
  }
  return out;
}

FarmResult RunOnce(int slaves_wanted) {
  const int run = NextRunNumber();
  FarmSetup setup;
  setup.coordinator = RunAddress(testing::Site::kBenchFarm, run, 1);
  setup.broadcast = RunAddress(testing::Site::kBenchFarm, run, 2);
  for (int k = 0; k < slaves_wanted; ++k) {
    setup.slaves.push_back({RunAddress(testing::Site::kBenchFarm, run, 2 + k), kPower, kDelayUs});
  }
  setup.width = kWidth;
  setup.height = kHeight;
  setup.admit_ms = kAdmitMs;
  setup.run_limit_ms = kRunLimitMs;
  setup.quit_ms = kQuitMs;
  return RunFarm(setup, RoomScene());
}

void BM_FarmMakespan(benchmark::State& state) {
  if (SkippedWithoutSlave(state)) return;
  (void)Reference();  // rendered before the first run, outside its time
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const FarmResult r = RunOnce(n);
    if (!Report(state, r, TotalWorkSeconds() / n, Reference())) return;
    const Strips strips = CountStrips(r.jobs);
    state.counters["speedup"] = TotalWorkSeconds() / r.seconds;
    state.counters["largest_strip_s"] =
        static_cast<double>(strips.widest) * kHeight * kDelayUs / 1e6;
    state.counters["jobs"] = strips.jobs;
  }
}

BENCHMARK(BM_FarmMakespan)
    ->ArgName("slaves")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace dryx::bench

BENCHMARK_MAIN();
