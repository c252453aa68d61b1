// IdCounter: one of the four id sequences (file ids, request ids, job ids, serials). Starts at 0;
// Next() returns 1 first, then 2, and so on, never the same value twice. Safe from any thread
// with or without other locks held: its own lock is the innermost and held only for the step.
#pragma once

#include <cstdint>

#include "platform/mutex.h"

namespace dryx {

class IdCounter {
 public:
  [[nodiscard]] uint32_t Next() {
    MutexLock lock(mu_);
    return ++value_;
  }
  // The sequence continues after `last` when it has not got that far: a state directory's ids
  // go on after the largest stored. Called at start-up, before any id is drawn.
  void ContinueAfter(uint32_t last) {
    MutexLock lock(mu_);
    if (value_ < last) value_ = last;
  }

 private:
  Mutex mu_;
  uint32_t value_ GUARDED_BY(mu_) = 0;
};

}  // namespace dryx
