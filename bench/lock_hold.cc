// bench_lock_hold: how long the scheduler holds the Global lock, and how long its services take,
// at 64 slaves, in both modes. Printed as markdown table rows "| figure | ours | limit | ratio |"
// for scripts/bench and docs/performance.md.
//
// Each round is a Store of its own with 64 idle slaves (admitted as the listener admits them)
// and stand-in runners that register as the real runner does, "render" for a few milliseconds
// (obeying a stop between rows, as the real one does) and end as done. The bench runs the
// scheduler's loop itself (the same events in the same order, and the adaptive look when the
// loop would wake for it), so it can time every service; meanwhile a probe thread takes and
// drops the Global lock over and over, and the longest it waited is the longest hold that
// anyone else (the listener, a runner, a front end) would have waited for. A round hands one
// 1920x1080 request over and runs until its last job has ended; each figure is the median and
// the worst of the rounds' own longest.
//
// A service's time bounds its hold of the Global lock from above: it also counts the service's
// wait to take the lock, which is longest when 64 runners report their ends at once. So the
// service's CPU time is printed too: the work it does under the lock, without those waits.
//
// No network: the stand-ins touch no socket. --rounds N (default 15).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/operator_lists.h"
#include "core/state_changes.h"
#include "core/store.h"
#include "platform/clock.h"
#include "sched/scheduler.h"
#include "testing/cpu_time.h"
#include "testing/fake_net.h"
#include "wire/protocol.h"

namespace dryx::bench {
namespace {

using SteadyTime = std::chrono::steady_clock;

constexpr int kSlaves = 64;
constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr int kRoundLimitMs = 60'000;
// A stand-in's row takes this long; its strip is rows of it, so a job lasts about 30 ms.
constexpr auto kRowTime = std::chrono::microseconds(1000);
constexpr int kRowsPerJob = 30;

using testing::NoNet;

class QuietLog final : public Log {
 public:
  void Put(Level, std::string_view) override {}
};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyTime::now().time_since_epoch())
      .count();
}

// The stand-in runner: registered, a few rows' time (watching its stop flag), done.
uint32_t StandIn(Store& store, JobRecord rec, CancelToken& cancel) {
  int slot = -1;
  {
    MutexLock lock(store.global);
    slot = RegisterRunner(store, rec);
  }
  if (slot < 0) return 0;
  int32_t row = rec.y0;
  const int32_t last = std::min(rec.y1, rec.y0 + kRowsPerJob - 1);
  for (; row <= last; ++row) {
    if (cancel.cancelled()) return 0;
    if (JobStopFlag(store, slot).load()) break;
    std::this_thread::sleep_for(kRowTime);  // the row's "rendering"; not a synchronisation
    JobNextRow(store, slot) = row + 1;
  }
  // A strip longer than the stand-in's rows is ended as if stopped there: the request's rest is
  // the scheduler's to place again (in the plain mode it waits as a pending job).
  const int32_t first_missing = row > last && last == rec.y1 ? rec.y1 + 1 : row;
  MutexLock lock(store.global);
  (void)EndJobDone(store, slot, rec.slave, first_missing);
  return static_cast<uint32_t>(first_missing);
}

struct RoundFigures {
  bool ok = false;
  int64_t longest_hold_ns = 0;
  int64_t longest_service_ns = 0;
  int64_t longest_service_cpu_ns = 0;  // the scheduler thread's CPU time in one service
  int64_t intake_ns = 0;
};

int64_t ThreadCpuNs() { return static_cast<int64_t>(testing::ThisThreadCpuSeconds() * 1e9); }

// Takes and drops the Global lock until told to end, keeping the longest wait.
class Probe {
 public:
  explicit Probe(Store& store) : store_(store), thread_([this] { Loop(); }) {}
  ~Probe() {
    end_.store(true);
    thread_.join();
  }
  [[nodiscard]] int64_t longest_ns() const { return longest_.load(); }

 private:
  void Loop() {
    while (!end_.load(std::memory_order_relaxed)) {
      const int64_t t0 = NowNs();
      store_.global.Lock();
      const int64_t waited = NowNs() - t0;
      store_.global.Unlock();
      if (waited > longest_.load(std::memory_order_relaxed)) longest_.store(waited);
      std::this_thread::yield();
    }
  }

  Store& store_;
  std::atomic<bool> end_{false};
  std::atomic<int64_t> longest_{0};
  std::thread thread_;
};

bool AllEnded(Store& store) {
  MutexLock lock(store.global);
  return store.requests.CountLive() == 0 && CountJobs(store.jobs, JobState::kWorking) == 0;
}

