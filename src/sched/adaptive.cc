// The adaptive mode's part of the scheduler: the look at the rows, the split by measured speed
// with the finest step that helps, and rebalancing onto idle slaves while it pays off.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/request_changes.h"
#include "core/state_changes.h"
#include "sched/scheduler.h"

namespace dryx {

namespace {

// The rows of `rect` counted in thousandths, so that the quotient share x rows / (pixels per
// second) is milliseconds; left as it is when that would not fit.
SplitRect InThousandthsOfRows(SplitRect rect) {
  const int64_t h = int64_t{rect.y1} - rect.y0 + 1;
  if (h <= 0 || h > std::numeric_limits<int32_t>::max() / kAdaptiveRowScale) return rect;
  return {rect.x0, 0, rect.x1, static_cast<int32_t>(h * kAdaptiveRowScale - 1)};
}

// A speed as a split power: whole pixels per second, within what the search divides by.
uint32_t SpeedPower(double pixels_per_second) {
  const double p = std::round(pixels_per_second);
  if (p < 1) return 1;
  if (p > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<uint32_t>(p);
}

}  // namespace

double Scheduler::SpeedOf(const SlaveRecord& slave) {
  const double measured = speeds_.PixelsPerSecond(slave.address);
  if (measured > 0) return measured;
  return speeds_.PixelsPerPowerUnit() * slave.power;
}

namespace {

// Whether every strip of a division (shares of 0 left out, `rows` rows each) is worth a job:
// with `min_seconds` > 0 the slaves' powers are pixels per second and each strip must take its
// slave at least that long; else each must have kAdaptiveSmallestStrip pixels.
bool StripsWorthAJob(const SplitWorkspace& ws, int R, std::span<const SlaveRecord> slaves,
                     int64_t rows, double min_seconds) {
  for (int r = 0; r < R; ++r) {
    for (int k = 0; k < static_cast<int>(slaves.size()); ++k) {
      const int64_t pixels = int64_t{ws.share(r, k)} * rows;
      if (pixels <= 0) continue;
      if (min_seconds > 0 ? static_cast<double>(pixels) < min_seconds * slaves[k].power
                          : pixels < kAdaptiveSmallestStrip) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool Scheduler::SearchFinest(std::span<const int32_t> widths, std::span<const SlaveRecord> slaves,
                             SplitRect rect, int64_t rows, bool timed) {
  if (!RunSplitSearch(split_, widths, slaves, rect)) return false;
  const int R = static_cast<int>(widths.size());
  const double min_seconds = timed ? speeds_.RestartSeconds() : 0;
  // Several pieces (waiting jobs given out together) take a millisecond a search: they keep the
  // 20-column step, and rebalancing evens them out later.
  if (R > 1) return true;
  for (const int32_t step : kAdaptiveFinerSteps) {
    SplitWorkspace finer;
    if (!RunSplitSearch(finer, widths, slaves, rect, step)) continue;
    if (finer.best_cost >= split_.best_cost) continue;
    if (!StripsWorthAJob(finer, R, slaves, rows, min_seconds)) continue;
    split_ = finer;
  }
  return true;
}

bool Scheduler::Split(std::span<const int32_t> widths, std::span<const SlaveRecord> slaves,
                      SplitRect rect, bool* timed) {
  if (timed != nullptr) *timed = false;
  if (!store_.adaptive) return RunSplitSearch(split_, widths, slaves, rect);
  const int64_t rows = int64_t{rect.y1} - rect.y0 + 1;
  if (speeds_.PixelsPerPowerUnit() <= 0) return SearchFinest(widths, slaves, rect, rows, false);
  std::vector<SlaveRecord> by_speed(slaves.begin(), slaves.end());
  for (SlaveRecord& s : by_speed) s.power = SpeedPower(SpeedOf(s));
  const SplitRect scaled = InThousandthsOfRows(rect);
  const bool in_ms = scaled.y1 != rect.y1 || scaled.y0 != rect.y0;
  if (timed != nullptr) *timed = in_ms;
  return SearchFinest(widths, by_speed, scaled, rows, in_ms);
}

void Scheduler::KeepFastest(SlaveRecord* idle, int count, int n) {
  if (n >= count || n <= 0) return;
  std::vector<std::pair<double, int>> by_speed;
  for (int i = 0; i < count; ++i) by_speed.emplace_back(SpeedOf(idle[i]), i);
  // Without any measurement SpeedOf is 0 for all: the announced powers decide.
  if (speeds_.PixelsPerPowerUnit() <= 0) {
    for (auto& [speed, i] : by_speed) speed = idle[i].power;
  }
  std::stable_sort(by_speed.begin(), by_speed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<bool> kept(static_cast<size_t>(count), false);
  for (int i = 0; i < n; ++i)
    kept[static_cast<size_t>(by_speed[static_cast<size_t>(i)].second)] = true;
  std::vector<SlaveRecord> order;
  for (const bool first : {true, false}) {
    for (int i = 0; i < count; ++i) {
      if (kept[static_cast<size_t>(i)] == first) order.push_back(idle[i]);
    }
  }
  std::copy(order.begin(), order.end(), idle);
}

void Scheduler::ObserveProgress() {
  const int64_t now = store_.clock.NowNanos();
  std::vector<RunnerId> live;
  for (int i = 0; i < JobTable::kCapacity; ++i) {
    if (!store_.jobs.live(i)) continue;
    const JobRecord& j = store_.jobs.records[i];
    if (j.state != JobState::kWorking || j.runner == 0) continue;
    live.push_back(j.runner);
    speeds_.Observe(j.runner, JobNextRow(store_, i).load(), now);
  }
  speeds_.KeepOnly(live);
}

int Scheduler::LongestRemaining(double* seconds) {
  int longest = -1;
  *seconds = 0;
  for (int i = 0; i < JobTable::kCapacity; ++i) {
    if (!store_.jobs.live(i)) continue;
    const JobRecord& j = store_.jobs.records[i];
    // A request that failed or was cancelled is never split again.
    if (j.state != JobState::kWorking || StopPending(i) || Ending(i) ||
        RequestGivenUp(store_, j.request_id) || AwaitingCopies(i)) {
      continue;
    }
    const double speed = SpeedOf(j.slave);
    if (speed <= 0) continue;
    const int64_t rows = int64_t{j.y1} - JobNextRow(store_, i).load() + 1;
    const int64_t columns = int64_t{j.x1} - j.x0 + 1;
    if (rows <= 0 || columns <= 0) continue;
    const double left = static_cast<double>(rows * columns) / speed;
    if (left > *seconds) {
      *seconds = left;
      longest = i;
    }
  }
  return longest;
}

double Scheduler::SplitFinish(std::span<const SlaveRecord> idle, const SlaveRecord& own,
                              SplitRect rest) {
  std::vector<SlaveRecord> with_own(idle.begin(), idle.end());
  with_own.push_back(own);  // the job's own slave comes last
  const std::array<int32_t, 1> width{rest.x1 - rest.x0 + 1};
  bool timed = false;
  if (!Split(width, with_own, rest, &timed) || !timed) return -1.0;
  return static_cast<double>(split_.best_cost) / kAdaptiveRowScale;
}

// When the farm would finish if every working and idle slave shared what is left evenly by
// speed: the remaining pixels of the working jobs over the speeds of their slaves and `idle`.
double Scheduler::EvenFinishSeconds(std::span<const SlaveRecord> idle) {
  double pixels = 0;
  double speed = 0;
  for (const SlaveRecord& s : idle) speed += SpeedOf(s);
  for (int i = 0; i < JobTable::kCapacity; ++i) {
    if (!store_.jobs.live(i)) continue;
    const JobRecord& j = store_.jobs.records[i];
    if (j.state != JobState::kWorking) continue;
    speed += SpeedOf(j.slave);
    const int64_t rows = std::max<int64_t>(0, int64_t{j.y1} - JobNextRow(store_, i).load() + 1);
    pixels += static_cast<double>(rows * std::max<int64_t>(0, int64_t{j.x1} - j.x0 + 1));
  }
  return speed > 0 ? pixels / speed : 0;
}

// The longest job's rest split over idle slaves, the fastest first, as many as bring it down to
// the even finish (so that the other idle slaves are left for the next longest job), and its
// own slave; done when the split finishes it sooner by more than twice a restart's cost (the
// cost itself and a margin as large). How many is found by bisection over the count (more
// slaves never finish it later), so a farm of 64 idle slaves costs a few searches, not 64.
// False when nothing was stopped.
bool Scheduler::RebalanceLongestOnto(std::span<SlaveRecord> idle) {
  double left = 0;
  const int slot = LongestRemaining(&left);
  const double restart = speeds_.RestartSeconds();
  if (slot < 0 || left <= 2 * restart) return false;
  const double even = EvenFinishSeconds(idle);
  std::vector<std::pair<double, SlaveRecord>> fastest;
  for (const SlaveRecord& s : idle) fastest.emplace_back(SpeedOf(s), s);
  std::stable_sort(fastest.begin(), fastest.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  const JobRecord& job = store_.jobs.records[slot];
  const SplitRect rest{job.x0, JobNextRow(store_, slot).load(), job.x1, job.y1};
  std::vector<SlaveRecord> by_speed;
  for (const auto& f : fastest) by_speed.push_back(f.second);
  auto finish_with = [&](size_t count) REQUIRES(store_.global) {
    return SplitFinish(std::span<const SlaveRecord>(by_speed).first(count), job.slave, rest);
  };
  size_t count = fastest.size();
  double after = finish_with(count);
  if (after < 0) return false;
  if (after <= even) {  // the fewest that reach the even finish
    size_t lo = 1;
    while (lo < count) {
      const size_t mid = lo + (count - lo) / 2;
      const double t = finish_with(mid);
      if (t < 0) return false;
      if (t <= even) {
        count = mid;
        after = t;
      } else {
        lo = mid + 1;
      }
    }
  }
  if (left - after <= 2 * restart) return false;
  std::vector<SlaveRecord> slaves;
  for (size_t i = 0; i < count; ++i) slaves.push_back(fastest[i].second);
  slaves.push_back(job.slave);
  AskStop(slot, slaves);
  return true;
}

int Scheduler::RebalanceJobSlots() {
  PrunePendingStops();
  int promised = 0;
  for (const PendingStop& p : pending_stops_) {
    promised += std::max(0, static_cast<int>(p.offered.size()) - 1);
  }
  return std::max(0, FreeJobSlots() - kAdaptiveLentSpareJobs - promised);
}

void Scheduler::RebalanceIdle() {
  ObserveProgress();
  if (!store_.rebalancing) return;
  for (int round = 0; round < kAdaptiveStopsPerLook && !stopping(); ++round) {
    if (CountJobs(store_.jobs, JobState::kPending) + CountJobs(store_.jobs, JobState::kFailed) > 0)
      return;
    std::vector<SlaveRecord> idle = UnreservedIdle(RebalanceJobSlots());
    if (idle.empty()) return;
    if (!RebalanceLongestOnto(idle)) return;
  }
}

void Scheduler::ServeAdaptiveLook() {
  if (!store_.adaptive) return;
  MutexLock lock(store_.global);
  if (CountJobs(store_.jobs, JobState::kWorking) == 0) return;
  RebalanceIdle();
}

}  // namespace dryx
