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
// Each run starts its own coordinator on 127.0.13.r and its slaves on 127.0.(13 + r).(k + 1)
// (r the run's number from 1, k from 0): only loopback addresses, none shared between runs or
// with the tests. A run takes seconds, so each benchmark runs one iteration, cut off after
// kRunLimitMs; the slaves are started together and told QUIT at the end of the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "coordinator/coordinator.h"
#include "e2e/e2e_support.h"
#include "e2e/slave_child.h"

namespace dryx::e2e {
namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kPower = 100;
constexpr uint32_t kDelayUs = 10;  // one slave: 1920 x 1080 x 10 us = 20.7 s of work
constexpr int kRunLimitMs = 120'000;
constexpr int kAdmitMs = 60'000;
constexpr int kQuitMs = 20'000;

double TotalWorkSeconds() { return static_cast<double>(kWidth) * kHeight * kDelayUs / 1e6; }

int NextRun() {
  static int run = 0;
  return ++run;
}

struct RunResult {
  bool ok = false;
  std::string error;
  double seconds = 0;
  double largest_strip_s = 0;
  int jobs = 0;
  int stops = 0;
  bool exact = false;
};

// The reference picture, rendered once for all runs.
const std::vector<uint8_t>& Reference() {
  static const std::vector<uint8_t> picture = [] {
    std::string error;
    return ReferencePicture(RoomScene(), kWidth, kHeight, "", error);
  }();
  return picture;
}

// Every "[WORKING]" line added to the Jobs list: the number of jobs and the widest strip.
void CountStrips(RecordingObserver& observer, RunResult& out) {
  uint32_t widest = 0;
  for (const std::string& line : observer.Added(ListId::kJobs)) {
    unsigned job = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0, request = 0;
    if (line.find("[WORKING]") == std::string::npos) continue;
    if (std::sscanf(line.c_str(), "Job %u (%u,%u)->(%u,%u) of Request %u", &job, &x0, &y0, &x1, &y1,
                    &request) != 6) {
      continue;
    }
    ++out.jobs;
    if (x1 >= x0) widest = std::max(widest, x1 - x0 + 1);
  }
  out.largest_strip_s = static_cast<double>(widest) * kHeight * kDelayUs / 1e6;
}

bool AllListed(Coordinator& coordinator, const std::vector<std::string>& expected) {
  std::vector<std::string> lines = coordinator.lists().Lines(ListId::kSlaves);
  std::sort(lines.begin(), lines.end());
  return lines == expected;
}

RunResult RunOnce(int slaves_wanted) {
  const int run = NextRun();
  Changes changes;
  CapturingConsole console(changes);
  RecordingObserver observer(changes);
  CoordinatorOptions o;
  o.bind_address = Ip(127, 0, 13, run);
  o.broadcast_address = Ip(127, 0, 13 + run, 1);  // never used: nobody calls for slaves
  o.console = &console;
  o.errors = &console;
  std::vector<std::unique_ptr<SlaveChild>> slaves;
  Coordinator coordinator(o, observer);
  if (!coordinator.Start()) return {false, "the coordinator did not start"};
  std::vector<std::string> expected;
  for (int k = 0; k < slaves_wanted; ++k) {
    const uint32_t address = Ip(127, 0, 13 + run, k + 1);
    slaves.push_back(std::make_unique<SlaveChild>(
        address, kPower, o.bind_address,
        std::vector<std::string>{"--pixel-delay-us", std::to_string(kDelayUs)}));
    expected.push_back(DottedAddress(address) + ", power = " + std::to_string(kPower) + " [IDLE]");
  }
  std::sort(expected.begin(), expected.end());
  if (!changes.Until([&] { return AllListed(coordinator, expected); }, kAdmitMs)) {
    return {false, "not every slave was admitted"};
  }
  const SampleScene scene = RoomScene();
  const auto start = std::chrono::steady_clock::now();
  std::string refused;
  const uint32_t id = HandOverRequest(coordinator, scene, kWidth, kHeight, "", kAdmitMs, refused);
  if (id == 0) return {false, refused};
  if (!changes.Until([&] { return observer.finished(id); }, kRunLimitMs)) {
    return {false, "the request did not finish within the run's limit"};
  }
  RunResult out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.stops = console.CountContaining("Job stopped by scheduler");
  CountStrips(observer, out);
  coordinator.Exit(false);
  coordinator.Shutdown();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQuitMs);
  for (auto& s : slaves) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() > 0) (void)s->WaitExit(static_cast<int>(left.count()));
  }  // the destructors end whatever is left
  std::shared_ptr<const Picture> picture = observer.picture(id);
  out.exact = picture && !Reference().empty() && PictureDifference(*picture, Reference()).empty();
  out.ok = true;
  return out;
}

void BM_FarmMakespan(benchmark::State& state) {
  if (!SlaveBinaryExists()) {
    state.SkipWithError(("the reference slave " + SlaveBinary() + " is not built").c_str());
    return;
  }
  (void)Reference();  // rendered before the first run, outside its time
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const RunResult r = RunOnce(n);
    if (!r.ok) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(r.seconds);
    const double ideal = TotalWorkSeconds() / n;
    state.counters["makespan_s"] = r.seconds;
    state.counters["ideal_s"] = ideal;
    state.counters["vs_ideal"] = r.seconds / ideal;
    state.counters["speedup"] = TotalWorkSeconds() / r.seconds;
    state.counters["largest_strip_s"] = r.largest_strip_s;
    state.counters["jobs"] = r.jobs;
    state.counters["stops"] = r.stops;
    state.counters["exact"] = r.exact ? 1 : 0;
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
}  // namespace dryx::e2e

BENCHMARK_MAIN();
