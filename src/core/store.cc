/*
 * Wires the store to its caller's environment, empties its tables under one hold of the Global
 * lock, and gives lock-free access to single atomic fields of a job slot.
 */
#include "core/store.h"

namespace dryx {

Store::Store(NetEnv& net_env, Clock& clk, Log& out, CoordinatorObserver& obs)
    : net(net_env), clock(clk), log(out), observer(obs), slaves(net_env, out) {
  // `observer` is a reference, so this is the address of the caller's object, which must outlive
  // the store.
  lists.SetObserver(&observer);
}

void Store::Clear() {
  // Held to the end, so no other holder of Global sees some tables emptied and others not; the id
  // counters run on.
  MutexLock lock(global);
  jobs.Clear();
  scene_files.Clear();
  pending_files.Clear();
  requests.Clear();
  finished.Clear();
  ended_jobs.clear();
  staging = RequestRecord{};
  lists.Clear();
  lost_slaves.Clear();
  progress.Clear();
  resting.Clear();
}

// The runner touches only these atomic fields of its slot without the lock (job_table.h); the
// slot's address is fixed for the store's life.
AtomicFlag& JobStopFlag(Store& store, int slot) NO_THREAD_SAFETY_ANALYSIS {
  // Neither range nor used flag is checked: a caller must not pass the -1 that RegisterRunner can
  // return.
  return store.jobs.records[slot].stop_flag;
}

Atomic32& JobEstimate(Store& store, int slot) NO_THREAD_SAFETY_ANALYSIS {
  return store.jobs.records[slot].estimate;
}

Atomic32& JobNextRow(Store& store, int slot) NO_THREAD_SAFETY_ANALYSIS {
  return store.jobs.records[slot].next_row;
}

AtomicFlag& JobResent(Store& store, int slot) NO_THREAD_SAFETY_ANALYSIS {
  return store.jobs.records[slot].resent;
}

CopyableAtomic<int64_t>& JobLastPing(Store& store, int slot) NO_THREAD_SAFETY_ANALYSIS {
  return store.jobs.records[slot].last_ping_ns;
}

CopyableAtomic<int64_t>& JobPingGap(Store& store, int slot) NO_THREAD_SAFETY_ANALYSIS {
  return store.jobs.records[slot].ping_gap_ns;
}

}  // namespace dryx
