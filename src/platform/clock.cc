#include "platform/clock.h"

#include <time.h>

#include <cerrno>
#include <chrono>

namespace dryx {

namespace {
class MonotonicClock final : public Clock {
 public:
  int64_t NowNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};
}  // namespace

Clock& SteadyClock() {
  static MonotonicClock clock;
  return clock;
}

void SleepUntil(int64_t deadline_nanos) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  Clock& clock = SteadyClock();
  const int64_t wake = deadline_nanos - kSpinNanos;
  if (clock.NowNanos() < wake) {
    const timespec at{static_cast<time_t>(wake / kNanosPerSecond),
                      static_cast<long>(wake % kNanosPerSecond)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  }
  // A busy wait, not a yield: on a loaded machine a yield can give the processor away for
  // milliseconds.
  while (clock.NowNanos() < deadline_nanos) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

}  // namespace dryx
