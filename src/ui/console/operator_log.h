// OperatorLog: the console as the operator chooses to see it. Lines go to the screen as
// they are, or, when quiet, without the diagnostic trace (IsTraceLine: lock and event lines,
// protocol steps, a job runner's header block), so that what an operator acts on stands out;
// every line, trace included, also goes to the log when there is one, after a timestamp.
// Without quiet and log the lines reach the screen untouched.
//
// It only splits and forwards text, so it is safe wherever a Log is (under any lock); the
// screen and the log are queued consoles that do the writing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log.h"

namespace dryx {

// A line of the coordinator's diagnostic trace, which --quiet hides.
[[nodiscard]] bool IsTraceLine(std::string_view line);

// "2026-12-21 15:40:36.123Z " for a wall-clock time in milliseconds since the epoch (UTC).
[[nodiscard]] std::string LogTimestamp(int64_t epoch_ms);

class OperatorLog final : public Log {
 public:
  // `log` may be null (no log). Both must outlive this console.
  OperatorLog(Log& screen, Log* log, bool quiet) : screen_(screen), log_(log), quiet_(quiet) {}

  void Write(std::string_view text) override;
  [[nodiscard]] bool Flush(int timeout_ms) override;

 private:
  Log& screen_;
  Log* const log_;
  const bool quiet_;
};

}  // namespace dryx
