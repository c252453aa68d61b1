#include "platform/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/mutex.h"
#include "platform/queued_writer.h"

namespace dryx {

namespace {

// Formats and puts one text at `level`; texts longer than the stack buffer are formatted again
// into one of their size.
void PutFormatted(Log& log, Level level, const char* fmt, va_list ap) {
  char buf[512];
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
    log.Put(level, std::string_view(buf, static_cast<size_t>(n)));
  } else if (n >= 0) {
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, again);
    log.Put(level, std::string_view(big.data(), static_cast<size_t>(n)));
  }
  va_end(again);
}

}  // namespace

void Log::Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  PutFormatted(*this, Level::kOperator, fmt, ap);
  va_end(ap);
}

void Log::Trace(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  PutFormatted(*this, Level::kTrace, fmt, ap);
  va_end(ap);
}

namespace {

class StreamLog final : public Log {
 public:
  explicit StreamLog(FILE* f) : f_(f) {}
  void Put(Level, std::string_view text) override {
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
  static QueuedWriter* const writer = [] {
    auto* queued = new QueuedWriter(STDOUT_FILENO);
    g_stdout.store(queued, std::memory_order_release);
    std::atexit([] { (void)FlushBeforeExit(); });
    return queued;
  }();
  return *writer;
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
  static StreamLog log(stderr);
  return log;
}

}  // namespace dryx
