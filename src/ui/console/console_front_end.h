// ConsoleFrontEnd: the coordinator driven from a terminal or a script. It reads one command per
// line (see CommandSummary; every command is one entry of the table in console_front_end.cc,
// which gives its word, its usage line, its help text and its handler), runs each as the matching
// control of the windows would (the control panel's buttons, the New Request dialog's "Add File..."
// and OK, a preview window's close box), and writes every reply as whole lines on its Log, the same
// one the core prints on. There are no windows: a caption that a preview window would take is
// printed as a line of its own. `request` returns once the scheduler has answered the hand-over,
// which it does after listing the request, so a `lists` right after it shows the request's lines.
//
// Threads: the commands run on the front end's thread (the one that calls RunCommand or
// RunCommands), which never holds a lock while it calls the core. The observer calls come from
// the core's threads, often with the Global lock and the lists' lock held; they only record what
// the waits and `save` need under `mu_` (innermost) and wake the waiting command.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/coordinator.h"
#include "coordinator/front_end_port.h"
#include "coordinator/shared_port.h"
#include "core/observer.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "ui/console/line_reader.h"

namespace dryx {

class ConsoleFrontEnd : public CoordinatorObserver {
 public:
  explicit ConsoleFrontEnd(Log& out) : out_(out) {}
  ConsoleFrontEnd(const ConsoleFrontEnd&) = delete;
  ConsoleFrontEnd& operator=(const ConsoleFrontEnd&) = delete;

  // The core the commands drive; set once, before the first command. The core must outlive the
  // commands, and the front end must outlive the core's observer calls.
  void Attach(FrontEndPort& core) { core_ = &core; }

  // Runs one command line (blank lines do nothing). Returns false once `exit` or `exit-kill`
  // has run; later lines are not run.
  bool RunCommand(std::string_view line);
  // Runs lines from `in` until `exit`, `exit-kill` or the end of input, which acts as `exit`.
  void RunCommands(std::istream& in);
  void RunCommands(LineReader& in);
  // The hint for a newcomer at a terminal, printed once the coordinator listens on
  // `own_address`: when no slave is known, how to call for slaves or have them announce
  // themselves, and that `help` lists the commands.
  void HintWhenNoSlave(std::string_view own_address);
  // The commands, one entry each with its usage and what it does (`help`, and --help's footer).
  [[nodiscard]] static std::string CommandSummary();
  [[nodiscard]] bool exited() const { return exited_; }

  // Ends a `wait` or `wait-slaves` in progress as if its time limit had passed (Ctrl-C during a
  // wait). Returns whether one was waiting. Safe from any thread.
  bool InterruptWait() EXCLUDES(mu_);
  // Whether a request accepted in this run has ended as failed (the program's exit status).
  [[nodiscard]] bool AnyRequestFailed();

  // CoordinatorObserver.
  void OnListChange(const ListChange& change) override;
  void OnPreviewOpen(uint32_t request_id, uint32_t width, uint32_t height,
                     std::shared_ptr<const Picture> picture) override;
  void OnPictureChanged(uint32_t request_id) override;
  void OnCaption(uint32_t request_id, const std::string& caption) override;
  void OnRequestFinished(uint32_t request_id) override;

 private:
  void Call(std::string_view rest);
  void Add(std::string_view rest);
  void Request(std::string_view rest);
  void Lists(std::string_view rest);
  void WaitSlaves(std::string_view rest);
  void Wait(std::string_view rest);
  void Save(std::string_view rest);
  void Close(std::string_view rest);
  void Cancel(std::string_view rest);
  void Status(std::string_view rest);
  void Files(std::string_view rest);
  void Remove(std::string_view rest);
  void Help(std::string_view rest);
  void ExitCommand(std::string_view rest);
  void ExitKillCommand(std::string_view rest);
  // The state directory's commands (history_commands.cc).
  void History(std::string_view rest);
  void Resubmit(std::string_view rest);
  // `save` of a request that ended in an earlier run or whose preview was closed: its kept PNG
  // copied to `path`. False when there is none.
  bool SaveKept(uint32_t id, const std::string& path);

  // One console command: its usage line (the command's word first, then every argument and
  // option), what it does (lines after the first start with '\n') and its handler.
  struct Command {
    std::string_view usage;
    std::string_view does;
    void (ConsoleFrontEnd::*run)(std::string_view rest);
  };
  static std::span<const Command> Commands();