RoundFigures Round(bool adaptive) {
  NoNet net;
  QuietLog log;
  NullObserver observer;
  Store store(net, SteadyClock(), log, observer);
  store.slaves.Create();
  store.adaptive = adaptive;
  store.runner_routine = StandIn;
  Scheduler sched(store);
  for (int n = 1; n <= kSlaves; ++n) {
    MutexLock lock(store.global);
    SlaveRecord rec{HostToNetworkAddress(0x7F000100u + static_cast<uint32_t>(n)), 100,
                    SlaveState::kIdle, 0};
    rec.list_index = store.lists.Add(ListId::kSlaves, NewSlaveLine(rec.address, rec.power));
    (void)store.slaves.Upsert(rec);
  }
  store.staging = RequestRecord{};
  store.staging.width = kWidth;
  store.staging.height = kHeight;

  RoundFigures out;
  Probe probe(store);
  Event* events[] = {&store.new_request, &store.job_stopped,    &store.job_failed,
                     &store.new_slave,   &store.preview_closed, &store.request_cancelled};
  store.new_request.Set();
  const int64_t handed = NowNs();
  const int64_t limit = handed + int64_t{kRoundLimitMs} * 1'000'000;
  bool accepted = false;
  while (NowNs() < limit) {
    const int wait = sched.WaitMsForTest();
    const int r = WaitAny(events, wait == kInfinite ? 50 : std::min(wait, 50));
    const int64_t cpu0 = ThreadCpuNs();
    const int64_t t0 = NowNs();
    switch (r) {
      case 0:
        sched.ServeNewRequest();
        break;
      case 1:
        sched.ServeJobStopped();
        break;
      case 2:
        sched.ServeJobFailed();
        break;
      case 3:
        sched.ServeNewSlave();
        break;
      case 4:
        sched.ServeClosedPreviews();
        break;
      case 5:
        sched.ServeCancelled();
        break;
      default:
        if (adaptive && wait != kInfinite) sched.ServeAdaptiveLook();
        break;
    }
    const int64_t took = NowNs() - t0;
    out.longest_service_ns = std::max(out.longest_service_ns, took);
    out.longest_service_cpu_ns = std::max(out.longest_service_cpu_ns, ThreadCpuNs() - cpu0);
    if (r == 0) {
      out.intake_ns = took;
      accepted = store.request_accepted.Wait(0) && store.hand_over_result.accepted;
      if (!accepted) break;
    }
    store.runners.ReapFinished();
    if (accepted && AllEnded(store)) {
      out.ok = true;
      break;
    }
  }
  out.longest_hold_ns = probe.longest_ns();
  store.runners.CancelAndJoinAll();
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void Rows(const char* mode, int rounds) {
  std::vector<double> holds;
  std::vector<double> services;
  std::vector<double> service_cpus;
  std::vector<double> intakes;
  int failed = 0;
  for (int i = 0; i < rounds; ++i) {
    const RoundFigures f = Round(std::strcmp(mode, "adaptive") == 0);
    if (!f.ok) {
      ++failed;
      continue;
    }
    holds.push_back(f.longest_hold_ns / 1e6);
    services.push_back(f.longest_service_ns / 1e6);
    service_cpus.push_back(f.longest_service_cpu_ns / 1e6);
    intakes.push_back(f.intake_ns / 1e6);
  }
  if (holds.empty()) {
    std::printf("| Global lock at 64 slaves, %s | failed: no round ended | | |\n", mode);
    return;
  }
  auto row = [&](const char* what, const std::vector<double>& v, double aim_ms) {
    const double median = Median(v);
    const double worst = *std::max_element(v.begin(), v.end());
    std::printf("| %s, 64 slaves, %s, median / worst of %zu | %.3f / %.3f ms | %.0f ms | %.2f |\n",
                what, mode, v.size(), median, worst, aim_ms, worst / aim_ms);
  };
  // A service's time bounds its hold of the Global lock (it counts its wait to take the lock as
  // well); its CPU time is the work under the lock alone.
  row("longest scheduler service (its wait for the Global lock and its hold)", services, 1);
  row("longest scheduler service's CPU time (its work under the lock, without waits)", service_cpus,
      1);
  row("intake service, 1920x1080 split over them", intakes, 1);
  // What another thread waited at most: anyone's holds, one after another when they queue.
  row("longest wait for the Global lock (a probe thread)", holds, 5);
  if (failed > 0) std::printf("| rounds that did not end, %s | %d | 0 | |\n", mode, failed);
  std::fflush(stdout);
}

}  // namespace
}  // namespace dryx::bench

int main(int argc, char** argv) {
  int rounds = 15;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  dryx::bench::Rows("plain", rounds);
  dryx::bench::Rows("adaptive", rounds);
  return 0;
}
