#include "platform/console.h"

#include <cstdio>
#include <vector>

#include "platform/mutex.h"

namespace dryx {

void Console::Printf(const char* fmt, ...) {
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

class FileConsole final : public Console {
 public:
  explicit FileConsole(FILE* f) : f_(f) {}
  void Write(std::string_view text) override {
    MutexLock lock(mu_);
    std::fwrite(text.data(), 1, text.size(), f_);
    std::fflush(f_);
  }

 private:
  Mutex mu_;
  FILE* f_;
};

}  // namespace

Console& StdoutConsole() {
  static FileConsole console(stdout);
  return console;
}

Console& StderrConsole() {
  static FileConsole console(stderr);
  return console;
}

}  // namespace dryx
