// Log: where the coordinator's lines go, one text at a time, as they happen, each with its
// level. The program prints to standard output; tests record the lines.
//
// Levels: an operator line is what an operator or a script acts on (a slave arrived, a request
// failed, a picture saved); a trace line tells how the coordinator got there (a lock taken or
// released, an event served, a protocol step, a job runner's header block). The writer of a line
// chooses its level where it prints it: Printf and Write for operator lines, Trace and
// WriteTrace for trace lines. Only a filter reads the level (OperatorLog: --quiet shows the
// operator lines alone); every other log writes both alike, in order.
//
// Each text is kept whole (texts of different threads never mix inside one call), so a
// multi-line block printed in one call stays together.
//
// Writing to the program's standard output never waits for it: core threads print while they
// hold the Global lock, and a terminal or pipe that nobody drains must not stall them. The texts
// are queued and a writer thread puts them out, in order (queued_writer.h).
#pragma once

#include <cstdint>
#include <string_view>

namespace dryx {

enum class Level : uint8_t {
  kOperator,  // what an operator or a script acts on
  kTrace,     // how the coordinator got there: hidden by --quiet, kept in --log
};

class Log {
 public:
  virtual ~Log() = default;
  // Writes `text` as given (it carries its own line ends) at `level`. Safe from any thread,
  // under any lock.
  virtual void Put(Level level, std::string_view text) = 0;
  // Waits at most `timeout_ms` until everything written before the call has left the log.
  // False when the time ran out first. A log that writes at once has nothing to wait for.
  [[nodiscard]] virtual bool Flush(int timeout_ms) {
    (void)timeout_ms;
    return true;
  }

  // Operator lines.
  void Write(std::string_view text) { Put(Level::kOperator, text); }
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Trace lines.
  void WriteTrace(std::string_view text) { Put(Level::kTrace, text); }
  void Trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// How long the program lets its last lines drain into standard output before it ends anyway (a
// stdout that nobody reads must not hang the exit).
inline constexpr int kExitFlushMs = 2000;

// Standard output, queued: a write returns at once, and the lines reach fd 1 in order. Created
// on first use and never destroyed; the process's exit handlers flush it (FlushBeforeExit).
[[nodiscard]] Log& StdoutLog();
// Flushes StdoutLog() (see Log::Flush) before the process ends. Every call shares one bound of
// kExitFlushMs from the first, so exit paths that flush more than once (the program's end, then
// the exit handlers) still wait that long at most in all. True at once when StdoutLog() was
// never used. Call it where the process ends without its exit handlers.
[[nodiscard]] bool FlushBeforeExit();
// Standard error, written at once: it carries the few lines printed before the coordinator
// starts or after it stops, never under a lock of the core.
[[nodiscard]] Log& StderrLog();

}  // namespace dryx
