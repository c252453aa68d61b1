// The scheduler's services of job ends and new slaves: serving waiting jobs first, else
// stopping the longest job and dividing its remaining rows between the free slaves and its own.
#include <algorithm>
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

// The longest working job, when its estimate is above 20 and, with several working jobs, not
// below their average; else -1. A job of a request given up is never split, and neither is one
// that was moved whole before a row of it came and has had no row since, nor one still waiting
// on copies of its commands for its first row.
int Scheduler::PickJobToStop() {
  if (!store_.rebalancing) return -1;
  const int slot = FindLongestJob(store_.jobs);
  if (slot < 0 || RequestGivenUp(store_, store_.jobs.records[slot].request_id)) return -1;
  if (MovedWithoutRows(slot) || AwaitingCopies(slot)) return -1;
  const int32_t e = store_.jobs.records[slot].estimate.load();
  const int32_t a = AverageEstimate(store_.jobs);
  const int working = CountJobs(store_.jobs, JobState::kWorking);
  if (e > 20 && (e >= a || working == 1)) return slot;
  return -1;
}

// Asks the job's runner to stop after its current row and waits, without the Global lock, for
// its exit code: the first row it did not receive, where the job resumes. False when the job
// did not end as stopped (its runner failed, or the listener cancelled it after SLAVEFAILED or
// a restart): then it is a failed job, left for the failed-job service, its rows as they were.
// False too when the runner had every row already: the job stays done, with nothing to
// restart, and its request is checked for completion (the runner, stopped, recorded no end).
bool Scheduler::StopJob(int slot) {
  JobRecord& job = store_.jobs.records[slot];
  const uint32_t job_id = job.job_id;
  const RunnerId runner = job.runner;
  AskJobToStop(store_, job);
  const int64_t asked = store_.clock.NowNanos();
  store_.global.Unlock();
  const std::optional<uint32_t> exit_code = store_.runners.Join(runner);
  store_.global.Lock();
  if (store_.adaptive) speeds_.RecordStop(store_.clock.NowNanos() - asked);
  if (stopping() || !exit_code || *exit_code == kExitFailed) return false;
  if (FindJobSlot(store_.jobs, job_id) != slot || job.state != JobState::kDone) return false;
  if (static_cast<int64_t>(*exit_code) > job.y1) {
    CompleteRequest(store_, job.request_id);
    return false;
  }
  job.y0 = static_cast<int32_t>(*exit_code);
  return true;
}

// After the stop: the slaves that are still known and idle share the job's remaining rows.
// When none is (they failed while the scheduler waited), the job waits as a pending one.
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

void Scheduler::StopAndSplit(int slot, std::span<SlaveRecord> slaves) {
  const uint32_t job_id = store_.jobs.records[slot].job_id;
  const int32_t from = store_.jobs.records[slot].y0;
  if (!StopJob(slot)) return;
  const bool no_row = store_.jobs.records[slot].y0 == from;
  if (RebalanceOnto(slaves, slot) == 1 && no_row) RememberMoved(job_id);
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
  std::vector<EndedJob> ended;
  ended.swap(store_.ended_jobs);  // every job end since the last service, in order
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
    return;
  }
  for (const EndedJob& d : ended) {
    CompleteRequest(store_, d.request_id);
    const SlaveRecord freed = store_.slaves.Find(d.slave.address);
    if (freed.address == 0 || freed.state != SlaveState::kIdle || FreeJobSlots() == 0 || stopping())
      continue;
    const int slot = PickJobToStop();
    if (slot < 0) continue;
    std::array<SlaveRecord, 2> pair{freed, store_.jobs.records[slot].slave};
    StopAndSplit(slot, pair);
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
  const SlaveSnapshot idle = store_.slaves.SnapshotIdle();
  const int n = std::min(SnapshotCount(idle.get()), FreeJobSlots());
  const int slot = n > 0 ? PickJobToStop() : -1;
  if (slot >= 0) {
    std::vector<SlaveRecord> slaves(idle.get(), idle.get() + n);
    slaves.push_back(store_.jobs.records[slot].slave);  // the job's own slave comes last
    StopAndSplit(slot, slaves);
  }
  store_.log.Trace(text::kSchedulerReleasing);
}

}  // namespace dryx
