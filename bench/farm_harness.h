// The benchmarks' farm: one in-process coordinator and reference slaves as child processes, all
// on loopback addresses, running one request of a sample scene from its hand-over to its end.
//
// RunFarm starts the coordinator, launches the slaves (each one sleeping its fixed time per
// pixel, so the work dominates the coordinator's and the network's costs), waits until they are
// listed idle, hands the request over and times it to its end. Slaves are admitted either in the
// order given (each waited for before the next starts, so the Slave Table's slot order, and with
// it the split, is the farm's order) or all together. At the end the slaves are either told QUIT
// and waited for, or left to their SlaveProcess, which ends and reaps them. Every wait has a
// bound; a run that passes one reports why instead of its numbers.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "coordinator/coordinator.h"
#include "testing/addresses.h"
#include "testing/recording_log.h"
#include "testing/recording_observer.h"
#include "testing/sample_requests.h"
#include "testing/slave_process.h"

namespace dryx::bench {

struct FarmSlave {
  uint32_t address = 0;  // network order, loopback
  uint32_t power = 0;    // announced
  uint32_t pixel_delay_us = 0;
};

struct FarmSetup {
  uint32_t coordinator = 0;  // network order, loopback
  uint32_t broadcast = 0;    // a loopback address; nobody calls for slaves
  bool rebalancing = true;
  bool adaptive = false;  // the adaptive scheduler
  std::vector<FarmSlave> slaves;
  bool admit_in_order = false;
  uint32_t width = 0;
  uint32_t height = 0;
  int requests = 1;  // handed over one after another at once, all of width x height
  int admit_ms = 10'000;
  int run_limit_ms = 120'000;
  int quit_ms = 0;  // 0: no QUIT, the slaves are ended by their destructors
};

struct FarmResult {
  bool ok = false;
  std::string error;              // why not, when !ok
  double seconds = 0;             // the first hand-over to the last request's end
  int stops = 0;                  // the scheduler's stops of a job
  std::vector<std::string> jobs;  // every line ever added to the Jobs list
  std::shared_ptr<const Picture> picture;
};

// The "[IDLE]" line of a slave in the Slaves list.
[[nodiscard]] inline std::string IdleLine(const FarmSlave& s) {
  return DottedAddress(s.address) + ", power = " + std::to_string(s.power) + " [IDLE]";
}

// The farm's own bookkeeping for one run.
class FarmRunner {
 public:
  explicit FarmRunner(const FarmSetup& setup) : setup_(setup) {}

  [[nodiscard]] FarmResult Run(const testing::SampleScene& scene) {
    if (std::string error = Open(); !error.empty()) return Failed(error);
    FarmResult out = Batch(scene, setup_.width, setup_.height, setup_.requests);
    if (out.ok) End();
    return out;
  }

  // The coordinator up and every slave admitted; the reason when not.
  [[nodiscard]] std::string Open() {
    CoordinatorOptions o;
    o.bind_address = setup_.coordinator;
    o.broadcast_address = setup_.broadcast;
    o.log = &console_;
    o.errors = &console_;
    o.rebalancing = setup_.rebalancing;
    o.adaptive = setup_.adaptive;
    coordinator_ = std::make_unique<Coordinator>(o, observer_);
    if (!coordinator_->Start()) return "the coordinator did not start";
    return StartSlaves();
  }

  // `count` requests of width x height handed over one after another at once, timed from the
  // first hand-over to the last request's end. Done again on the same farm, it times the next
  // batch (stops and jobs are counted from the farm's start).
  [[nodiscard]] FarmResult Batch(const testing::SampleScene& scene, uint32_t width, uint32_t height,
                                 int count) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint32_t> ids;
    for (int i = 0; i < count; ++i) {
      std::string refused;
      const uint32_t id = testing::HandOverRequest(*coordinator_, scene, width, height, "",
                                                   setup_.admit_ms, refused);
      if (id == 0) return Failed(refused);
      ids.push_back(id);
    }
    auto all_finished = [&] {
      return std::all_of(ids.begin(), ids.end(),
                         [&](uint32_t id) { return observer_.finished(id); });
    };
    if (!changes_.Until(all_finished, setup_.run_limit_ms)) {
      return Failed("the requests did not finish within the run's limit");
    }
    FarmResult out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.stops = console_.CountContaining("Job stopped by scheduler");
    out.jobs = observer_.Added(ListId::kJobs);
    out.picture = observer_.picture(ids.front());
    out.ok = true;
    return out;
  }

  // Hands one request over without waiting for it: its id, or 0 with `refused` set.
  [[nodiscard]] uint32_t HandOver(const testing::SampleScene& scene, uint32_t width,
                                  uint32_t height, std::string& refused) {
    return testing::HandOverRequest(*coordinator_, scene, width, height, "", setup_.admit_ms,
                                    refused);
  }
  // Waits, within the run's limit, until request `id` has finished.
  [[nodiscard]] bool AwaitFinished(uint32_t id) {
    return changes_.Until([&] { return observer_.finished(id); }, setup_.run_limit_ms);
  }

