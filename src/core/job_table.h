// Jobs: one strip of whole columns over whole rows of one request's picture, rendered by one
// slave. The JobTable holds every job of every live request in any state; a slot stays with its
// job through stops, restarts and reassignments and is freed only when its request completes.
//
// The Global lock guards the table and every field, with one exception: a job runner reads its
// slot's `stop_flag` before each row, writes its slot's `estimate` and `next_row` after each row
// and sets `resent` when it sends a copy before the first row, and reads the heartbeat fields,
// all without the lock, so these are atomic (platform/atomic32.h). The stop flag is cleared only by
// the job's end, under the lock (state_changes.h). A runner that stores its own copy of the record
// first copies the slot's `stop_flag` into it, so that a stop the scheduler asked for meanwhile is
// not lost.
#pragma once

#include <cstdint>
#include <memory>

#include "core/picture.h"
#include "core/slave_record.h"
#include "core/table.h"
#include "platform/atomic32.h"
#include "platform/event.h"
#include "wire/protocol.h"

namespace dryx {

inline constexpr int kJobSlots = 64;

// A job's state, changed only by the job state changes (core/state_changes.h).
enum class JobState : int32_t {
  kNone = 0,  // a record not yet given a state
  kWorking = 1,
  kFailed = 2,
  kPending = 3,
  kDone = 4,
};

// Identifies a job runner's thread in the coordinator's runner registry; 0: no runner.
using RunnerId = uint64_t;

struct JobRecord {
  uint32_t job_id = 0;      // from the JobId counter; a job restarted in its own slot keeps it
  uint32_t request_id = 0;  // the request whose picture it renders
  RunnerId runner = 0;      // the runner that drives it; 0 while none was started
  int32_t x0 = 0;           // first column, 0-based, inclusive
  int32_t y0 = 0;           // first row; a restarted stopped job resumes at its first missing row
  int32_t x1 = 0;           // last column, inclusive (x0 - 1 for a strip without columns)
  int32_t y1 = 0;           // last row, inclusive: the request's height - 1
  JobState state = JobState::kNone;
  std::shared_ptr<Picture> picture;  // the request's pixel buffer
  // Set when the scheduler asks the runner to stop after its current row; cleared by the job's
  // end (state_changes.h), under the Global lock.
  AtomicFlag stop_flag;
  Atomic32 estimate;  // remaining work: the starting estimate, then whole seconds left
  // The first row its runner has not yet copied into the picture: y0 when the runner starts,
  // one more after each row. Where the job resumes when the listener ends it from outside.
  Atomic32 next_row;
  // Set once its runner has sent a command again before the strip's first row came (a GETFILES
  // or RENDER copy: the slave or its link is losing datagrams); clear when a runner starts. A stop
  // asked then would wait on those copies, 15 s each, and the scheduler with it.
  AtomicFlag resent;
  // The slave's heartbeat while it works on the job, set by the listener as its PINGs come:
  // when the last came and the shortest gap between two of them, the slave's interval (Clock
  // nanoseconds; 0: none yet). A slave that pinged and then stays silent for several of its
  // intervals is hung (jobs/runner_context.h, kLostPingsBorne).
  CopyableAtomic<int64_t> last_ping_ns;
  CopyableAtomic<int64_t> ping_gap_ns;
  SlaveRecord slave;  // copy of the record of the slave that drives it
  // Clock nanoseconds when the job last became WORKING: its rows over the time since are the
  // slave's measured speed as the journal keeps it (core/journal.h).
  int64_t working_since_ns = 0;
  Datagram last_sent;       // the last command sent: what a resend repeats
  Datagram last_received;   // the last datagram the listener routed to the job
  int32_t list_index = -1;  // informational; -1 before the job has a line
  // Set by the listener when it stores a datagram in last_received; made anew for each runner.
  std::shared_ptr<Event> reply_event;
};

using JobTable = FixedTable<JobRecord, kJobSlots>;

// A job whose runner ended as done, as the runner recorded it for the scheduler: which job, of
// which request, the slave the runner has just marked idle, and whether it was stopped.
struct EndedJob {
  uint32_t job_id = 0;
  uint32_t request_id = 0;
  SlaveRecord slave;
  // The scheduler had asked for the stop: the job's rows from `first_missing_row` on are still
  // to be rendered (nothing, when it is past the strip's last row).
  bool stopped = false;
  int32_t first_missing_row = 0;
};

// Every function below REQUIRES the Global lock (the table is the store's).

// Overwrites the lowest live slot with the record's job id, else takes the lowest free slot.
// Returns the slot, or -1 (nothing stored) when all 64 slots hold other jobs.
int StoreJob(JobTable& table, const JobRecord& record);
// The lowest live slot of `job_id`, or -1.
[[nodiscard]] int FindJobSlot(const JobTable& table, uint32_t job_id);
// The lowest live slot whose job is JobState::kWorking on the slave at `address`, or -1.
[[nodiscard]] int FindWorkingJobBySlave(const JobTable& table, uint32_t address);
// Among working jobs, the one with the largest estimate (the lowest slot among equals); -1 when
// no job is working.
[[nodiscard]] int FindLongestJob(const JobTable& table);
// The integer mean (truncating toward zero) of the working jobs' estimates; 0 with none.
[[nodiscard]] int32_t AverageEstimate(const JobTable& table);
// The number of live jobs in `state`.
[[nodiscard]] int CountJobs(const JobTable& table, JobState state);

// A runner's starting estimate: (y1 - y0) x (x1 - x0) / power, 32-bit signed, truncating.
// 64-bit intermediate so a large strip cannot overflow; a power of 0 gives 0.
[[nodiscard]] int32_t InitialEstimate(const JobRecord& job, uint32_t power);

}  // namespace dryx
