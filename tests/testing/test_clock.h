// A Clock for tests: it follows the monotonic clock until a test freezes it, and from then on
// moves only when the test advances it, so that measured rates come out exact.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace dryx::testing {

class TestClock final : public Clock {
 public:
  int64_t NowNanos() override {
    const int64_t frozen = frozen_.load(std::memory_order_acquire);
    return frozen != kRunning ? frozen : SteadyClock().NowNanos();
  }
  // Stops the clock where it is now.
  void Freeze() { frozen_.store(SteadyClock().NowNanos(), std::memory_order_release); }
  // Moves a frozen clock on (REQUIRES: frozen).
  void Advance(int64_t nanos) { frozen_.fetch_add(nanos, std::memory_order_acq_rel); }

 private:
  static constexpr int64_t kRunning = INT64_MIN;
  std::atomic<int64_t> frozen_{kRunning};
};

}  // namespace dryx::testing
