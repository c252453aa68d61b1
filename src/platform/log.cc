#include "platform/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/mutex.h"
#include "platform/queued_writer.h"

namespace dryx {

void Log::Printf(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    Write(std::string_view(buf, static_cast<size_t>(n)));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  Write(std::string_view(big.data(), static_cast<size_t>(n)));
}

namespace {

class StreamLog final : public Log {
 public:
  explicit StreamLog(FILE* f) : f_(f) {}
  void Write(std::string_view text) override {
    MutexLock lock(mu_);
    std::fwrite(text.data(), 1, text.size(), f_);
    std::fflush(f_);
  }

 private:
  Mutex mu_;
  FILE* const f_;
};

// Set once, when StdoutLog() first runs.
std::atomic<QueuedWriter*> g_stdout{nullptr};

}  // namespace

Log& StdoutLog() {
  // Never destroyed: a thread may still print while static objects are torn down at exit.
  static QueuedWriter* const console = [] {
    auto* queued = new QueuedWriter(STDOUT_FILENO);
    g_stdout.store(queued, std::memory_order_release);
    std::atexit([] { (void)FlushBeforeExit(); });
    return queued;
  }();
  return *console;
}

bool FlushBeforeExit() {
  using Clock = std::chrono::steady_clock;
  static const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kExitFlushMs);
  QueuedWriter* queued = g_stdout.load(std::memory_order_acquire);
  if (queued == nullptr) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return queued->Flush(static_cast<int>(std::max<int64_t>(left.count(), 0)));
}

Log& StderrLog() {
  static StreamLog console(stderr);
  return console;
}

}  // namespace dryx
