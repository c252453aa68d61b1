// The console front end with the real coordinator (kept apart from the command layer, so that
// the commands can be built and tested against a fake port).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "coordinator/coordinator.h"
#include "coordinator/front_end_port.h"
#include "platform/log_file.h"
#include "platform/stop_signals.h"
#include "ui/console/console_front_end.h"
#include "ui/console/line_reader.h"
#include "ui/console/operator_log.h"
#include "wire/operator_texts.h"
#include "wire/protocol.h"

namespace dryx {

namespace {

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
  Coordinator coordinator(core_options, front);
  front.Attach(coordinator);
  if (!coordinator.Start()) {
    front_out.Write("The coordinator could not start.\n");
    return 1;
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
  if (terminal) {
    front.HintWhenNoSlave(DottedAddress(coordinator.listen_address()));
    front.RunCommands(*terminal);
  } else {
    front.RunCommands(in);
  }
  return front.AnyRequestFailed() ? 1 : 0;
}

}  // namespace dryx
