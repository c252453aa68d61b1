// The scheduler's service of failed and pending jobs: giving them to idle slaves, split by
// columns when several slaves are idle.
#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "core/request_changes.h"
#include "core/state_changes.h"
#include "sched/scheduler.h"
#include "wire/operator_texts.h"

namespace dryx {

namespace {

bool Waiting(const JobRecord& j) {
  return j.state == JobState::kPending || j.state == JobState::kFailed;
}

bool NothingLeft(const JobRecord& j) { return j.x1 < j.x0 || j.y0 > j.y1; }

constexpr int64_t kNanosPerMs = 1'000'000;

// Milliseconds from `now` until `due` (Clock nanoseconds), rounded up; kInfinite for none.
int WaitMsUntil(std::optional<int64_t> due, int64_t now) {
  if (!due) return kInfinite;
  const int64_t left = *due - now;
  if (left <= 0) return 0;
  const int64_t ms = (left + kNanosPerMs - 1) / kNanosPerMs;
  return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
}

}  // namespace

int Scheduler::RecallWaitMs() const {
  if (!caller_) return kInfinite;
  return WaitMsUntil(store_.lost_slaves.NextDue(), store_.clock.NowNanos());
}

// A slave that is back in the Slave Table (its SLAVEHELLO came, called or not) is forgotten
// instead of called: a call would reach it while it may be working.
void Scheduler::RecallLostSlaves() {
  if (!caller_) return;
  const Timeouts& t = store_.timeouts;
  std::array<uint32_t, LostSlaves::kCapacity> due{};
  const int n = store_.lost_slaves.TakeDue(
      store_.clock.NowNanos(), int64_t{t.recall_interval_ms} * kNanosPerMs, t.recall_count, due);
  for (int i = 0; i < n; ++i) {
    if (store_.slaves.Find(due[i]).address != 0) {
      store_.lost_slaves.Forget(due[i]);
      continue;
    }
    store_.log.Printf(text::kCallingAgain, DottedAddress(due[i]).c_str());
    caller_(due[i]);
  }
}

int Scheduler::RestWaitMs() {
  std::optional<int64_t> end;
  {
    MutexLock lock(store_.global);
    end = store_.resting.NextEnd();
  }
  return WaitMsUntil(end, store_.clock.NowNanos());
}

void Scheduler::ServeRests() {
  MutexLock lock(store_.global);
  std::array<uint32_t, RestingSlaves::kCapacity> slaves{};
  const int started = store_.resting.TakeStarted(slaves);
  const int rest_s = (store_.timeouts.rest_ms + 999) / 1000;
  for (int i = 0; i < started; ++i) {
    store_.log.Printf(text::kSlaveRests, DottedAddress(slaves[i]).c_str(), kFailuresToRest, rest_s);
  }
  const int ended = store_.resting.TakeEnded(store_.clock.NowNanos(), slaves);
  for (int i = 0; i < ended; ++i) {
    store_.log.Printf(text::kSlaveRested, DottedAddress(slaves[i]).c_str());
    EndSlaveRest(store_, slaves[i]);
  }
}

// A waiting job with no columns or no rows left has nothing to render: it is done. Otherwise
// the split, which offers its empty piece to nobody, would leave it waiting for ever and its
// request would never finish. So is a waiting job of a request given up: a slave would only
// fail it again.
void Scheduler::FinishEmptyJobs() {
  for (int i = 0; i < JobTable::kCapacity; ++i) {
    if (!store_.jobs.live(i)) continue;
    JobRecord& j = store_.jobs.records[i];
    if (!Waiting(j) || !(NothingLeft(j) || RequestGivenUp(store_, j.request_id))) continue;
    SetJobState(store_, j, JobState::kDone);
    CompleteRequest(store_, j.request_id);
  }
}

// Picks waiting jobs in slot order and reassigns them over the idle slaves. After a JobFailed
// event only failed jobs are taken, and those beyond the idle slaves become pending; after a
// job end or a new slave, pending and failed jobs alike are taken and their requests marked
// working. Several jobs at once split over at most 8 slaves, and no split makes more new jobs
// than there are free JobTable slots.
void Scheduler::ReassignWaiting(bool after_failure, bool mark_request) {
  const SlaveSnapshot snapshot = store_.slaves.SnapshotIdle();
  const int n = SnapshotCount(snapshot.get());
  const int cap = std::min(n, kSplitMaxPieces);
  std::vector<JobRecord> picked;
  for (int i = 0; i < JobTable::kCapacity; ++i) {
    if (!store_.jobs.live(i)) continue;
    JobRecord& j = store_.jobs.records[i];
    const bool candidate = after_failure ? j.state == JobState::kFailed : Waiting(j);
    if (!candidate) continue;
    if (static_cast<int>(picked.size()) < cap) {
      picked.push_back(j);
    } else if (after_failure) {
      DeferFailedJob(store_, j);  // its line keeps saying [FAILED]
    }
  }
  if (picked.empty()) return;
  const int R = static_cast<int>(picked.size());
  int S = R >= 2 ? std::min(n, kSplitMaxSlavesMulti) : n;
  S = std::min(S, R + SplitJobSlots());
  std::vector<int32_t> widths;
  for (const JobRecord& j : picked) widths.push_back(j.x1 - j.x0 + 1);
  const JobRecord& first = picked.front();
  std::span<SlaveRecord> slaves(snapshot.get(), static_cast<size_t>(S));
  if (!Split(widths, slaves, {first.x0, first.y0, first.x1, first.y1})) return;
  for (int r = 0; r < R; ++r) {
    if (mark_request) MarkRequestWorking(store_, picked[r].request_id);
    (void)PlaceShares(picked[r], r, slaves, /*empty_strips=*/false);
  }
}

void Scheduler::ServeJobFailed() {
  MutexLock lock(store_.global);
  FinishEmptyJobs();
  ReassignWaiting(/*after_failure=*/true, /*mark_request=*/false);
}

}  // namespace dryx
