// The console front end with the real coordinator (kept apart from the command layer, so that
// the commands can be built and tested against a fake port).
#include <csignal>
#include <cstdlib>
#include <memory>
#include <vector>

#include "coordinator/coordinator.h"
#include "coordinator/front_end_port.h"
#include "coordinator/shared_port.h"
#include "core/observer.h"
#include "platform/log_file.h"
#include "platform/stop_signals.h"
#include "ui/console/console_front_end.h"
#include "ui/console/operator_log.h"
#include "wire/operator_texts.h"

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
    if (!settings.beside->Start(port, front_out)) return 1;
    beside_stop.side = settings.beside;
  }
  std::unique_ptr<StopSignals> signals;  // destroyed first: a stop under way is waited for
  if (settings.stop_signals) {
    signals =
        StopSignals::Start([&](int signo) { StopBySignal(signo, coordinator, front_out); },
                           [&](int signo) { return signo == SIGINT && front.InterruptWait(); });
  }
  front.RunCommands(in);
  return front.AnyRequestFailed() ? 1 : 0;
}

}  // namespace dryx
