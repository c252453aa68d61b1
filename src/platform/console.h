// Console: where the coordinator's diagnostics go, one line at a time, as they happen. The
// program prints to standard output; tests capture the lines. Each Print is written whole (lines
// of different threads never mix inside one call); the console lock of the store keeps a job
// runner's multi-line header block together.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace dryx {

class Console {
 public:
  virtual ~Console() = default;
  // Writes `text` as given (it carries its own line ends). Safe from any thread.
  virtual void Write(std::string_view text) = 0;
  // printf-style convenience over Write.
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// Standard output, flushed after every write.
[[nodiscard]] Console& StdoutConsole();
// Standard error, for the few diagnostics that go there.
[[nodiscard]] Console& StderrConsole();

}  // namespace dryx
