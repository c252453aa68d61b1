// Waiting in a test for a condition that no event announces (a pool's count of idle workers, a
// thread that has started): true once `condition` holds, false after `timeout_ms`. It yields
// between looks, so the threads it waits for get the processor.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace dryx::testing {

inline bool Until(const std::function<bool()>& condition, int timeout_ms) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace dryx::testing
