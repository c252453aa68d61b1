// The split search: the fast search against the literal visit of every candidate, and the fast
// search alone on farms the visit could never finish.
//
//   BM_Reference/S, BM_Fast/S    640 columns, 480 rows, S = 2 .. 6 slaves of mixed powers
//   BM_FastOnePiece/S/T          S = 8 .. 64 slaves, T = 640 .. 8192 columns
//   BM_FastEightPieces           8 pieces, 8 slaves
//   BM_FastOnePieceWorst/S       the slowest of 300 random one-piece searches (max_us)
//   BM_FastEightPiecesWorst      the slowest of 100 random 8 x 8 searches (max_us)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "sched/split_search.h"
#include "testing/split_reference.h"

namespace dryx {
namespace {

// Powers from 50 to 500, no two neighbours alike.
std::vector<SlaveRecord> MixedSlaves(int count) {
  std::vector<SlaveRecord> slaves;
  for (int k = 0; k < count; ++k) {
    slaves.push_back({uint32_t(k + 1), uint32_t(50 + (k * 137) % 451), SlaveState::kIdle, 0});
  }
  return slaves;
}

constexpr SplitRect kRows480{0, 0, 639, 479};

void BM_Reference(benchmark::State& state) {
  const std::vector<SlaveRecord> slaves = MixedSlaves(static_cast<int>(state.range(0)));
  const std::vector<int32_t> widths{640};
  const int S = static_cast<int>(slaves.size());
  for (auto _ : state) {
    SplitMatrix work, best;
    float cost = kSplitStartCost;
    reference::SplitSearch(work, S - 1, 1, S, widths, best, slaves, kRows480, cost);
    benchmark::DoNotOptimize(cost);
  }
}
BENCHMARK(BM_Reference)->DenseRange(2, 6)->Unit(benchmark::kMicrosecond);

void BM_Fast(benchmark::State& state) {
  const std::vector<SlaveRecord> slaves = MixedSlaves(static_cast<int>(state.range(0)));
  const std::vector<int32_t> widths{640};
  for (auto _ : state) {
    SplitWorkspace ws;
    benchmark::DoNotOptimize(RunSplitSearch(ws, widths, slaves, kRows480));
  }
}
BENCHMARK(BM_Fast)->DenseRange(2, 6)->Unit(benchmark::kMicrosecond);

void BM_FastOnePiece(benchmark::State& state) {
  const std::vector<SlaveRecord> slaves = MixedSlaves(static_cast<int>(state.range(0)));
  const std::vector<int32_t> widths{static_cast<int32_t>(state.range(1))};
  const SplitRect rect{0, 0, widths[0] - 1, widths[0] * 3 / 4 - 1};
  for (auto _ : state) {
    SplitWorkspace ws;
    benchmark::DoNotOptimize(RunSplitSearch(ws, widths, slaves, rect));
  }
}
BENCHMARK(BM_FastOnePiece)
    ->ArgsProduct({{8, 16, 32, 64}, {640, 1920, 4096, 8192}})
    ->Unit(benchmark::kMicrosecond);

void BM_FastEightPieces(benchmark::State& state) {
  const std::vector<SlaveRecord> slaves = MixedSlaves(8);
  const std::vector<int32_t> widths{640, 320, 200, 480, 100, 960, 45, 700};
  for (auto _ : state) {
    SplitWorkspace ws;
    benchmark::DoNotOptimize(RunSplitSearch(ws, widths, slaves, kRows480));
  }
}
BENCHMARK(BM_FastEightPieces)->Unit(benchmark::kMicrosecond);

// Random cases: powers 1 .. 1000 (a third of them 100), rows 1 .. 4800; `pieces` widths of up to
// `max_width` columns each.
struct RandomCase {
  std::vector<SlaveRecord> slaves;
  std::vector<int32_t> widths;
  SplitRect rect;
};

std::vector<RandomCase> RandomCases(int count, int slaves, int pieces, int max_width) {
  std::mt19937_64 rng(slaves * 1000 + pieces);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<RandomCase> cases(count);
  for (RandomCase& c : cases) {
    for (int k = 0; k < slaves; ++k) {
      const uint32_t power = uniform(0, 2) == 0 ? 100 : uniform(1, 1000);
      c.slaves.push_back({uint32_t(k + 1), power, SlaveState::kIdle, 0});
    }
    for (int r = 0; r < pieces; ++r) c.widths.push_back(uniform(1, max_width));
    c.rect = {0, 0, 0, uniform(0, 4799)};
  }
  return cases;
}

// Runs every case once per iteration and reports the slowest case, each case timed by its
// fastest run so that a preemption of the benchmark does not count as the search's time.
void RunWorst(benchmark::State& state, const std::vector<RandomCase>& cases) {
  std::vector<double> fastest(cases.size(), 1e300);
  for (auto _ : state) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const RandomCase& c = cases[i];
      SplitWorkspace ws;
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(RunSplitSearch(ws, c.widths, c.slaves, c.rect));
      const std::chrono::duration<double, std::micro> took =
          std::chrono::steady_clock::now() - start;
      fastest[i] = std::min(fastest[i], took.count());
    }
  }
  state.counters["max_us"] = *std::max_element(fastest.begin(), fastest.end());
  state.counters["cases"] = static_cast<double>(cases.size());
}

void BM_FastOnePieceWorst(benchmark::State& state) {
  RunWorst(state, RandomCases(300, static_cast<int>(state.range(0)), 1, 8192));
}
BENCHMARK(BM_FastOnePieceWorst)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_FastEightPiecesWorst(benchmark::State& state) {
  RunWorst(state, RandomCases(100, 8, 8, 2000));
}
BENCHMARK(BM_FastEightPiecesWorst)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dryx

BENCHMARK_MAIN();
