// StalledPipe: a pipe whose reader is away. It is shrunk to one page and filled before anyone
// writes to it, so the first byte a console writes to `write_fd()` finds it full, exactly as a
// standard output that nobody reads. StartReading brings a reader back: it discards the filler
// and keeps the rest, which Finish returns once the write end is closed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace dryx::testing {

class StalledPipe {
 public:
  StalledPipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) return;
    (void)fcntl(fds_[1], F_SETPIPE_SZ, 4096);  // the smallest pipe: one page
    ok_ = Fill();
  }
  ~StalledPipe() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    if (fds_[0] >= 0) close(fds_[0]);
  }
  StalledPipe(const StalledPipe&) = delete;
  StalledPipe& operator=(const StalledPipe&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] int write_fd() const { return fds_[1]; }

  // A reader drains the pipe from now on, for at most `bound_ms` in all.
  void StartReading(int bound_ms) {
    reader_ = std::thread([this, bound_ms] { ReadUntilEnd(bound_ms); });
  }
  // Closes the write end (whoever wrote to it must be done) and returns what was written after
  // the filler, once the reader has seen the end.
  [[nodiscard]] std::string Finish() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    return std::move(received_);
  }

 private:
  // Writes filler without blocking until the pipe is full; the write end is left blocking, as
  // a program's stdout is.
  bool Fill() {
    const int flags = fcntl(fds_[1], F_GETFL);
    if (flags < 0 || fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK) != 0) return false;
    const std::string filler(4096, '#');
    for (int i = 0; i < 1024; ++i) {
      const ssize_t n = write(fds_[1], filler.data(), filler.size());
      if (n < 0) break;
      filler_ += static_cast<size_t>(n);
    }
    return fcntl(fds_[1], F_SETFL, flags) == 0 && filler_ > 0;
  }
  void ReadUntilEnd(int bound_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    size_t skip = filler_;
    char buf[8192];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds_[0], POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(fds_[0], buf, sizeof buf);
      if (n <= 0) return;  // the write end was closed
      size_t from = std::min(skip, static_cast<size_t>(n));
      skip -= from;
      received_.append(buf + from, static_cast<size_t>(n) - from);
    }
  }
  void CloseWriteEnd() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

  int fds_[2] = {-1, -1};
  bool ok_ = false;
  size_t filler_ = 0;
  std::string received_;  // the reader's until it is joined
  std::thread reader_;
};

}  // namespace dryx::testing
