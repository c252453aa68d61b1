#include "platform/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace dryx {

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The signal read, or 0 when none was pending.
int ReadSignal(int fd) {
  signalfd_siginfo info{};
  if (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::unique_ptr<StopSignals> StopSignals::Start(OnStop on_stop, Filter filter) {
  const sigset_t set = StopSet();
  const int signal_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) return nullptr;
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    close(signal_fd);
    return nullptr;
  }
  std::unique_ptr<StopSignals> s(
      new StopSignals(signal_fd, wake_fd, std::move(on_stop), std::move(filter)));
  s->watcher_ = Thread::Start([p = s.get()](CancelToken& cancel) { return p->Watch(cancel); });
  if (!s->watcher_) return nullptr;
  return s;
}

StopSignals::StopSignals(int signal_fd, int wake_fd, OnStop on_stop, Filter filter)
    : signal_fd_(signal_fd),
      wake_fd_(wake_fd),
      on_stop_(std::move(on_stop)),
      filter_(std::move(filter)) {}

StopSignals::~StopSignals() {
  if (watcher_) {
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    watcher_->Join();
  }
  if (stopper_) stopper_->Join();
  close(signal_fd_);
  close(wake_fd_);
}

uint32_t StopSignals::Watch(CancelToken&) {
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;  // EINTR
    if ((fds[1].revents & POLLIN) != 0) return 0;
    const int signo = ReadSignal(signal_fd_);
    if (signo == 0) continue;
    if (stopper_) {
      // The second stop: no more waiting for the clean one, nor for the last lines.
      std::_Exit(ExitCode(signo));
    }
    if (filter_ && filter_(signo)) continue;
    stopper_ = Thread::Start([this, signo](CancelToken&) {
      on_stop_(signo);
      return 0u;
    });
  }
}

}  // namespace dryx
