// The job and slave state changes. Every change of a job's state or of its line in the Jobs
// list, and of a slave's record in the Slave Table or of its line in the Slaves list, that the
// listener, the job runners and the scheduler make is one of these functions; the scheduler
// tests' stand-in runner (tests/sched/fake_runner.h) makes its changes with the very same calls,
// so it cannot drift from the real runner. Not here: a request's state and line
// (core/request_changes.h), the Slave Table's start-up Create and shutdown QuitAll, and the plain
// stores of a job record (StoreJob), which write what these functions set or change no state (the
// scheduler's new jobs, a stopped job's first row).
//
// Every function REQUIRES the Global lock. Those that touch the Slave Table take its lock inside,
// for each store or removal (after Global, as the lock order wants); the lists take their inner
// lock for each line. None of them writes to the console: the callers' console lines stay with
// the callers, before or after the call.
//
// The lines (operator_lists.h): a job's line is JobLine built from the fields of the record given,
// "Job 7 (0,0)->(9,19) of Request 2 [WORKING]"; rewriting it deletes the line of the job's id (if
// any) and adds the new one at its sorted place, touching no other line. A slave's line is
// "<address>, power = <power> [IDLE]" when the listener admits it, then "<address> power =
// <power> [WORKING]" or "... [IDLE]" as its runners write it, and "... [RESTING]" while it rests.
//
// Resting (core/resting_slaves.h): the ends of a job that count as the slave's failure
// (EndJobFailed, EndJobWithMissingRows, FailJobOfFailedSlave) count it in Store::resting, and
// the one that makes kFailuresToRest in a row starts its rest; EndJobDone clears the count. A
// resting slave in the Slave Table has state SlaveState::kResting, so no snapshot of idle slaves
// offers it; one that comes back while its rest lasts is admitted resting.
#pragma once

#include <cstdint>

#include "core/job_table.h"
#include "core/slave_record.h"
#include "core/store.h"

