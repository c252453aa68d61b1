// The job runner: the thread that drives one slave through one job. It lists the job as working,
// asks the slave with GETFILES whether it needs the request's scene files, connects by TCP,
// uploads the files when the slave answers SENDFILES, sends RENDER, receives the strip's rows
// into the picture (updating its remaining-time estimate after each), obeys a stop request with
// STOPTHREAD, waits for the completion reply, marks the job done and the slave idle, and ends
// with the first row it did not receive as exit code.
//
// A runner owns its copy of the job's record (the runner record) and writes it into its JobTable
// slot at fixed moments, under the Global lock. Between rows it reads its slot's stop_flag and
// writes its estimate without the lock. It never holds the Global lock during socket or file
// I/O. When its CancelToken fires (the listener heard SLAVEFAILED from its slave) every blocking
// call returns at once and the runner ends with exit code 0, touching no table or list again.
#pragma once

#include <cstdint>

#include "core/job_table.h"
#include "core/store.h"
#include "platform/thread.h"

namespace dryx {

// The runner's thread routine. `record` is the runner record the scheduler built (its `thread`
// field is 0; the runner reads its id from its slot). Returns the exit code: the first row not
// received (y1 + 1 for a complete strip), kExitFailed after FailJob, 0 when cancelled.
uint32_t JobRunner(Store& store, JobRecord record, CancelToken& cancel);

}  // namespace dryx
