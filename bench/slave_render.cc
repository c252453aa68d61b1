// Single-threaded render time of the sample scenes at 640x480, with and without anti-aliasing
// (threshold 0.1): the figures the slave's speed is judged by.
#include <benchmark/benchmark.h>

#include <string>

#include "slave/tracer/local_render.h"
#include "slave/tracer/scene.h"

namespace {

void RenderSample(benchmark::State& state, const char* file, bool aa) {
  std::string error;
  dryx::slave::ScenePtr scene =
      dryx::slave::LoadScene(std::string(DRYX_SOURCE_DIR) + "/examples/scenes", file, error);
  if (!scene) {
    state.SkipWithError(error.c_str());
    return;
  }
  dryx::slave::RenderSettings s;
  s.width = 640;
  s.height = 480;
  s.aa_enabled = aa;
  s.aa_threshold = 0.1;
  for (auto _ : state) {
    auto picture = dryx::slave::RenderWholePicture(*scene, s);
    benchmark::DoNotOptimize(picture.data());
  }
  state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(s.width) * s.height,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK_CAPTURE(RenderSample, spheres, "spheres.ryx", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RenderSample, spheres_aa, "spheres.ryx", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RenderSample, room, "room.ryx", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RenderSample, room_aa, "room.ryx", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RenderSample, towers, "towers.ryx", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RenderSample, towers_aa, "towers.ryx", true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
