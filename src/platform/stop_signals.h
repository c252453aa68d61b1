// StopSignals: SIGINT and SIGTERM as requests to stop, handled on threads of the program's own
// rather than in a signal handler. The signals are blocked in every thread and read from a
// signalfd by a watcher thread, so no code runs in signal context and any clean-up may take
// locks, join threads and print.
//
// The first stop signal starts `on_stop` on a thread of its own (the watcher goes on watching);
// `on_stop` stops the program cleanly and ends it, with ExitCode(signo) by convention. A second
// stop signal ends the process at once with ExitCode of that signal. Before that, a `filter`
// may take a signal without stopping anything (Ctrl-C that only interrupts a command).
//
// Use: BlockStopSignals() first thing in main, before any thread is started (threads inherit
// the mask), then StopSignals::Start once the clean-up has something to stop.
#pragma once

#include <functional>
#include <memory>

#include "platform/thread.h"

namespace dryx {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts later.
void BlockStopSignals();

class StopSignals {
 public:
  // True: the signal was taken and stops nothing. Runs on the watcher thread: must not block.
  using Filter = std::function<bool(int signo)>;
  using OnStop = std::function<void(int signo)>;

  // Null when the signalfd or the watcher thread cannot be made.
  [[nodiscard]] static std::unique_ptr<StopSignals> Start(OnStop on_stop, Filter filter = {});
  // Stops the watcher. A running `on_stop` is waited for.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The exit status of a program ended by `signo`: 128 + signo (130 for SIGINT, 143 for
  // SIGTERM), as a shell reports it.
  [[nodiscard]] static int ExitCode(int signo) { return 128 + signo; }

 private:
  StopSignals(int signal_fd, int wake_fd, OnStop on_stop, Filter filter);
  uint32_t Watch(CancelToken& cancel);

  const int signal_fd_;
  const int wake_fd_;  // an eventfd: the destructor's wake-up
  const OnStop on_stop_;
  const Filter filter_;
  std::unique_ptr<Thread> stopper_;  // the watcher thread's only
  std::unique_ptr<Thread> watcher_;
};

}  // namespace dryx
