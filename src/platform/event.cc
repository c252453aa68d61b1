#include "platform/event.h"

#include <algorithm>
#include <chrono>

namespace dryx {

// A WaitAny caller: woken by any of the events it is registered with. Its lock is taken under an
// event's lock (by Set), never the other way round.
struct Event::Waiter {
  Mutex mu;
  CondVar cv;
  bool poked GUARDED_BY(mu) = false;
};

namespace {

using Clock = CondVar::Clock;

Clock::time_point Deadline(int timeout_ms) {
  if (timeout_ms < 0) return Clock::time_point::max();
  return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

}  // namespace

Event::Event(ResetMode mode) : mode_(mode) {}
Event::~Event() = default;

void Event::Set() {
  MutexLock lock(mu_);
  set_ = true;
  cv_.NotifyAll();
  for (Waiter* w : waiters_) {
    MutexLock wl(w->mu);
    w->poked = true;
    w->cv.NotifyAll();
  }
}

void Event::Reset() {
  MutexLock lock(mu_);
  set_ = false;
}

bool Event::IsSet() const {
  MutexLock lock(mu_);
  return set_;
}

bool Event::TryConsumeLocked() {
  if (!set_) return false;
  if (mode_ == ResetMode::kAutomatic) set_ = false;
  return true;
}

bool Event::Wait(int timeout_ms) {
  const auto deadline = Deadline(timeout_ms);
  MutexLock lock(mu_);
  while (!set_) {
    if (deadline == Clock::time_point::max()) {
      cv_.Wait(mu_);
    } else if (!cv_.WaitUntil(mu_, deadline) && !set_) {
      return false;
    }
  }
  return TryConsumeLocked();
}

void Event::AddWaiter(Waiter* w) {
  MutexLock lock(mu_);
  waiters_.push_back(w);
}

void Event::RemoveWaiter(Waiter* w) {
  MutexLock lock(mu_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

namespace {

// Index of the lowest set event, consuming it; -1 when none is set.
int ConsumeFirst(std::span<Event* const> events, auto&& try_consume) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (try_consume(events[i])) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

int WaitAny(std::span<Event* const> events, int timeout_ms) {
  const auto deadline = Deadline(timeout_ms);
  Event::Waiter waiter;
  for (Event* e : events) e->AddWaiter(&waiter);
  auto try_consume = [](Event* e) {
    MutexLock lock(e->mu_);
    return e->TryConsumeLocked();
  };
  int result = kWaitTimeout;
  for (;;) {
    {
      // Clear the poke before scanning, so a Set during the scan is not lost.
      MutexLock wl(waiter.mu);
      waiter.poked = false;
    }
    const int index = ConsumeFirst(events, try_consume);
    if (index >= 0) {
      result = index;
      break;
    }
    bool timed_out = false;
    {
      MutexLock wl(waiter.mu);
      while (!waiter.poked && !timed_out) {
        if (deadline == Clock::time_point::max()) {
          waiter.cv.Wait(waiter.mu);
        } else {
          timed_out = !waiter.cv.WaitUntil(waiter.mu, deadline) && !waiter.poked;
        }
      }
    }
    if (timed_out) {
      const int last = ConsumeFirst(events, try_consume);
      result = last >= 0 ? last : kWaitTimeout;
      break;
    }
  }
  for (Event* e : events) e->RemoveWaiter(&waiter);
  return result;
}

}  // namespace dryx
