// WorkerPool: system threads kept for reuse. Making a thread maps its stack, and a map waits for
// the process's memory lock behind every thread that is bringing in pages at that moment (the
// writers of a large picture); so a job that starts on a fresh thread while others receive rows
// may wait milliseconds before its first line. A routine handed to the pool starts on a worker
// that is already there, in the time of a wake-up; only when every worker is busy is a new one
// made, by the caller of Run.
//
// A worker that has run a routine waits for the next one; idle, it sleeps on a condition variable
// and costs nothing. Workers are kept until the pool goes, so their number is about the most
// routines that ever ran at once (or what Reserve asked for). A routine must leave its thread as it
// found it (name, signal mask): the next routine inherits it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace dryx {

class WorkerPool {
 public:
  using Work = std::function<void()>;

  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Ends the workers once each has finished the routine it is running (the owner ends those
  // first: the pool only waits for them).
  ~WorkerPool();

  // Runs `work` on an idle worker, or on a new one when none is idle; false (and `work` not
  // run) when no thread can be made.
  [[nodiscard]] bool Run(Work work) EXCLUDES(mu_);
  // Makes workers until the pool has at least `n` of them (it makes threads: call it with no
  // lock held that others wait for). False when a thread could not be made.
  bool Reserve(size_t n) EXCLUDES(mu_);
  // Workers made, and of them those waiting for a routine (or made ahead and about to). A
  // worker whose routine has just ended is busy until it waits again: a Run in that moment makes
  // another, so the pool can hold a few more than ever ran at once.
  [[nodiscard]] size_t workers() const EXCLUDES(mu_);
  [[nodiscard]] size_t idle() const EXCLUDES(mu_);

 private:
  // A new worker that starts with `first` (none: it goes idle at once).
  [[nodiscard]] bool Spawn(Work first) EXCLUDES(mu_);
  void Loop(Work first) EXCLUDES(mu_);

  mutable Mutex mu_;
  CondVar cv_;
  std::deque<Work> queue_ GUARDED_BY(mu_);  // handed over, not yet taken by an idle worker
  // Workers waiting, or made ahead and not yet waiting; never fewer than queue_ holds.
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace dryx