  // QUITANDKILL to the slaves and one bounded wait for them all, when asked; then the
  // coordinator's end.
  void End() {
    if (setup_.quit_ms <= 0) {
      coordinator_->Shutdown();
      return;
    }
    coordinator_->Exit(true);
    coordinator_->Shutdown();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(setup_.quit_ms);
    for (auto& s : slaves_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() > 0) (void)s->WaitForExit(static_cast<int>(left.count()));
    }  // the destructors end whatever is left
  }

 private:
  // The coordinator's destructor shuts down what was started.
  static FarmResult Failed(std::string error) {
    FarmResult out;
    out.error = std::move(error);
    return out;
  }

  // Launches every slave and waits until each is listed idle; the reason when not.
  std::string StartSlaves() {
    std::vector<std::string> expected;
    for (const FarmSlave& s : setup_.slaves) {
      std::string error;
      auto slave = testing::SlaveProcess::Launch(
          testing::AnnouncingSlave(s.address, s.power, setup_.coordinator,
                                   {"--pixel-delay-us", std::to_string(s.pixel_delay_us)}),
          error);
      if (slave == nullptr) return error;
      slaves_.push_back(std::move(slave));
      expected.push_back(IdleLine(s));
      if (setup_.admit_in_order && !AllListed({IdleLine(s)})) return "not admitted: " + IdleLine(s);
    }
    if (!AllListed(expected)) return "not every slave was admitted";
    return "";
  }

  // Waits until every line of `wanted` is in the Slaves list.
  bool AllListed(const std::vector<std::string>& wanted) {
    auto listed = [&] {
      const std::vector<std::string> lines = coordinator_->lists().Lines(ListId::kSlaves);
      return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
        return std::find(lines.begin(), lines.end(), w) != lines.end();
      });
    };
    return changes_.Until(listed, setup_.admit_ms);
  }

  const FarmSetup setup_;
  testing::Changes changes_;
  testing::RecordingLog console_{{.on_write = [this] { changes_.Notify(); }}};
  testing::RecordingObserver observer_{changes_};
  std::vector<std::unique_ptr<testing::SlaveProcess>> slaves_;
  std::unique_ptr<Coordinator> coordinator_;
};

// One run of `setup` on `scene`.
[[nodiscard]] inline FarmResult RunFarm(const FarmSetup& setup, const testing::SampleScene& scene) {
  FarmRunner farm(setup);
  return farm.Run(scene);
}

// A number for each run of the program, from 1: runs take their addresses from it, so that no
// two runs share one.
[[nodiscard]] inline int NextRunNumber() {
  static int run = 0;
  return ++run;
}

// Address i (0 to 255) of run `run`'s /24 in `site`'s row of the loopback table: the runs take
// the row's /24s in turn, from the first again after the last.
[[nodiscard]] inline uint32_t RunAddress(testing::Site site, int run, int i) {
  if (i < 0 || i > 255) {
    std::fprintf(stderr, "address %d is past a run's /24\n", i);
    std::abort();
  }
  const uint32_t runs = testing::kLoopbackTable[static_cast<size_t>(site)].count / 256;
  return testing::At(site, static_cast<uint32_t>(run - 1) % runs * 256 + static_cast<uint32_t>(i));
}

// Marks the benchmark skipped when the reference slave has not been built; true then.
[[nodiscard]] inline bool SkippedWithoutSlave(benchmark::State& state) {
  if (testing::SlaveBinaryBuilt()) return false;
  state.SkipWithError("the reference slave " DRYX_SLAVE_BIN " is not built");
  return true;
}

// Whether `picture` equals `reference` (the slave's own render of the whole picture).
[[nodiscard]] inline bool Exact(const std::shared_ptr<const Picture>& picture,
                                const std::vector<uint8_t>& reference) {
  return picture && !reference.empty() && testing::PictureDifference(*picture, reference).empty();
}

// Reports one run: its makespan as the iteration's time, and the counters every farm benchmark
// shows (makespan_s, ideal_s, vs_ideal = makespan / ideal, stops, exact). False, with the
// benchmark marked skipped, when the run failed.
[[nodiscard]] inline bool Report(benchmark::State& state, const FarmResult& run, double ideal_s,
                                 const std::vector<uint8_t>& reference) {
  if (!run.ok) {
    state.SkipWithError(run.error.c_str());
    return false;
  }
  state.SetIterationTime(run.seconds);
  state.counters["makespan_s"] = run.seconds;
  state.counters["ideal_s"] = ideal_s;
  state.counters["vs_ideal"] = run.seconds / ideal_s;
  state.counters["stops"] = run.stops;
  state.counters["exact"] = Exact(run.picture, reference) ? 1 : 0;
  return true;
}

}  // namespace dryx::bench