namespace dryx {

// ---- The building blocks.

// `job.state` = `state` and the job's line rewritten to show it ("[WORKING]", "[FAILED]",
// "[PENDING]", "[DONE]"); `job.list_index` takes the new line's index. `job` is the record whose
// fields the line shows: a JobTable slot, or a runner's own copy that it stores afterwards.
// Called by the scheduler (an empty waiting job done, a stopped job left pending, a new pending
// job listed: no line to delete yet) and by the functions below.
void SetJobState(Store& store, JobRecord& job, JobState state) REQUIRES(store.global);

// The job in `slot` leaves: its slot freed, its line removed, its picture handle and reply event
// dropped. Called by CompleteRequest for every job of a request that is done.
void RemoveJob(Store& store, int slot) REQUIRES(store.global);

// A new slave: NewSlave set, the line "<address>, power = <power> [IDLE]" added, the record
// stored idle in the Slave Table; while the address rests, "<address> power = <power>
// [RESTING]" and the record stored resting instead. Called by the listener once it has checked
// there is room. The address's PING interval is forgotten (Store::ping_intervals).
void AdmitSlave(Store& store, uint32_t address, uint32_t power) REQUIRES(store.global);

// `slave.state` = kBusy, its line rewritten to "[WORKING]", then the record (with the line's index)
// stored in the Slave Table. Called by RegisterRunner.
void MarkSlaveBusy(Store& store, SlaveRecord& slave) REQUIRES(store.global);

// `slave.state` = kIdle, the record stored in the Slave Table, then its line rewritten to "[IDLE]":
// a front end that sees the line finds the table idle already. Called by the runner ends whose
// slave did deliver (EndJobDone, EndJobWithMissingRows).
void MarkSlaveIdle(Store& store, SlaveRecord& slave) REQUIRES(store.global);

// The slave at `address` out of the Slave Table, then its line out of the Slaves list: a front end
// that sees the line gone finds the slave count down already. Called for a slave that failed: by
// the listener (SLAVEFAILED) and by EndJobFailed.
void RemoveSlave(Store& store, uint32_t address) REQUIRES(store.global);

// The rest of `address` over (its time is up, or the slave restarted): its count cleared, and
// when it is in the Slave Table resting, its state kIdle, its line "[IDLE]" and NewSlave set, so
// the scheduler gives it work as to a new slave. Called by the scheduler and the listener.
void EndSlaveRest(Store& store, uint32_t address) REQUIRES(store.global);

// ---- The scheduler's side. A job is given to a slave before its runner exists, so these change
// the tables only; the lines are the runner's to write.

// `job.state` = kWorking with `job.slave` = `slave`, and the slave marked busy (`slave.state`
// = kBusy, stored in the Slave Table). Neither line changes yet. Called by the scheduler's StartJob
// before it stores the job and starts its runner.
void AssignJob(Store& store, JobRecord& job, SlaveRecord& slave) REQUIRES(store.global);

// The scheduler asks the job's runner to stop after its current row (it sends STOPTHREAD then):
// `job.stop_flag` set. The job's end clears it. Called by the scheduler's stop and cancel.
void AskJobToStop(Store& store, JobRecord& job) REQUIRES(store.global);

// AssignJob undone when no runner thread could be made: `slave.state` = kIdle (stored in the
// Slave Table), `job.state` = kPending with no slave. No line changes: the job waits for the next
// chance. Called by StartJob.
void UnassignJob(Store& store, JobRecord& job, SlaveRecord& slave) REQUIRES(store.global);

// A failed job that the failed-job service has no idle slave for: `job.state` = JobState::kPending,
// so the next job end or new slave serves it. Its line keeps saying "[FAILED]". Called by the
// scheduler's ReassignWaiting.
void DeferFailedJob(Store& store, JobRecord& job) REQUIRES(store.global);

// Every end of a job (EndJobDone, EndJobFailed, EndJobOfStalledSlave, EndJobWithMissingRows,
// EndJobOfRestartedSlave, FailJobOfFailedSlave) clears its stop flag: a stop asked of a job that
// has ended is answered by that end, and the flag never outlives the job's runner.
//
// ---- A job runner's side, and the stand-in runner's. `slot` is the job's JobTable slot; the
// job's state and line change there. `slave` is the runner's own copy of its slave's record.

// The command `sent` recorded in the job's slot as the one a resend repeats. Only `last_sent`
// changes: the reply or completion the listener stored meanwhile, the stop flag the scheduler
// set and the counters the runner keeps in the slot stay as they are (a store of the runner's
// whole copy would put back what it last read over them). Called by the runner each time it
// sends a command (GETFILES, RENDER, STOPTHREAD).
void RecordCommand(Store& store, int slot, const Datagram& sent) REQUIRES(store.global);

// A runner's first step: finds its job's slot, takes its runner id (`rec.runner`) from there,
// sets `rec.next_row` to `rec.y0` (no row received yet) and `rec.resent` to 0, starts its
// heartbeat with no PING heard and the slave's known interval (Store::ping_intervals), rewrites the
// job's line to "[WORKING]", stores `rec` with the slot's stop flag taken into it (a stop the
// scheduler asked for meanwhile is kept), then marks its slave busy
// (MarkSlaveBusy on `rec.slave`). Returns the slot, or -1 (nothing changed) when the job has no
// slot. Called by the runner and the stand-in when they start.
[[nodiscard]] int RegisterRunner(Store& store, JobRecord& rec) REQUIRES(store.global);

// A strip that ended as done, complete or stopped by the scheduler: the job kDone with its
// "[DONE]" line, the slave idle (MarkSlaveIdle), the end recorded in `Store::ended_jobs` (with
// `first_missing_row` and whether the scheduler had asked for the stop, the slot's stop_flag)
// and JobStopped_Event set; the job's reply event dropped; the slave's count of failed jobs
// cleared. Returns whether the scheduler had asked for the stop. Called by the runner's last
// step, by the runner when its request cannot be served (a refusal of the coordinator's own
// making or a changed scene file, no fault of the slave; no row is left then), and by the
// stand-in when it finishes or is stopped.
[[nodiscard]] bool EndJobDone(Store& store, int slot, SlaveRecord& slave, int32_t first_missing_row)
    REQUIRES(store.global);

// A runner that lost its slave: the job JobState::kFailed with its "[FAILED]" line, the slave
// removed (RemoveSlave) and remembered in Store::lost_slaves to be called again (it may only have
// had its answers lost), the job's reply event dropped, JobFailed set. In the adaptive mode the
// job resumes at its first missing row (`job.y0` = `job.next_row`); the plain mode renders the
// whole strip again. Called by the runner's FailJob and by the stand-in when it fails.
void EndJobFailed(Store& store, int slot, const SlaveRecord& slave) REQUIRES(store.global);

// A runner whose slave stopped moving: no byte of its strip for too long after its rows began,
// or its PINGs stopped for several of its intervals (a hung process, which its system still
// acknowledges). The rows received stay (`job.y0` = `first_missing_row`), the job kFailed with
// its "[FAILED]" line showing that row, and the slave is failed as in EndJobFailed: removed,
// counted, remembered in Store::lost_slaves to be called again (a slave that was only slow comes
// back that way), the reply event dropped, JobFailed set. Called by the runner.
void EndJobOfStalledSlave(Store& store, int slot, const SlaveRecord& slave,
                          int32_t first_missing_row) REQUIRES(store.global);

// The heartbeat of the slave working on `job`: a PING came at `now_ns` (Clock nanoseconds). The
// shortest gap is the slave's interval, kept for its later jobs too (Store::ping_intervals).
// Called by the listener.
void NoteSlavePing(Store& store, JobRecord& job, int64_t now_ns) REQUIRES(store.global);

// A stream that ended early without a stop: the rows received stay, so the job's y0 becomes
// `first_missing_row`, the job JobState::kFailed with its "[FAILED]" line showing that row, the
// slave (which did deliver) idle (MarkSlaveIdle), the reply event dropped, JobFailed set. A stream
// that brought no row counts as a failed job of the slave, and when it is the third in a row the
// slave rests (its line "[RESTING]") instead of being idle. Called by the runner when the row
// stream closes early.
void EndJobWithMissingRows(Store& store, int slot, SlaveRecord& slave, int32_t first_missing_row)
    REQUIRES(store.global);

// ---- The listener's side.

// The working job of a slave that announced itself again (SLAVEHELLO from a busy slave): a new
// process serves its address, and the old one's work is gone. The job ends as after an early
// end of its row stream: its runner cancelled (it touches nothing more and sends no further
// command, so nothing meant for the old process reaches the new one), the rows received stay
// (`job.y0` = `job.next_row`), the job JobState::kFailed with its "[FAILED]" line showing the new
// y0, the slave (`slave`, the Slave Table's record) idle (MarkSlaveIdle), the reply event dropped,
// JobFailed set. Called by the listener.
void EndJobOfRestartedSlave(Store& store, JobRecord& job, SlaveRecord& slave)
    REQUIRES(store.global);

// The working job of a slave that reported SLAVEFAILED (the slave already removed with
// RemoveSlave): its runner cancelled (its calls return at once and it touches nothing more),
// the job JobState::kFailed with its "[FAILED]" line (resuming at its first missing row in the
// adaptive mode, as EndJobFailed), JobFailed set. Called by the listener, and by the stand-in when
// it plays the listener (then it cancels itself).
void FailJobOfFailedSlave(Store& store, JobRecord& job) REQUIRES(store.global);

}  // namespace dryx
