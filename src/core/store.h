// Store: the coordinator's whole working state, shared by every thread: the tables, the staging
// record of the request hand-over, the Slave Table, the operator lists, the locks, the events and
// the id counters. One Store is made at start-up and lives until the end; tests make a fresh one
// each. Nothing of it is saved anywhere.
//
// Locks, always taken in this order: `global` (the Global lock), then the Slave Table's lock, then
// the inner locks (operator lists, runner registry, a picture's bytes, events, id counters).
// `log_lock` is taken with no other lock held and only keeps a job runner's header block
// together. No socket or file I/O happens under `global`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/admission.h"
#include "core/id_counter.h"
#include "core/job_table.h"
#include "core/journal.h"
#include "core/lost_slaves.h"
#include "core/observer.h"
#include "core/operator_lists.h"
#include "core/progress.h"
#include "core/request_table.h"
#include "core/resting_slaves.h"
#include "core/runner_registry.h"
#include "core/scene_files.h"
#include "core/slave_table.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/socket.h"

namespace dryx {

// The fixed values of the protocol's waits. The program always uses these defaults; tests may
// shorten them.
struct Timeouts {
  int reply_wait_ms = 15000;  // one wait of AwaitReply (a command goes out at most 3 times)
  int connect_ms = 15000;     // a job's TCP connect
  // A slave removed for silence is called again this often, at most recall_count times, until
  // it is back (core/lost_slaves.h).
  int recall_interval_ms = 3000;
  int recall_count = 40;
  // A busy slave's SLAVEHELLO means its process restarted, except within this long after a
  // broadcast CALLSLAVES: every slave answers a call with SLAVEHELLO, busy or not.
  int call_answer_window_ms = 5000;
  // How long a slave whose jobs failed kFailuresToRest times in a row is given no work
  // (core/resting_slaves.h); 0: slaves never rest. The program's --rest sets it.
  int rest_ms = 300000;
  // The longest a job's TCP connection waits for the slave to take or send bytes (the upload,
  // the rows). A slave that hangs with its connection open is failed after it (keepalive finds
  // only a slave that vanished); without it, a hung job would also hold for ever the scheduler
  // that stops it.
  int io_wait_ms = 120000;
  // A strip whose rows have begun and then stop coming is taken back when no whole row came for
  // the longer of this and 20 times its own slowest row (jobs/runner_context.h,
  // kStallRowTimes); bytes that trickle in without completing a row do not count.
  int stall_floor_ms = 10000;
  // A peer that vanished (a cut link) is found within idle + interval x probes = 8 s of silence.
  // The probes are answered by the slave's system, so a slave that is alive but slow on a long
  // row is never failed by them.
  KeepAlive keepalive{true, 3, 1, 5};
};

// What the scheduler tells the front end about a hand-over, before it sets RequestAccepted.
struct HandOverResult {
  bool accepted = false;
  uint32_t request_id = 0;
  std::string refusal;  // why not, in one line, when refused
};

struct Store;
// The routine a started job's thread runs: the job runner, or a test's stand-in for it.
using RunnerRoutine = std::function<uint32_t(Store&, JobRecord, CancelToken&)>;

struct Store {
  Store(NetEnv& net_env, Clock& clk, Log& out, CoordinatorObserver& obs);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Every table, flag and record back to zero (start-up), in a fixed order.
  void Clear();

  uint32_t NextFileId() { return file_ids.Next(); }
  uint32_t NextRequestId() { return request_ids.Next(); }
  uint32_t NextJobId() { return job_ids.Next(); }
  uint32_t NextSerial() { return serials.Next(); }

  // The OS edge and the front end.
  NetEnv& net;
  Clock& clock;
  Log& log;
  CoordinatorObserver& observer;
  Timeouts timeouts;
  // When the operator's last call went out, the broadcast CALLSLAVES and the ones to named
  // slaves (Clock nanoseconds; the front end's thread writes it, the listener reads it).
  // kNeverCalled before the first call.
  static constexpr int64_t kNeverCalled = INT64_MIN;
  std::atomic<int64_t> last_broadcast_call_ns{kNeverCalled};
  // What StartJob runs on the new thread; set once before the scheduler starts: the job runner
  // (the Coordinator sets it) or a test's stand-in.
  RunnerRoutine runner_routine;
  // Rebalancing on (the program's way); a benchmark turns it off to measure what it gains.
  bool rebalancing = true;
  // The adaptive scheduler (--adaptive): splits by the speeds measured from the rows instead of
  // the announced powers, rebalances onto every idle slave while a restart pays off, may use
  // column steps finer than 20, and gives no job to a slave whose share is 0. Set once before
  // the scheduler starts.
  bool adaptive = false;
  // The cap on the bytes of the live pictures (Picture::LiveBytes): the intake refuses a request
  // whose picture would take them over it. 0: no cap. Set once before the scheduler starts.
  uint64_t picture_memory = 0;
  // The listening socket's address (network order), set once at start-up before any job runs.
  // The job runners send their commands from it: a slave answers the source address of a
  // command, and only this address of the host hears answers (0: unknown, send from any).
  uint32_t listen_address = 0;
  // Admission: with `admission_restricted`, only slaves whose address lies in `allowed` are
  // admitted, and nothing from any other address reaches a job. Set once at start-up, before
  // the listener starts; read-only afterwards.
  bool admission_restricted = false;
  std::vector<AddressBlock> allowed;
  // What a state directory keeps (core/journal.h): the do-nothing journal unless --state gave
  // one. Set once before the scheduler starts; its calls only queue.
  Journal* journal = &no_journal;
  Journal no_journal;

