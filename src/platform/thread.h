// Threads with 32-bit exit codes, and cooperative cancellation in place of forced termination.
//
// A Thread runs a routine that returns its exit code; whoever joins it reads the code (the
// scheduler reads a stopped job runner's first missing row this way). A thread is never killed:
// RequestCancel marks its CancelToken and runs the token's hooks, which shut down the sockets and
// set the events the thread may be blocked on, so its pending calls return at once. The thread
// then sees `cancelled()` and ends without touching shared state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/worker_pool.h"

namespace dryx {

// The exit code of a routine that ends through a failure path (-1 as an unsigned 32-bit value).
inline constexpr uint32_t kExitFailed = 0xFFFFFFFFu;

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  [[nodiscard]] bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Registers a hook that Cancel runs (once). When the token is already cancelled the hook runs
  // at once, here. Returns an id for RemoveHook.
  int AddHook(std::function<void()> hook) EXCLUDES(mu_);
  // Unregisters a hook. When it returns, the hook is not running and will not run, so whatever
  // it refers to may be destroyed.
  void RemoveHook(int id) EXCLUDES(mu_);
  // Marks the token and runs every registered hook. Safe from any thread, any number of times.
  void Cancel() EXCLUDES(mu_);

 private:
  std::atomic<bool> cancelled_{false};  // set under mu_, read without it
  Mutex mu_;  // innermost: hooks run under it and may only take locks that never wait for it
  int next_id_ GUARDED_BY(mu_) = 1;
  std::vector<std::pair<int, std::function<void()>>> hooks_ GUARDED_BY(mu_);
};

// RAII registration of a cancel hook.
class CancelHook {
 public:
  CancelHook(CancelToken& token, std::function<void()> hook)
      : token_(&token), id_(token.AddHook(std::move(hook))) {}
  ~CancelHook() { token_->RemoveHook(id_); }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  CancelToken* token_;
  int id_;
};

class Thread {
 public:
  using Routine = std::function<uint32_t(CancelToken&)>;

  // Starts `routine` on a new thread. Returns null when no thread can be created.
  [[nodiscard]] static std::unique_ptr<Thread> Start(Routine routine);
  // A Thread whose system thread is made later, by Launch (or never, by Abandon): its token can
  // be cancelled and Join waits from the start. Making a system thread costs tens of
  // microseconds; this lets a caller that holds a busy lock hand that cost to another thread.
  [[nodiscard]] static std::unique_ptr<Thread> Deferred();
  // Starts `routine` on a new system thread; false (and the Thread abandoned with kExitFailed)
  // when none can be created. Once per Deferred thread.
  [[nodiscard]] bool Launch(Routine routine) EXCLUDES(join_mu_);
  // As Launch, on a worker of `pool` (one already there when one is idle), which must outlive
  // the routine. Join and the destructor wait for the routine's end, as for a thread of its own.
  [[nodiscard]] bool LaunchOn(WorkerPool& pool, Routine routine) EXCLUDES(join_mu_);
  // The Deferred thread finished without running: Finished, with `code` as its exit code.
  void Abandon(uint32_t code) EXCLUDES(join_mu_);
  // Joins if still joinable (after cancelling nothing: the owner decides that first). A
  // Deferred thread never launched has nothing to join.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Waits for the routine to end and returns its exit code. May be called more than once. A
  // Deferred thread is waited for until it is launched and ends, or is abandoned.
  uint32_t Join() EXCLUDES(join_mu_);
  // True once the routine has returned.
  [[nodiscard]] bool Finished() const { return finished_.load(std::memory_order_acquire); }
  [[nodiscard]] std::optional<uint32_t> ExitCode() const;
  void RequestCancel() { token_.Cancel(); }
  [[nodiscard]] CancelToken& token() { return token_; }

 private:
  Thread() = default;

  CancelToken token_;
  std::atomic<bool> finished_{false};
  std::atomic<uint32_t> exit_code_{0};
  Mutex join_mu_;  // makes concurrent Joins wait for the one that joins
  CondVar settled_cv_;
  bool settled_ GUARDED_BY(join_mu_) = true;  // launched or abandoned (Deferred: false until then)
  // On a pool's worker: there is no system thread to join, so Join waits for finished_, which
  // the worker sets under join_mu_ and announces on settled_cv_.
  bool pooled_ GUARDED_BY(join_mu_) = false;
  std::thread thread_ GUARDED_BY(join_mu_);
};

}  // namespace dryx
