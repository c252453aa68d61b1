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

// The smallest strip of a division, in pixels (shares of 0 left out); `rows` of each.
int64_t SmallestStrip(const SplitWorkspace& ws, int R, int S, int64_t rows) {
  int64_t smallest = std::numeric_limits<int64_t>::max();
  for (int r = 0; r < R; ++r) {
    for (int k = 0; k < S; ++k) {
      if (ws.share(r, k) > 0) smallest = std::min(smallest, int64_t{ws.share(r, k)} * rows);
    }
  }
  return smallest;
}

bool Scheduler::SearchFinest(std::span<const int32_t> widths, std::span<const SlaveRecord> slaves,
                             SplitRect rect, int64_t rows) {
  if (!RunSplitSearch(split_, widths, slaves, rect)) return false;
  const int R = static_cast<int>(widths.size());
  const int S = static_cast<int>(slaves.size());
  // Several pieces (waiting jobs given out together) take a millisecond a search: they keep the
  // 20-column step, and rebalancing evens them out later.
  if (R > 1) return true;
  for (const int32_t step : kAdaptiveFinerSteps) {
    SplitWorkspace finer;
    if (!RunSplitSearch(finer, widths, slaves, rect, step)) continue;
    if (finer.best_cost >= split_.best_cost) continue;
    if (SmallestStrip(finer, R, S, rows) < kAdaptiveSmallestStrip) continue;
    split_ = finer;
  }
  return true;
}

bool Scheduler::Split(std::span<const int32_t> widths, std::span<const SlaveRecord> slaves,
                      SplitRect rect, bool* timed) {
  if (timed != nullptr) *timed = false;
  if (!store_.adaptive) return RunSplitSearch(split_, widths, slaves, rect);
  const int64_t rows = int64_t{rect.y1} - rect.y0 + 1;
  if (speeds_.PixelsPerPowerUnit() <= 0) return SearchFinest(widths, slaves, rect, rows);
  std::vector<SlaveRecord> by_speed(slaves.begin(), slaves.end());
  for (SlaveRecord& s : by_speed) s.power = SpeedPower(SpeedOf(s));
  const SplitRect scaled = InThousandthsOfRows(rect);
  if (timed != nullptr) *timed = scaled.y1 != rect.y1 || scaled.y0 != rect.y0;
  return SearchFinest(widths, by_speed, scaled, rows);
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
// cost itself and a margin as large). False when nothing was stopped.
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
  const std::array<int32_t, 1> width{job.x1 - job.x0 + 1};
  const SplitRect rest{job.x0, JobNextRow(store_, slot).load(), job.x1, job.y1};
  std::vector<SlaveRecord> slaves;
  double after = left;
  for (const auto& [speed, s] : fastest) {
    slaves.push_back(s);
    std::vector<SlaveRecord> with_own = slaves;
    with_own.push_back(job.slave);  // the job's own slave comes last
    bool timed = false;
    if (!Split(width, with_own, rest, &timed) || !timed) return false;
    after = split_.best_cost / kAdaptiveRowScale;
    if (after <= even) break;
  }
  if (left - after <= 2 * restart) return false;
  slaves.push_back(job.slave);
  AskStop(slot, slaves);
  return true;
}

void Scheduler::RebalanceIdle() {
  ObserveProgress();
  if (!store_.rebalancing) return;
  for (int round = 0; round < kAdaptiveStopsPerLook && !stopping(); ++round) {
    if (CountJobs(store_.jobs, JobState::kPending) + CountJobs(store_.jobs, JobState::kFailed) > 0)
      return;
    std::vector<SlaveRecord> idle = UnreservedIdle(SplitJobSlots());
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
