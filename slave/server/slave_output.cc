/*
 * Holds one mutex across text, newline and flush, so concurrent lines stay whole.
 */
#include "slave/server/slave_output.h"

#include <cstdio>

namespace dryx::slave {

void StdoutSlaveOutput::Print(std::string_view line) {
  MutexLock lock(mu_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace dryx::slave
