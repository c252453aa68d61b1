// The monotonic high-resolution clock, behind an interface so tests can drive row timing.
#pragma once

#include <cstdint>

namespace dryx {

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since an arbitrary fixed point; never goes backwards.
  [[nodiscard]] virtual int64_t NowNanos() = 0;
};

// The process's monotonic clock (CLOCK_MONOTONIC).
[[nodiscard]] Clock& SteadyClock();

// Sleeps until SteadyClock() reads `deadline_nanos` or later, and returns within a few
// microseconds of it when the machine is not overloaded: the system's sleep to an absolute
// deadline (which an interrupted call resumes without drift) up to kSpinNanos before it, then a
// short spin, since the system's wake-up can come tens of microseconds late.
void SleepUntil(int64_t deadline_nanos);
inline constexpr int64_t kSpinNanos = 60'000;

}  // namespace dryx
