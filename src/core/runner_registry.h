// RunnerRegistry: owns every job runner thread. A JobRecord names its runner by RunnerId; the
// listener cancels the runner of a slave that reported failure or restarted, and finished
// runners are reaped (joined and dropped) after each scheduler service and at shutdown, so no
// thread is left behind. The scheduler never joins a runner: a stopped runner's end comes back
// to it as a job end (core/state_changes.h).
//
// Start is called under the Global lock, so it makes no system thread itself: it gives the
// runner its id at once (so the job record can name it and the listener cancel it) and hands
// the thread's making to the registry's launcher thread, which holds no lock of the
// coordinator's while it makes it. A runner cancelled before it is launched still runs, and
// sees its token cancelled from the start, as one cancelled just after its thread began.
//
// The system threads come from the registry's pool of workers (platform/worker_pool.h): a runner
// starts on a worker already there, and the launcher keeps as many made ahead as KeepReady asks
// (the slaves listed), so a request's jobs make no thread of their own: making one maps a stack,
// which waits for the memory lock behind the writers bringing in a picture's pages.
//
// The registry's lock is an inner lock (after Global) and is never held while joining or while
// a thread is made.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/job_table.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "platform/worker_pool.h"

namespace dryx {

class RunnerRegistry {
 public:
  // Runs on the launcher thread, no lock held, when no system thread could be made for a
  // runner (the runner is then Finished with kExitFailed).
  using NoThread = std::function<void(RunnerId)>;
  // Runs on the thread that makes a runner's system thread, just before it does; false: do as
  // if none could be made. Tests only.
  using LaunchProbe = std::function<bool()>;

  RunnerRegistry();
  RunnerRegistry(const RunnerRegistry&) = delete;
  RunnerRegistry& operator=(const RunnerRegistry&) = delete;
  ~RunnerRegistry();

  // Gives `routine` an id and has it started on a new thread by the launcher; `no_thread` runs
  // if that fails. Without a launcher (it could not be made, or the registry was shut down) the
  // thread is made here; 0 then when none could be.
  [[nodiscard]] RunnerId Start(Thread::Routine routine, NoThread no_thread = {});
  // Waits for the runner to end and returns its exit code; nullopt for an unknown id.
  std::optional<uint32_t> Join(RunnerId id);
  // Asks the runner to end at once (its blocking calls return; it touches no shared state).
  void Cancel(RunnerId id);
  // Joins and drops every runner that has finished.
  void ReapFinished();
  // Cancels every runner without waiting (shutdown, before the scheduler is joined).
  void CancelAll();
  // Cancels every runner, ends the launcher and joins them all (shutdown). Runners started
  // afterwards are made by Start itself.
  void CancelAndJoinAll();
  // Has the launcher keep at least `n` workers made, ahead of the runners that will need them.
  // Only records the wish: safe under the Global lock.
  void KeepReady(size_t n);
  // The pool's system threads, busy or idle (each is a thread of the process while the registry
  // lives).
  [[nodiscard]] size_t pooled_threads() const { return pool_.workers(); }
  // Of them, those free for the next runner.
  [[nodiscard]] size_t idle_threads() const { return pool_.idle(); }
  // Runners not yet reaped (finished or not, launched or not).
  [[nodiscard]] size_t size();
  // Runners still running (or waiting to be launched).
  [[nodiscard]] size_t running();

  void SetLaunchProbeForTest(LaunchProbe probe);

 private:
  friend struct Store;  // declares the lock order over this lock
  struct Launch {
    RunnerId id = 0;
    std::shared_ptr<Thread> thread;
    Thread::Routine routine;
    NoThread no_thread;
  };
  [[nodiscard]] std::shared_ptr<Thread> Get(RunnerId id);
  uint32_t LauncherLoop();
  // Makes the launch's system thread; no lock held.
  void Make(Launch& launch);
  [[nodiscard]] bool Probe();

  // Declared first, so it goes last: every runner on it has been joined by then.
  WorkerPool pool_;
  Mutex mu_;
  CondVar launches_cv_;
  size_t ready_wanted_ GUARDED_BY(mu_) = 0;  // KeepReady's count
  RunnerId next_id_ GUARDED_BY(mu_) = 1;
  std::map<RunnerId, std::shared_ptr<Thread>> threads_ GUARDED_BY(mu_);
  std::deque<Launch> launches_ GUARDED_BY(mu_);
  bool launcher_up_ GUARDED_BY(mu_) = false;  // false: Start makes its thread itself
  bool launcher_stop_ GUARDED_BY(mu_) = false;
  LaunchProbe probe_ GUARDED_BY(mu_);
  std::unique_ptr<Thread> launcher_;  // set by the constructor, joined by CancelAndJoinAll
};

}  // namespace dryx