  using SteadyClock = std::chrono::steady_clock;
  using Deadline = std::optional<SteadyClock::time_point>;  // none: no time limit

  // Waits until request `id` has finished or the deadline passes or the wait is interrupted;
  // true when it has finished.
  bool AwaitFinished(uint32_t id, const Deadline& deadline) REQUIRES(mu_);
  // Why a picture is not saved without --partial ("" when its request finished whole).
  [[nodiscard]] std::string Incomplete(uint32_t id);
  // Waits until `holds()` is true or the deadline passes, looking again after every list change
  // and at least every 200 ms; returns the last answer. `holds` runs with no lock of ours held.
  bool AwaitCore(const std::function<bool()>& holds, const Deadline& deadline);
  // The hand-over after the form's conversion passed.
  void HandOver(const StagedRequest& request);
  void LeaveWith(bool kill_slaves);
  // A wait-slaves in progress, for InterruptWait.
  void BeginWait() EXCLUDES(mu_);
  void EndWait() EXCLUDES(mu_);
  // Parses "ID [SECONDS]" / "N [SECONDS]": false (after printing the usage) when malformed.
  // `limit_ms` is -1 when no SECONDS was given.
  bool ParseNumberAndLimit(std::string_view rest, std::string_view usage, uint32_t& number,
                           int64_t& limit_ms);
  void PrintUsage(std::string_view usage);

  Log& out_;
  FrontEndPort* core_ = nullptr;
  bool exited_ = false;  // the front end's thread only

  Mutex mu_;
  CondVar changed_;  // notified whenever one of the fields below changes
  std::map<uint32_t, std::shared_ptr<const Picture>> pictures_ GUARDED_BY(mu_);  // open previews
  std::set<uint32_t> known_ GUARDED_BY(mu_);     // every request accepted in this run
  std::set<uint32_t> finished_ GUARDED_BY(mu_);  // every request that has finished
  uint64_t list_changes_ GUARDED_BY(mu_) = 0;    // list changes seen so far
  bool waiting_ GUARDED_BY(mu_) = false;         // a wait command is in progress
  bool interrupted_ GUARDED_BY(mu_) = false;     // and was interrupted
};

// How the program runs the console front end beyond the coordinator's options.
struct ConsoleSettings {
  bool quiet = false;    // --quiet: the core's trace lines stay off the screen
  std::string log_path;  // --log FILE: every line, with a timestamp, appended there
  // SIGINT and SIGTERM stop the coordinator cleanly and end the program with 130 or 143; a
  // second one ends it at once; SIGINT during a wait only interrupts the wait. Only for a
  // process whose main blocked them first (platform/stop_signals.h).
  bool stop_signals = false;
  // Standard input may be a terminal: when it is one, it is read with a prompt and line editing
  // (the program sets this; a pipe or a file is read as it is, with no prompt or hint).
  bool terminal = false;
  // The descriptor the console is read from (standard output), watched for its reader's end:
  // a reader that goes away stops the coordinator as `exit` does, and the program ends with
  // kLostReaderExitCode. -1: not watched.
  int watch_reader_fd = -1;
  // A front end beside the console (the web side, --http), or null: it shares the core with the
  // console through a SharedPort and sees every report the console sees.
  SideFrontEnd* beside = nullptr;
};

inline constexpr int kLostReaderExitCode = 1;

// The console front end as the program runs it: prints nothing of its own before the first
// command (the banner is the caller's), builds a Coordinator with `options` (its console: `out`
// unless the options name one), starts it, runs the commands from `in`, and shuts the coordinator
// down. Returns the program's exit code: 0 after `exit`, `exit-kill` or the end of input; 1 when
// a request accepted in the run failed, or when the coordinator cannot start; 2 when the log
// file cannot be opened.
// With `settings.terminal` and standard input a terminal, the lines are read there through
// libedit (line_reader.h), with a prompt, instead of from `in` (the program passes std::cin), and
// the newcomer's hint follows the start.
[[nodiscard]] int RunConsoleFrontEnd(const CoordinatorOptions& options,
                                     const ConsoleSettings& settings, std::istream& in, Log& out);
[[nodiscard]] inline int RunConsoleFrontEnd(const CoordinatorOptions& options, std::istream& in,
                                            Log& out) {
  return RunConsoleFrontEnd(options, ConsoleSettings{}, in, out);
}

}  // namespace dryx
