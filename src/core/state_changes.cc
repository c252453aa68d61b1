/*
 * Moves jobs and slaves from state to state and keeps what depends on it in step: table records,
 * operator list lines, progress figures, journal and events. AssignJob pairs a job with a slave,
 * RegisterRunner shows both as working once the runner reports in, and one of the job-ending
 * functions closes the strip and sets job_stopped or job_failed. What is left of a failed strip is
 * carried in its y0. The functions share the Store, and the helpers need its Global lock, so
 * callers must hold it.
 */
#include "core/state_changes.h"

#include <algorithm>
#include <string_view>

#include "core/operator_lists.h"

namespace dryx {

namespace {

std::string_view StateWord(JobState state) {
  switch (state) {
    case JobState::kWorking:
      return "WORKING";
    case JobState::kFailed:
      return "FAILED";
    case JobState::kPending:
      return "PENDING";
    case JobState::kNone:
    case JobState::kDone:
      break;
  }
  return "DONE";
}

// One more failed job of the slave at `address`; true when it starts the slave's rest.
bool CountJobFailure(Store& store, uint32_t address) REQUIRES(store.global) {
  // Widened to 64 bits before the multiplication: a rest of 60,000 ms is 60,000,000,000 ns, which
  // 32 bits cannot hold.
  return store.resting.CountFailure(address, store.clock.NowNanos(),
                                    int64_t{store.timeouts.rest_ms} * 1'000'000);
}

// `slave.state` = kResting, stored, its line "[RESTING]".
void MarkSlaveResting(Store& store, SlaveRecord& slave) REQUIRES(store.global) {
  slave.state = SlaveState::kResting;
  (void)store.slaves.Upsert(slave);
  slave.list_index = ReplaceListLine(store.lists, ListId::kSlaves, slave.address,
                                     SlaveLine(slave.address, slave.power, "RESTING"));
}

// In the adaptive mode a failed job resumes at its first missing row: the rows its slave
// delivered are in the picture and stay. The plain mode renders the whole strip again.
void KeepRowsReceived(Store& store, JobRecord& job) REQUIRES(store.global) {
  // The larger value is taken so that y0 never moves back. A strip from row 100 whose next row is
  // 140 resumes at 140.
  if (store.adaptive) job.y0 = std::max(job.y0, job.next_row.load());
}

// The rows the job's slave delivered, y0 up to `first_missing_row`, told to the journal.
void JournalRows(Store& store, const JobRecord& job, uint32_t address, int32_t first_missing_row)
    REQUIRES(store.global) {
  // Must run before the caller moves y0, as the row count is measured from it. Rows 100 up to a
  // first missing row of 140 are journaled as 40 rows; x1 is inclusive, so columns 0 to 319 are
  // 320 wide.
  if (first_missing_row <= job.y0 || job.x1 < job.x0) return;
  const int64_t nanos = job.working_since_ns > 0
                            ? std::max<int64_t>(store.clock.NowNanos() - job.working_since_ns, 0)
                            : 0;
  store.journal->RowsDelivered(
      job.request_id, address, static_cast<uint32_t>(job.x0),
      static_cast<uint32_t>(job.x1 - job.x0 + 1), static_cast<uint32_t>(job.y0),
      static_cast<uint32_t>(first_missing_row - job.y0), static_cast<double>(nanos) / 1e9);
}

}  // namespace

// Changes only the record it is given; a caller working on a copy must store it. The coordinates
// and, for kWorking, the slave must be set beforehand, since the list line and the progress entry
// are made from them.
void SetJobState(Store& store, JobRecord& job, JobState state) {
  job.state = state;
  // The operator's figures follow the job's line: a strip renders from [WORKING] to its end.
  if (state == JobState::kWorking) {
    job.working_since_ns = store.clock.NowNanos();
    store.progress.StartStrip(job.job_id, job.request_id, job.x0, job.x1, job.y0,
                              DottedAddress(job.slave.address), job.working_since_ns);
  } else {
    store.progress.EndStrip(job.job_id);
  }
  job.list_index = ReplaceListLine(
      store.lists, ListId::kJobs, job.job_id,
      JobLine(job.job_id, job.x0, job.y0, job.x1, job.y1, job.request_id, StateWord(state)));
}

void RemoveJob(Store& store, int slot) {
  JobRecord& job = store.jobs.records[slot];
  store.jobs.Release(slot);
  job.list_index = RemoveListLine(store.lists, ListId::kJobs, job.job_id);
  // The record's storage outlives the release of its slot, so its hold on the picture and the
  // event is dropped here.
  job.picture.reset();
  job.reply_event.reset();
}

void AdmitSlave(Store& store, uint32_t address, uint32_t power) {
  SlaveRecord rec{address, power, SlaveState::kIdle, 0};
  store.new_slave.Set();
  // An interval measured before this admission is forgotten, so the slave's next job starts with a
  // gap of 0 and measures it afresh.
  store.ping_intervals.erase(address);
  // Rests are kept by address, apart from the Slave Table, so a slave that was removed and answers
  // again before its rest is over comes back resting and gets no work.
  if (store.resting.Resting(address)) {
    rec.state = SlaveState::kResting;
    rec.list_index = store.lists.Add(ListId::kSlaves, SlaveLine(address, power, "RESTING"));
  } else {
    rec.list_index = store.lists.Add(ListId::kSlaves, NewSlaveLine(address, power));
  }
  (void)store.slaves.Upsert(rec);
  store.progress.SlaveIn(DottedAddress(address));
  store.journal->SlaveSeen(address, power);
}

void EndSlaveRest(Store& store, uint32_t address) {
  store.resting.EndRest(address);
  SlaveRecord slave = store.slaves.Find(address);
  // The slave may have left the table, in which case ending the rest is enough: AdmitSlave will
  // enter it as idle. A slave in another state is left alone, so a busy one is not freed in the
  // middle of a job.
  if (slave.address == 0 || slave.state != SlaveState::kResting) return;
  MarkSlaveIdle(store, slave);
  store.new_slave.Set();
}

void MarkSlaveBusy(Store& store, SlaveRecord& slave) {
  slave.state = SlaveState::kBusy;
  slave.list_index = ReplaceListLine(store.lists, ListId::kSlaves, slave.address,
                                     SlaveLine(slave.address, slave.power, "WORKING"));
  (void)store.slaves.Upsert(slave);
}

void MarkSlaveIdle(Store& store, SlaveRecord& slave) {
  slave.state = SlaveState::kIdle;
  (void)store.slaves.Upsert(slave);
  slave.list_index = ReplaceListLine(store.lists, ListId::kSlaves, slave.address,
                                     SlaveLine(slave.address, slave.power, "IDLE"));
}

void RemoveSlave(Store& store, uint32_t address) {
  store.slaves.Remove(address);
  (void)RemoveListLine(store.lists, ListId::kSlaves, address);
  store.progress.SlaveOut(DottedAddress(address));
}

// The slave is marked busy before it is copied into the job, so both copies agree, and storing it
// takes it out of the idle snapshots at once. The list lines change later, in RegisterRunner.
void AssignJob(Store& store, JobRecord& job, SlaveRecord& slave) {
  job.state = JobState::kWorking;
  slave.state = SlaveState::kBusy;
  job.slave = slave;
  (void)store.slaves.Upsert(slave);
}

void AskJobToStop(Store& /*store*/, JobRecord& job) { job.stop_flag = true; }

// Takes back AssignJob before a runner has registered. No list line was changed then, so none is
// restored, and no failure is counted.
void UnassignJob(Store& store, JobRecord& job, SlaveRecord& slave) {
  slave.state = SlaveState::kIdle;
  (void)store.slaves.Upsert(slave);
  job.state = JobState::kPending;
  job.slave = SlaveRecord{};
}

void DeferFailedJob(Store& /*store*/, JobRecord& job) { job.state = JobState::kPending; }

void RecordCommand(Store& store, int slot, const Datagram& sent) {
  store.jobs.records[slot].last_sent = sent;
}

// `rec` is the caller's copy of the job, completed here and stored back. Returns -1, with nothing
// changed, when the job is no longer in the table.
int RegisterRunner(Store& store, JobRecord& rec) {
  const int slot = FindJobSlot(store.jobs, rec.job_id);
  if (slot < 0) return -1;
  rec.runner = store.jobs.records[slot].runner;
  rec.next_row = rec.y0;
  rec.resent = false;
  // Zero means no PING yet in this job, so the pause since the slave's previous job is not
  // measured as a gap.
  rec.last_ping_ns = 0;
  const auto interval = store.ping_intervals.find(rec.slave.address);
  rec.ping_gap_ns = interval == store.ping_intervals.end() ? 0 : interval->second;
  SetJobState(store, rec, JobState::kWorking);
  // Taken from the table's record so that storing `rec` does not lose a stop asked for before the
  // runner registered.
  rec.stop_flag = JobStopFlag(store, slot).load();
  (void)StoreJob(store.jobs, rec);
  MarkSlaveBusy(store, rec.slave);
  return slot;
}

bool EndJobDone(Store& store, int slot, SlaveRecord& slave, int32_t first_missing_row) {
  JobRecord& job = store.jobs.records[slot];
  JournalRows(store, job, slave.address, first_missing_row);
  SetJobState(store, job, JobState::kDone);
  MarkSlaveIdle(store, slave);
  store.resting.CountSuccess(slave.address);
  // Read before it is cleared: both the ended-job entry and the return value tell whether the job
  // had been asked to stop. The entry is queued before job_stopped is set, so whoever wakes finds
  // it.
  const bool stopped = job.stop_flag.load();
  job.stop_flag = false;
  store.ended_jobs.push_back({job.job_id, job.request_id, slave, stopped, first_missing_row});
  store.job_stopped.Set();
  job.reply_event.reset();
  return stopped;
}

void EndJobFailed(Store& store, int slot, const SlaveRecord& slave) {
  JobRecord& job = store.jobs.records[slot];
  store.journal->SlaveFailed(slave.address);
  KeepRowsReceived(store, job);
  SetJobState(store, job, JobState::kFailed);
  // The failure can be counted after the removal because the count is kept by address. Whether it
  // starts a rest does not matter here, as there is no record left to mark; AdmitSlave checks for
  // a rest when the slave returns.
  RemoveSlave(store, slave.address);
  (void)CountJobFailure(store, slave.address);
  store.lost_slaves.Remember(slave.address, store.clock.NowNanos(),
                             int64_t{store.timeouts.recall_interval_ms} * 1'000'000);
  job.reply_event.reset();
  job.stop_flag = false;
  store.job_failed.Set();
}

void EndJobOfStalledSlave(Store& store, int slot, const SlaveRecord& slave,
                          int32_t first_missing_row) {
  JobRecord& job = store.jobs.records[slot];
  // Moves y0 in the plain mode too, where KeepRowsReceived would leave it, so the delivered rows
  // are not rendered again.
  job.y0 = std::max(job.y0, first_missing_row);
  EndJobFailed(store, slot, slave);
}

void NoteSlavePing(Store& store, JobRecord& job, int64_t now_ns) {
  const int64_t last = job.last_ping_ns.load();
  // The shortest gap is the slave's own interval: a PING lost on the way only lengthens one.
  const int64_t gap = job.ping_gap_ns.load();
  // The first PING only sets the time. PINGs at 10, 12, 16 and 18 s give gaps of 2, 4 and 2 s, and
  // the kept gap stays 2 s although one was lost.
  if (last != 0 && now_ns > last && (gap == 0 || now_ns - last < gap)) {
    job.ping_gap_ns = now_ns - last;
  }
  if (job.ping_gap_ns.load() > 0) store.ping_intervals[job.slave.address] = job.ping_gap_ns.load();
  job.last_ping_ns = now_ns;
}

void EndJobWithMissingRows(Store& store, int slot, SlaveRecord& slave, int32_t first_missing_row) {
  JobRecord& job = store.jobs.records[slot];
  // A stream that brought rows before it broke made progress: only one that brought none is
  // counted as a failed job (the slave resumes the rest, row by row, as long as it delivers).
  const bool no_row = first_missing_row <= job.y0;
  JournalRows(store, job, slave.address, first_missing_row);
  if (no_row) store.journal->SlaveFailed(slave.address);
  // Moved only after `no_row` and the journal have used the old value, and before SetJobState, so
  // the FAILED line shows the rows still to do. With y0 = 100, a first missing row of 140 leaves
  // the slave idle; one of 100 counts as a failure, and the third in a row starts a rest.
  job.y0 = first_missing_row;
  SetJobState(store, job, JobState::kFailed);
  if (no_row && CountJobFailure(store, slave.address)) {
    MarkSlaveResting(store, slave);
  } else {
    MarkSlaveIdle(store, slave);
  }
  job.reply_event.reset();
  job.stop_flag = false;
  store.job_failed.Set();
}

// A restart is not counted as a failure, and the slave is free again at once. The job resumes at
// its next row in both modes.
void EndJobOfRestartedSlave(Store& store, JobRecord& job, SlaveRecord& slave) {
  store.runners.Cancel(job.runner);
  job.y0 = job.next_row.load();
  SetJobState(store, job, JobState::kFailed);
  MarkSlaveIdle(store, slave);
  job.reply_event.reset();
  job.stop_flag = false;
  store.job_failed.Set();
}

// Unlike a restart, this counts against the slave, and the delivered rows are kept only in the
// adaptive mode. The slave's table record and list line are not touched here.
void FailJobOfFailedSlave(Store& store, JobRecord& job) {
  store.runners.Cancel(job.runner);
  KeepRowsReceived(store, job);
  SetJobState(store, job, JobState::kFailed);
  (void)CountJobFailure(store, job.slave.address);
  job.stop_flag = false;
  store.job_failed.Set();
}

}  // namespace dryx
