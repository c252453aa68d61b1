// OperatorLog: the log as the operator chooses to see it. Texts go to the screen as they are,
// or, when quiet, the operator level alone, so that what an operator acts on stands out; every
// text of both levels also goes to the log file when there is one, each line after a
// timestamp. Without quiet and log file the texts reach the screen untouched.
//
// It only stamps and forwards text, so it is safe wherever a Log is (under any lock); the screen
// and the log file are queued writers that do the writing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log.h"

namespace dryx {

// "2026-12-21 15:40:36.123Z " for a wall-clock time in milliseconds since the epoch (UTC).
[[nodiscard]] std::string LogTimestamp(int64_t epoch_ms);

class OperatorLog final : public Log {
 public:
  // `file` may be null (no log file). Both must outlive this log.
  OperatorLog(Log& screen, Log* file, bool quiet) : screen_(screen), file_(file), quiet_(quiet) {}

  void Put(Level level, std::string_view text) override;
  [[nodiscard]] bool Flush(int timeout_ms) override;

 private:
  void PutStamped(Level level, std::string_view text);

  Log& screen_;
  Log* const file_;
  const bool quiet_;
};

}  // namespace dryx
