// Events: the wake-up signals between the coordinator's threads.
//
// An Event is either manual-reset (stays set until Reset) or automatic-reset (the wait that it
// ends clears it). Setting an event that is already set changes nothing, so several settings
// before a wait merge into one wake-up. Events start not set. All members are safe to call from
// any thread, with or without other locks held: an Event's own lock is always the innermost.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/mutex.h"

namespace dryx {

enum class ResetMode { kManual, kAutomatic };

// The result of a wait that timed out (the platform value that the scheduler's loop knows).
inline constexpr int kWaitTimeout = 258;
// A time limit meaning "wait as long as it takes".
inline constexpr int kInfinite = -1;

class Event {
 public:
  explicit Event(ResetMode mode);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set() EXCLUDES(mu_);
  void Reset() EXCLUDES(mu_);
  // True when set now (does not consume an automatic event).
  [[nodiscard]] bool IsSet() const EXCLUDES(mu_);
  // Waits until the event is set or `timeout_ms` passes (kInfinite: no limit). Returns true when
  // the event was set; an automatic event is then cleared.
  [[nodiscard]] bool Wait(int timeout_ms) EXCLUDES(mu_);

 private:
  friend int WaitAny(std::span<Event* const> events, int timeout_ms);
  struct Waiter;
  bool TryConsumeLocked() REQUIRES(mu_);
  void AddWaiter(Waiter* w) EXCLUDES(mu_);
  void RemoveWaiter(Waiter* w) EXCLUDES(mu_);

  const ResetMode mode_;
  mutable Mutex mu_;  // innermost but for the waiters' own locks, taken under it by Set
  CondVar cv_;        // Wait callers sleeping on this event
  bool set_ GUARDED_BY(mu_) = false;
  std::vector<Waiter*> waiters_ GUARDED_BY(mu_);  // WaitAny callers sleeping on this event
};

// Waits until at least one of `events` is set, or `timeout_ms` passes. Returns the index of the
// lowest-numbered set event (only that one is cleared, if it is automatic), or kWaitTimeout.
// The scheduler passes its events in the order NewRequest, JobStopped_Event, JobFailed, NewSlave.
[[nodiscard]] int WaitAny(std::span<Event* const> events, int timeout_ms);

}  // namespace dryx
