#include "platform/clock.h"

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

}  // namespace dryx
