// RunnerRegistry: owns every job runner thread. A JobRecord names its runner by RunnerId; the
// listener cancels the runner of a slave that reported failure or restarted, and finished
// runners are reaped (joined and dropped) after each scheduler service and at shutdown, so no
// thread is left behind. The scheduler never joins a runner: a stopped runner's end comes back
// to it as a job end (core/state_changes.h).
//
// The registry's lock is an inner lock (after Global) and is never held while joining.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "core/job_table.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace dryx {

class RunnerRegistry {
 public:
  RunnerRegistry() = default;
  RunnerRegistry(const RunnerRegistry&) = delete;
  RunnerRegistry& operator=(const RunnerRegistry&) = delete;
  ~RunnerRegistry();

  // Starts `routine` on a new thread; returns its id, or 0 when no thread could be created.
  [[nodiscard]] RunnerId Start(Thread::Routine routine);
  // Waits for the runner to end and returns its exit code; nullopt for an unknown id.
  std::optional<uint32_t> Join(RunnerId id);
  // Asks the runner to end at once (its blocking calls return; it touches no shared state).
  void Cancel(RunnerId id);
  // Joins and drops every runner that has finished.
  void ReapFinished();
  // Cancels every runner without waiting (shutdown, before the scheduler is joined).
  void CancelAll();
  // Cancels every runner and joins them all (shutdown).
  void CancelAndJoinAll();
  // Runners not yet reaped (finished or not).
  [[nodiscard]] size_t size();
  // Runners still running.
  [[nodiscard]] size_t running();

 private:
  friend struct Store;  // declares the lock order over this lock
  [[nodiscard]] Thread* Get(RunnerId id);

  Mutex mu_;
  RunnerId next_id_ GUARDED_BY(mu_) = 1;
  std::map<RunnerId, std::unique_ptr<Thread>> threads_ GUARDED_BY(mu_);
};

}  // namespace dryx
