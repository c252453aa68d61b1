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

}  // namespace dryx
