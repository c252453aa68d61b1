// The slave's output: one line per event, printed and flushed as it happens, so a test or the
// demo that reads the slave's standard output sees each line at once.
//
// Lines never carry a trailing newline here; Print adds it. Print is safe from any thread; the
// lines of different threads do not interleave within a line.
#pragma once

#include <string>
#include <string_view>

#include "platform/mutex.h"

namespace dryx::slave {

class SlaveOutput {
 public:
  virtual ~SlaveOutput() = default;
  virtual void Print(std::string_view line) = 0;
};

// Standard output, flushed after every line.
class StdoutSlaveOutput final : public SlaveOutput {
 public:
  void Print(std::string_view line) override;

 private:
  Mutex mu_;
};

}  // namespace dryx::slave
