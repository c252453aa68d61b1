// The scheduler's services of job ends and new slaves: serving waiting jobs first, else
// stopping the longest job and dividing its remaining rows between the free slaves and its own.
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/request_changes.h"
#include "core/state_changes.h"
#include "sched/scheduler.h"
#include "wire/operator_texts.h"

namespace dryx {

namespace {

int CountWaiting(const JobTable& jobs) {
  return CountJobs(jobs, JobState::kPending) + CountJobs(jobs, JobState::kFailed);
}

}  // namespace

// In the adaptive mode a done job whose request goes on gives its slot back at once.
void Scheduler::CompleteEnded(std::span<const EndedJob> ended) {
  for (const EndedJob& e : ended) {
    CompleteRequest(store_, e.request_id);
    if (!store_.adaptive) continue;
    const int slot = FindJobSlot(store_.jobs, e.job_id);
    if (slot >= 0 && store_.jobs.records[slot].state == JobState::kDone) RemoveJob(store_, slot);
  }
}

// The longest working job whose stop is not asked already, when its estimate is above 20 and,
// with several working jobs, not below their average; else -1. A job of a request given up is never
// split, and neither is one that was moved whole before a row of it came and has had no row since,
// nor one still waiting on copies of its commands for its first row.
int Scheduler::PickJobToStop() {
  if (!store_.rebalancing) return -1;
  int slot = -1;
  for (int i = 0; i < JobTable::kCapacity; ++i) {
    if (!store_.jobs.live(i) || store_.jobs.records[i].state != JobState::kWorking) continue;
    if (StopPending(i) || Ending(i)) continue;  // its slaves are spoken for, or it ends anyway
    if (slot < 0 ||
        store_.jobs.records[i].estimate.load() > store_.jobs.records[slot].estimate.load()) {
      slot = i;
    }
  }
  if (slot < 0 || RequestGivenUp(store_, store_.jobs.records[slot].request_id)) return -1;
  if (MovedWithoutRows(slot) || AwaitingCopies(slot)) return -1;
  const int32_t e = store_.jobs.records[slot].estimate.load();
  const int32_t a = AverageEstimate(store_.jobs);
  const int working = CountJobs(store_.jobs, JobState::kWorking);
  if (e > 20 && (e >= a || working == 1)) return slot;
  return -1;
}

// Asks the job's runner to stop (it obeys within moments, in the middle of a row if need be) and
// goes on: the runner's end comes back as a stopped EndedJob (ServeStoppedEnd), and only then is
// the rest divided. The slaves offered
// are kept for it meanwhile (no other stop is offered them).
void Scheduler::AskStop(int slot, std::span<const SlaveRecord> slaves) {
  JobRecord& job = store_.jobs.records[slot];
  AskJobToStop(store_, job);
  pending_stops_.push_back(
      {job.job_id, store_.clock.NowNanos(), job.y0, {slaves.begin(), slaves.end()}});
}

bool Scheduler::StopPending(int slot) {
  const JobRecord& job = store_.jobs.records[slot];
  return job.state == JobState::kWorking && job.stop_flag.load();
}

void Scheduler::PrunePendingStops() {
  std::vector<PendingStop> kept;
  for (PendingStop& p : pending_stops_) {
    const int slot = FindJobSlot(store_.jobs, p.job_id);
    if (slot >= 0 && StopPending(slot)) kept.push_back(std::move(p));
  }
  pending_stops_.swap(kept);
}

std::optional<Scheduler::PendingStop> Scheduler::TakePendingStop(uint32_t job_id) {
  const auto it = std::find_if(pending_stops_.begin(), pending_stops_.end(),
                               [&](const PendingStop& p) { return p.job_id == job_id; });
  if (it == pending_stops_.end()) return std::nullopt;
  PendingStop taken = std::move(*it);
  pending_stops_.erase(it);
  return taken;
}

std::vector<SlaveRecord> Scheduler::UnreservedIdle(int limit) {
  PrunePendingStops();
  const SlaveSnapshot idle = store_.slaves.SnapshotIdle();
  std::vector<SlaveRecord> out;
  for (int i = 0; i < SnapshotCount(idle.get()) && static_cast<int>(out.size()) < limit; ++i) {
    const uint32_t address = idle.get()[i].address;
    const bool reserved =
        std::any_of(pending_stops_.begin(), pending_stops_.end(), [&](const auto& p) {
          return std::any_of(p.offered.begin(), p.offered.end(),
                             [&](const SlaveRecord& s) { return s.address == address; });
        });
    if (!reserved) out.push_back(idle.get()[i]);
  }
  return out;
}

// The end of a job the scheduler stopped: its rest, from the first row the runner did not
// receive, divided over the slaves offered that are still idle. A stop of a cancelled or failed
// request, or of a job that had every row already, restarts nothing: the request is checked for
// completion. A job that failed after the stop was asked never comes here: the failed-job
// service takes it, with its rows as they were.
void Scheduler::ServeStoppedEnd(const EndedJob& e) {
  const std::optional<PendingStop> stop = TakePendingStop(e.job_id);
  if (stop && store_.adaptive) speeds_.RecordStop(store_.clock.NowNanos() - stop->asked_ns);
  const int slot = FindJobSlot(store_.jobs, e.job_id);
  if (stopping() || slot < 0 || store_.jobs.records[slot].state != JobState::kDone) return;
  JobRecord& job = store_.jobs.records[slot];
  if (RequestGivenUp(store_, job.request_id) || e.first_missing_row > job.y1) {
    CompleteRequest(store_, job.request_id);
    return;
  }
  job.y0 = e.first_missing_row;
  if (!stop) {  // no split was asked for: the rest waits for the next free slave
    SetJobState(store_, job, JobState::kPending);
    return;
  }
  std::vector<SlaveRecord> offered = stop->offered;
  if (RebalanceOnto(offered, slot) == 1 && e.first_missing_row == stop->from_y) {
    RememberMoved(e.job_id);
  }
}

// After the stop: the slaves that are still known and idle share the job's remaining rows.
// When none is (they failed or took other work meanwhile), the job waits as a pending one.
int Scheduler::RebalanceOnto(std::span<SlaveRecord> offered, int slot) {
  std::vector<SlaveRecord> slaves;
  for (const SlaveRecord& s : offered) {
    const SlaveRecord now = store_.slaves.Find(s.address);
    if (now.address != 0 && now.state == SlaveState::kIdle) slaves.push_back(now);
  }
  JobRecord& job = store_.jobs.records[slot];
  if (slaves.empty()) {
    SetJobState(store_, job, JobState::kPending);
    return 0;
  }
  const std::array<int32_t, 1> width{job.x1 - job.x0 + 1};
  if (!Split(width, slaves, {job.x0, job.y0, job.x1, job.y1})) return 0;
  // The lowest slave with a share keeps the job's id and slot; an empty remainder starts nothing.
  return PlaceShares(job, 0, slaves, /*empty_strips=*/false);
}

void Scheduler::RememberMoved(uint32_t job_id) {
  std::vector<uint32_t> kept;
  for (const uint32_t id : moved_without_rows_) {
    const int slot = FindJobSlot(store_.jobs, id);
    if (id != job_id && slot >= 0 && MovedWithoutRows(slot)) kept.push_back(id);
  }
  kept.push_back(job_id);
  moved_without_rows_.swap(kept);
}

bool Scheduler::AwaitingCopies(int slot) {
  return JobResent(store_, slot).load() &&
         JobNextRow(store_, slot).load() == store_.jobs.records[slot].y0;
}

bool Scheduler::Ending(int slot) {
  const JobRecord& job = store_.jobs.records[slot];
  const uint32_t heard = job.last_received.type();
  return JobNextRow(store_, slot).load() > job.y1 || heard == kCompletion ||
         heard == kRequestFailed;
}

bool Scheduler::MovedWithoutRows(int slot) {
  const JobRecord& job = store_.jobs.records[slot];
  if (std::find(moved_without_rows_.begin(), moved_without_rows_.end(), job.job_id) ==
      moved_without_rows_.end()) {
    return false;
  }
  return JobNextRow(store_, slot).load() == job.y0;
}

void Scheduler::ServeJobStopped() {
  MutexLock lock(store_.global);
  store_.log.Trace(text::kJobStoppedEvent);
  store_.job_stopped.Reset();
  std::vector<EndedJob> all;
  all.swap(store_.ended_jobs);  // every job end since the last service, in order
  std::vector<EndedJob> ended;  // the ends the scheduler did not ask for
  bool served_stops = false;
  for (const EndedJob& e : all) {
    if (e.stopped) {
      ServeStoppedEnd(e);
      served_stops = true;
    } else {
      ended.push_back(e);
    }
  }
  PrunePendingStops();
  FinishEmptyJobs();
  if (CountWaiting(store_.jobs) > 0) {
    CompleteEnded(ended);
    ReassignWaiting(/*after_failure=*/false, /*mark_request=*/true);
    store_.log.Trace(text::kSchedulerReleasing);
    return;
  }
  if (store_.adaptive) {
    CompleteEnded(ended);
    RebalanceIdle();
    store_.log.Trace(text::kSchedulerReleasing);
    return;
  }
  if (CountJobs(store_.jobs, JobState::kWorking) == 0 || ended.empty()) {
    CompleteEnded(ended);
    if (served_stops) store_.log.Trace(text::kSchedulerReleasing);
    return;
  }
  for (const EndedJob& d : ended) {
    CompleteRequest(store_, d.request_id);
    if (FreeJobSlots() == 0 || stopping()) continue;
    const std::vector<SlaveRecord> free = UnreservedIdle(kSlaveSlots);
    const auto freed = std::find_if(free.begin(), free.end(), [&](const SlaveRecord& s) {
      return s.address == d.slave.address;
    });
    if (freed == free.end()) continue;
    const int slot = PickJobToStop();
    if (slot < 0) continue;
    const std::array<SlaveRecord, 2> pair{*freed, store_.jobs.records[slot].slave};
    AskStop(slot, pair);
  }
  store_.log.Trace(text::kSchedulerReleasing);
}

void Scheduler::ServeFreedSlaves() {
  FinishEmptyJobs();
  if (CountWaiting(store_.jobs) > 0) {
    ReassignWaiting(/*after_failure=*/false, /*mark_request=*/true);
  } else if (store_.adaptive) {
    RebalanceIdle();
  }
}

void Scheduler::ServeNewSlave() {
  MutexLock lock(store_.global);
  FinishEmptyJobs();
  if (CountWaiting(store_.jobs) > 0) {
    ReassignWaiting(/*after_failure=*/false, /*mark_request=*/true);
    store_.log.Trace(text::kSchedulerReleasing);
    return;
  }
  if (CountJobs(store_.jobs, JobState::kWorking) == 0) return;
  if (store_.adaptive) {
    RebalanceIdle();
    store_.log.Trace(text::kSchedulerReleasing);
    return;
  }
  std::vector<SlaveRecord> slaves = UnreservedIdle(FreeJobSlots());
  const int slot = slaves.empty() ? -1 : PickJobToStop();
  if (slot >= 0) {
    slaves.push_back(store_.jobs.records[slot].slave);  // the job's own slave comes last
    AskStop(slot, slaves);
  }
  store_.log.Trace(text::kSchedulerReleasing);
}

}  // namespace dryx
