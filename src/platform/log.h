// Log: where the coordinator's diagnostics go, one line at a time, as they happen. The
// program prints to standard output; tests capture the lines. Each Write is kept whole (lines
// of different threads never mix inside one call); the console lock of the store keeps a job
// runner's multi-line header block together.
//
// Writing to the program's console never waits for standard output: core threads print while
// they hold the Global lock, and a terminal or pipe that nobody drains must not stall them. The
// lines are queued and a writer thread of the console puts them out, in order
// (queued_writer.h).
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace dryx {

class Log {
 public:
  virtual ~Log() = default;
  // Writes `text` as given (it carries its own line ends). Safe from any thread, under any lock.
  virtual void Write(std::string_view text) = 0;
  // Waits at most `timeout_ms` until everything written before the call has left the console.
  // False when the time ran out first. A console that writes at once has nothing to wait for.
  [[nodiscard]] virtual bool Flush(int timeout_ms) {
    (void)timeout_ms;
    return true;
  }
  // printf-style convenience over Write.
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// How long the program lets its last lines drain into standard output before it ends anyway (a
// stdout that nobody reads must not hang the exit).
inline constexpr int kExitFlushMs = 2000;

// Standard output, queued: Write returns at once, and the lines reach fd 1 in order. Created on
// first use and never destroyed; the process's exit handlers flush it (FlushBeforeExit).
[[nodiscard]] Log& StdoutLog();
// Flushes StdoutLog() (see Log::Flush) before the process ends. Every call shares one
// bound of kExitFlushMs from the first, so exit paths that flush more than once (the program's
// end, then the exit handlers) still wait that long at most in all. True at once when
// StdoutLog() was never used. Call it where the process ends without its exit handlers.
[[nodiscard]] bool FlushBeforeExit();
// Standard error, written at once: it carries the few lines printed before the coordinator
// starts or after it stops, never under a lock of the core.
[[nodiscard]] Log& StderrLog();

}  // namespace dryx