  // The Global lock. Declared before the Slave Table's lock and the inner locks, so clang
  // rejects a function that takes them the other way round.
  Mutex global ACQUIRED_BEFORE(slaves.mu_, lists.mu_, runners.mu_, closed_mu, lost_slaves.mu_,
                               progress.mu_);
  Mutex log_lock;  // a job runner's header block; taken with no other lock held

  RequestTable requests GUARDED_BY(global);
  FinishedRequestTable finished GUARDED_BY(global);
  JobTable jobs GUARDED_BY(global);
  SceneFileTable scene_files GUARDED_BY(global);
  // Job ends the scheduler has not served yet: runners that end without a stop record their job
  // id here, in order, before they set JobStopped_Event.
  std::vector<EndedJob> ended_jobs GUARDED_BY(global);
  // Failed jobs in a row of each slave and the slaves that rest; written by the state changes.
  RestingSlaves resting GUARDED_BY(global);
  // The PING interval each slave showed in its jobs (the shortest gap, Clock nanoseconds), by
  // address: a job's heartbeat starts from it, so a slave stopped before its job's second PING
  // is found hung too. Forgotten when the slave is admitted anew (a new process may ping
  // otherwise, or not at all). Written by NoteSlavePing and AdmitSlave.
  std::map<uint32_t, int64_t> ping_intervals GUARDED_BY(global);

  // The request hand-over. The front end writes `staging` and `pending_files` only while no
  // hand-over is in progress; the scheduler reads them (and writes `hand_over_result`) only
  // between NewRequest and RequestAccepted. The events order these accesses; no lock does.
  RequestRecord staging;
  PendingFileList pending_files;
  HandOverResult hand_over_result;

  SlaveTable slaves;       // its own lock, after Global
  OperatorLists lists;     // changed only under Global; read by front ends without it
  RunnerRegistry runners;  // inner lock
  LostSlaves lost_slaves;  // inner lock: slaves removed for silence, to be called again
  // Inner lock: the operator's figures and the requests' outcomes, read by front ends without
  // the Global lock.
  ProgressBoard progress;

  IdCounter file_ids;
  IdCounter request_ids;
  IdCounter job_ids;
  IdCounter serials;

  Event new_request{ResetMode::kManual};
  Event request_accepted{ResetMode::kAutomatic};
  Event job_stopped{ResetMode::kAutomatic};  // JobStopped_Event
  Event job_failed{ResetMode::kAutomatic};
  Event new_slave{ResetMode::kAutomatic};
  // Preview windows closed by the front end, for the scheduler to release (the UI thread never
  // waits for the Global lock, so it hands the release over).
  Event preview_closed{ResetMode::kAutomatic};
  Mutex closed_mu;  // inner
  std::vector<uint32_t> closed_previews GUARDED_BY(closed_mu);
  // Requests the operator cancelled, for the scheduler to stop (handed over like the previews).
  Event request_cancelled{ResetMode::kAutomatic};
  std::vector<uint32_t> cancelled_requests GUARDED_BY(closed_mu);
};

// A job's stop flag, estimate, next row, resent mark and its slave's heartbeat, which its runner
// reads and writes without the Global lock.
[[nodiscard]] AtomicFlag& JobStopFlag(Store& store, int slot);
[[nodiscard]] Atomic32& JobEstimate(Store& store, int slot);
[[nodiscard]] Atomic32& JobNextRow(Store& store, int slot);
[[nodiscard]] AtomicFlag& JobResent(Store& store, int slot);
[[nodiscard]] CopyableAtomic<int64_t>& JobLastPing(Store& store, int slot);
[[nodiscard]] CopyableAtomic<int64_t>& JobPingGap(Store& store, int slot);

}  // namespace dryx
