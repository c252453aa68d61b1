#include "platform/event.h"

#include <algorithm>
#include <chrono>

namespace dryx {

// A WaitAny caller: woken by any of the events it is registered with.
struct Event::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool poked = false;
};

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point Deadline(int timeout_ms) {
  if (timeout_ms < 0) return Clock::time_point::max();
  return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

}  // namespace

Event::Event(ResetMode mode) : mode_(mode) {}
Event::~Event() = default;

void Event::Set() {
  std::lock_guard<std::mutex> lock(mu_);
  set_ = true;
  cv_.notify_all();
  for (Waiter* w : waiters_) {
    std::lock_guard<std::mutex> wl(w->mu);
    w->poked = true;
    w->cv.notify_all();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  set_ = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

bool Event::TryConsumeLocked() {
  if (!set_) return false;
  if (mode_ == ResetMode::kAutomatic) set_ = false;
  return true;
}

bool Event::Wait(int timeout_ms) {
  const auto deadline = Deadline(timeout_ms);
  std::unique_lock<std::mutex> lock(mu_);
  while (!set_) {
    if (deadline == Clock::time_point::max()) {
      cv_.wait(lock);
    } else if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && !set_) {
      return false;
    }
  }
  return TryConsumeLocked();
}

void Event::AddWaiter(Waiter* w) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.push_back(w);
}

void Event::RemoveWaiter(Waiter* w) {
  std::lock_guard<std::mutex> lock(mu_);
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
    std::lock_guard<std::mutex> lock(e->mu_);
    return e->TryConsumeLocked();
  };
  int result = kWaitTimeout;
  for (;;) {
    {
      // Clear the poke before scanning, so a Set during the scan is not lost.
      std::lock_guard<std::mutex> wl(waiter.mu);
      waiter.poked = false;
    }
    const int index = ConsumeFirst(events, try_consume);
    if (index >= 0) {
      result = index;
      break;
    }
    std::unique_lock<std::mutex> wl(waiter.mu);
    if (deadline == Clock::time_point::max()) {
      waiter.cv.wait(wl, [&] { return waiter.poked; });
    } else if (!waiter.cv.wait_until(wl, deadline, [&] { return waiter.poked; })) {
      wl.unlock();
      const int last = ConsumeFirst(events, try_consume);
      result = last >= 0 ? last : kWaitTimeout;
      break;
    }
  }
  for (Event* e : events) e->RemoveWaiter(&waiter);
  return result;
}

}  // namespace dryx
