// The real delay behind --pixel-delay-us and --row-delay-ms: never shorter than asked, exact to
// about a tenth of a millisecond whatever its length (a wait in whole milliseconds would round
// 2.3 ms up to 3), and cut short when the job is interrupted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "platform/event.h"
#include "slave/server/server_options.h"

namespace dryx::slave {
namespace {

int64_t MicrosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Every trial lasts at least the delay; the best of them ends within kLateUs of it, which a
// machine busy with other work still allows while a rounding to whole milliseconds does not.
TEST(RowDelayTest, RealDelaysAreNeverShortAndExactToATenthOfAMillisecond) {
  constexpr int kTrials = 15;
  constexpr int64_t kLateUs = 250;
  const ServerHooks hooks = ServerHooks::Real();
  Event interrupt(ResetMode::kManual);
  for (const int64_t delay_us : {300, 2300, 7400}) {
    SCOPED_TRACE("a delay of " + std::to_string(delay_us) + " us");
    int64_t best_late = std::numeric_limits<int64_t>::max();
    for (int i = 0; i < kTrials; ++i) {
      const auto start = std::chrono::steady_clock::now();
      hooks.sleep(delay_us, interrupt);
      const int64_t took = MicrosSince(start);
      EXPECT_GE(took, delay_us);
      best_late = std::min(best_late, took - delay_us);
    }
    EXPECT_LT(best_late, kLateUs);
  }
}

TEST(RowDelayTest, AnInterruptedJobDoesNotSleepOutItsDelay) {
  constexpr int64_t kDelayUs = 60'000'000;
  constexpr int64_t kBoundUs = 10'000'000;  // far below the delay, far above a prompt return
  const ServerHooks hooks = ServerHooks::Real();
  Event interrupt(ResetMode::kManual);
  interrupt.Set();
  const auto start = std::chrono::steady_clock::now();
  hooks.sleep(kDelayUs, interrupt);
  EXPECT_LT(MicrosSince(start), kBoundUs);
}

}  // namespace
}  // namespace dryx::slave
