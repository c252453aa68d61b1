#include "platform/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/queued_console.h"

namespace dryx {

namespace {

class LogFileConsole final : public Console {
 public:
  explicit LogFileConsole(int fd) : fd_(fd), queue_(std::make_unique<QueuedConsole>(fd)) {}
  ~LogFileConsole() override {
    (void)queue_->Flush(kExitFlushMs);
    queue_.reset();  // the writer is gone before the descriptor is
    close(fd_);
  }
  LogFileConsole(const LogFileConsole&) = delete;
  LogFileConsole& operator=(const LogFileConsole&) = delete;

  void Write(std::string_view text) override { queue_->Write(text); }
  [[nodiscard]] bool Flush(int timeout_ms) override { return queue_->Flush(timeout_ms); }

 private:
  const int fd_;
  std::unique_ptr<QueuedConsole> queue_;
};

}  // namespace

std::unique_ptr<Console> OpenLogFile(const std::string& path, std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<LogFileConsole>(fd);
}

}  // namespace dryx
