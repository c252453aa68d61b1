#include "platform/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/queued_writer.h"

namespace dryx {

namespace {

class LogFile final : public Log {
 public:
  explicit LogFile(int fd) : fd_(fd), queue_(std::make_unique<QueuedWriter>(fd)) {}
  ~LogFile() override {
    (void)queue_->Flush(kExitFlushMs);
    queue_.reset();  // the writer is gone before the descriptor is
    close(fd_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void Put(Level level, std::string_view text) override { queue_->Put(level, text); }
  [[nodiscard]] bool Flush(int timeout_ms) override { return queue_->Flush(timeout_ms); }

 private:
  const int fd_;
  std::unique_ptr<QueuedWriter> queue_;
};

}  // namespace

std::unique_ptr<Log> OpenLogFile(const std::string& path, std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<LogFile>(fd);
}

}  // namespace dryx
