// The console front end with the real coordinator (kept apart from the command layer, so that
// the commands can be built and tested against a fake port).
#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "coordinator/coordinator.h"
#include "coordinator/front_end_port.h"
#include "coordinator/shared_port.h"
#include "core/observer.h"
#include "platform/log_file.h"
#include "platform/stop_signals.h"
#include "platform/thread.h"
#include "ui/console/console_front_end.h"
#include "ui/console/line_reader.h"
#include "ui/console/operator_log.h"
#include "wire/operator_texts.h"
#include "wire/protocol.h"

namespace dryx {

namespace {

constexpr int kReaderPollMs = 200;

// The clean stop of a signal, on the stopper's thread: what the window's close box does (the
// runners stopped, their connections closed, so the slaves stop at once), then the end.
[[noreturn]] void StopBySignal(int signo, Coordinator& coordinator, Log& out) {
  out.Printf("Signal %d: stopping the coordinator (a second one ends it at once).\n", signo);
  coordinator.Shutdown();
  out.Printf(text::kStopped);
  (void)out.Flush(kExitFlushMs);
  (void)FlushBeforeExit();
  std::_Exit(StopSignals::ExitCode(signo));
}

// The end of a console whose reader went away (a pipe's reader that ended, a terminal hung up):
// what `exit` does (the slaves told, everything stopped), then the end with status 1, on the
// watcher's thread. Nothing on the console is read any more; the log file, if any, keeps the
// lines.
[[noreturn]] void StopForLostReader(Coordinator& coordinator, Log& out) {
  out.Printf("The console's reader has gone: stopping the coordinator as exit does.\n");
  coordinator.Exit(/*kill_slaves=*/false);
  coordinator.Shutdown();
  out.Printf(text::kStopped);
  (void)out.Flush(kExitFlushMs);
  (void)FlushBeforeExit();
  std::_Exit(kLostReaderExitCode);
}

// Watches the console's descriptor for its reader's end: poll() reports POLLERR for a pipe
// whose reader closed and POLLHUP for a terminal that hung up, without a write. Looked at
// every kReaderPollMs, so the thread notices its stop within that.
std::unique_ptr<Thread> WatchReader(int fd, std::function<void()> on_lost) {
  return Thread::Start([fd, on_lost = std::move(on_lost)](CancelToken& cancel) -> uint32_t {
    while (!cancel.cancelled()) {
      pollfd p{fd, 0, 0};
      const int ready = poll(&p, 1, kReaderPollMs);
      if (ready < 0 && errno != EINTR) return 0;
      if (ready > 0 && (p.revents & POLLNVAL) != 0) return 0;  // no console to watch
      if (ready > 0 && (p.revents & (POLLERR | POLLHUP)) != 0) {
        on_lost();  // does not return
      }
    }
    return 0;
  });
}

}  // namespace

int RunConsoleFrontEnd(const CoordinatorOptions& options, const ConsoleSettings& settings,
                       std::istream& in, Log& out) {
  std::unique_ptr<Log> log;
  if (!settings.log_path.empty()) {
    std::string error;
    log = OpenLogFile(settings.log_path, error);
    if (!log) {
      out.Printf("Cannot open the log file %s: %s.\n", settings.log_path.c_str(), error.c_str());
      return 2;
    }
  }
  // Standard input on a terminal: read with a prompt and line editing (nothing of the kind on a
  // pipe or a file, whose scripts see the output as it always was). Opened before the core's
  // threads start, as it sets the locale's character type.
  std::unique_ptr<TerminalLineReader> terminal;
  if (settings.terminal) terminal = TerminalLineReader::Open(stdin, stdout, out);
  OperatorLog front_out(out, log.get(), /*quiet=*/false);
  OperatorLog core_out(options.log != nullptr ? *options.log : out, log.get(), settings.quiet);
  ConsoleFrontEnd front(front_out);  // outlives the coordinator and its observer calls
  CoordinatorOptions core_options = options;
  core_options.log = &core_out;
  std::vector<CoordinatorObserver*> observers{&front};
  if (settings.beside != nullptr) observers.push_back(&settings.beside->observer());
  FanOutObserver reports(observers);
  Coordinator coordinator(core_options, reports);
  SharedPort port(coordinator);
  front.Attach(port);
  if (!coordinator.Start()) {
    front_out.Write("The coordinator could not start.\n");
    return 1;
  }
  // Stopped before the coordinator shuts down (declared after it, so destroyed first).
  struct BesideStop {
    SideFrontEnd* side = nullptr;
    ~BesideStop() {
      if (side != nullptr) side->Stop();
    }
  } beside_stop;
  if (settings.beside != nullptr) {
    // Its lines go to the screen alone: the address it prints carries the access token, which
    // a log file (often readable by others) must not keep.
    if (!settings.beside->Start(port, out)) return 1;
    beside_stop.side = settings.beside;
  }
  std::unique_ptr<StopSignals> signals;  // destroyed first: a stop under way is waited for
  if (settings.stop_signals) {
    signals = StopSignals::Start(
        [&](int signo) {
          if (terminal) {
            terminal->RestoreTerminal();  // a stop at the prompt leaves the terminal usable
            front_out.Write("\n");
          }
          StopBySignal(signo, coordinator, front_out);
        },
        [&](int signo) { return signo == SIGINT && front.InterruptWait(); });
  }
  std::unique_ptr<Thread> reader_watch;  // ended before the coordinator
  if (settings.watch_reader_fd >= 0) {
    reader_watch =
        WatchReader(settings.watch_reader_fd, [&] { StopForLostReader(coordinator, front_out); });
  }
  if (terminal) {
    front.HintWhenNoSlave(DottedAddress(coordinator.listen_address()));
    front.RunCommands(*terminal);
  } else {
    front.RunCommands(in);
  }
  if (reader_watch) {  // the commands have ended: a reader that goes now stops nothing more
    reader_watch->RequestCancel();
    (void)reader_watch->Join();
  }
  return front.AnyRequestFailed() ? 1 : 0;
}

}  // namespace dryx
