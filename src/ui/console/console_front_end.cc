/*
 * Runs the console's commands: each line is matched against one table, whose entry names the
 * method to run, and that method calls core_ and prints the reply to out_. The On... callbacks
 * bring the core's news; they record known, finished and pictured requests under mu_ and wake
 * changed_, on which the wait commands sleep. No call into core_ is made with mu_ held, since the
 * core may be inside a callback that needs it. A session ends through LeaveWith, by command or at
 * end of input, and after that no further line is run.
 */
#include "ui/console/console_front_end.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "coordinator/request_form.h"
#include "ui/console/command_args.h"
#include "ui/console/status_text.h"
#include "wire/operator_texts.h"
#include "wire/png_writer.h"

namespace dryx {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Deadline = std::optional<SteadyClock::time_point>;

// The hand-over is awaited in slices of this length, at most kHandOverSlices of them: the
// scheduler answers at once (it never waits for a runner), so a longer silence means it is stuck,
// and the console goes back to its commands (`exit` among them) rather than hang with it.
constexpr int kHandOverSliceMs = 1000;
constexpr int kHandOverSlices = 30;
// wait-slaves looks at the Slave Table again at least this often, besides after every list
// change, so a slave counted in the table just after its line was listed is seen all the same.
constexpr auto kRecheck = std::chrono::milliseconds(200);

// The first word of each usage text is also the word that RunCommand matches, so rewording one
// here can rename the command.
constexpr std::string_view kUsageWaitSlaves = "wait-slaves N [SECONDS]";
constexpr std::string_view kUsageWait = "wait ID [SECONDS]";
constexpr std::string_view kUsageSave = "save [--partial] ID PATH";
constexpr std::string_view kUsageClose = "close ID";
constexpr std::string_view kUsageAdd = "add PATH";
constexpr std::string_view kUsageRequest = "request WIDTH HEIGHT [THRESHOLD]";
constexpr std::string_view kUsageCancel = "cancel ID";
constexpr std::string_view kUsageRemove = "remove PATH";
constexpr std::string_view kUsageCall = "call [HOST|ADDR|CIDR...]";
constexpr std::string_view kPartial = "--partial";
// The help's layout: a command's usage after kHelpIndent blanks, what it does from kHelpColumn.
constexpr size_t kHelpIndent = 2;
constexpr size_t kHelpColumn = 34;

// A negative limit means no limit. Zero gives a deadline that has passed by the first check, so
// the condition is looked at once without sleeping.
Deadline DeadlineAfter(int64_t limit_ms) {
  if (limit_ms < 0) return std::nullopt;
  return SteadyClock::now() + std::chrono::milliseconds(limit_ms);
}

bool Expired(const Deadline& deadline) {
  return deadline.has_value() && SteadyClock::now() >= *deadline;
}

// `text` as one line: a line end is added unless it has one.
std::string AsLine(std::string_view text) {
  // Empty text becomes a bare line end; text of several lines is kept as it is.
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

}  // namespace

// The table has static storage, so the returned span stays valid. RunCommand and CommandSummary
// both read it, which keeps the help in step with what can be run.
std::span<const ConsoleFrontEnd::Command> ConsoleFrontEnd::Commands() {
  // `help` lists them in this order. A new command is one more entry here.
  static constexpr Command kCommands[] = {
      {kUsageCall,
       "call for slaves: one CALLSLAVES broadcast, and one\n"
       "to each address named here or in --slaves FILE",
       &ConsoleFrontEnd::Call},
      {kUsageAdd, "add a scene file to the next request", &ConsoleFrontEnd::Add},
      {kUsageRequest,
       "hand a request over; a threshold turns\n"
       "anti-aliasing on (quote an empty text: \"\")",
       &ConsoleFrontEnd::Request},
      {"lists", "print the Requests, Jobs and Slaves lists", &ConsoleFrontEnd::Lists},
      {kUsageWaitSlaves, "wait until at least N slaves are known", &ConsoleFrontEnd::WaitSlaves},
      {kUsageWait,
       "wait until request ID has ended (Ctrl-C\n"
       "interrupts the wait only)",
       &ConsoleFrontEnd::Wait},
      {kUsageSave,
       "write request ID's picture as a PNG file, once\n"
       "the request has finished whole; with --partial\n"
       "also an incomplete picture, as it is",
       &ConsoleFrontEnd::Save},
      {kUsageClose, "close request ID's preview", &ConsoleFrontEnd::Close},
      {kUsageCancel, "stop request ID; its picture stays as it is", &ConsoleFrontEnd::Cancel},
      {"status",
       "rows, percent, elapsed time and ETA of each\n"
       "request; rows/s and strip of each slave",
       &ConsoleFrontEnd::Status},
      {"files", "the pending files, the main scene marked", &ConsoleFrontEnd::Files},
      {kUsageRemove, "take a pending file back", &ConsoleFrontEnd::Remove},
      {"history [N]", "(--state) the last N ended requests (default 10)",
       &ConsoleFrontEnd::History},
      {"resubmit ID",
       "(--state) render ended request ID again from its\n"
       "kept files",
       &ConsoleFrontEnd::Resubmit},
      {"help", "print this list", &ConsoleFrontEnd::Help},
      {"exit", "tell every slave QUIT and end (also at end of input)",
       &ConsoleFrontEnd::ExitCommand},
      {"exit-kill", "tell every slave QUITANDKILL and end", &ConsoleFrontEnd::ExitKillCommand},
  };
  return kCommands;
}

std::string ConsoleFrontEnd::CommandSummary() {
  std::string out = "Commands (one per line on standard input; replies on standard output):\n";
  for (const Command& c : Commands()) {
    std::string line = std::string(kHelpIndent, ' ').append(c.usage);
    // A usage too long for its column stands on a line of its own.
    if (line.size() >= kHelpColumn) line.append("\n").append(kHelpColumn, ' ');
    // Pads a short usage to the column: "  close ID" has 10 characters and gets 24 blanks. "
    // request WIDTH HEIGHT [THRESHOLD]" has exactly 34, which would leave no gap before its text,
    // so it was broken above and is already 69 long; max keeps resize from cutting it.
    line.resize(std::max(line.size(), kHelpColumn), ' ');
    for (const char ch : c.does) {
      line += ch;
      // Continuation lines of the description start at the same column as its first.
      if (ch == '\n') line.append(kHelpColumn, ' ');
    }
    out.append(line) += '\n';
  }
  return out.append(
      "Without SECONDS a wait has no time limit: it lasts until its condition holds or the\n"
      "operator interrupts it with Ctrl-C.\n"
      "The main scene of a request is the last added file whose name ends in .ryx; the\n"
      "files it includes must be added too. The exit status is 1 when a request failed.\n");
}

// False means that the session is over and the caller should stop reading. Blank lines, unknown
// words and refused commands return true, so a mistake in a script does not end it.
bool ConsoleFrontEnd::RunCommand(std::string_view line) {
  if (exited_) return false;
  const CommandText command = SplitCommand(line);
  if (command.word.empty()) return true;
  for (const Command& c : Commands()) {
    // The whole first word must match, so "exit-kill" is not taken for "exit"; the placeholders
    // after it in the usage play no part.
    if (SplitCommand(c.usage).word == command.word) {
      (this->*c.run)(command.rest);
      return !exited_;
    }
  }
  out_.Printf("Unknown command: %.*s\n", static_cast<int>(command.word.size()),
              command.word.data());
  return true;
}

void ConsoleFrontEnd::RunCommands(std::istream& in) {
  StreamLineReader lines(in);
  RunCommands(lines);
}

void ConsoleFrontEnd::RunCommands(LineReader& in) {
  while (!exited_) {
    const std::optional<std::string> line = in.Next();
    if (!line) break;
    if (!RunCommand(*line)) return;
  }
  // End of input counts as `exit`. The test matters when exited_ was already set before the first
  // line was read: the core must not be told to leave twice.
  if (!exited_) LeaveWith(false);
}

void ConsoleFrontEnd::HintWhenNoSlave(std::string_view own_address) {
  if (core_->SlaveCount() > 0) return;
  out_.Printf(
      "No slave is known yet: \"call\" calls for slaves, and a slave started with "
      "--coordinator %.*s announces itself; \"help\" lists the commands.\n",
      static_cast<int>(own_address.size()), own_address.data());
}

void ConsoleFrontEnd::Call(std::string_view rest) {
  if (rest.empty()) {
    core_->CallForSlaves();
  } else {
    core_->CallForSlavesAt(rest);
  }
}

void ConsoleFrontEnd::Add(std::string_view rest) {
  // The whole rest is the path, so blanks in it need no quotes, and quotes typed around it would
  // be passed on as part of it.
  if (rest.empty()) return PrintUsage(kUsageAdd);
  const std::string refusal = core_->AddFile(std::string(rest));
  if (!refusal.empty()) out_.Write(AsLine(refusal));
}

void ConsoleFrontEnd::Request(std::string_view rest) {
  const auto args = SplitArguments(rest);
  if (!args || args->size() > 3) return PrintUsage(kUsageRequest);
  RequestForm form;
  // Fewer than two arguments are no usage error here: the fields left out keep the form's
  // defaults, and ConvertRequestForm judges them as it would typed ones.
  if (args->size() > 0) form.width = (*args)[0];
  if (args->size() > 1) form.height = (*args)[1];
  // The number of arguments decides, not their content: request 640 480 "" has three, so
  // anti-aliasing is checked with an empty text, while request 640 480 leaves it unchecked.
  form.aa_checked = args->size() == 3;
  if (form.aa_checked) form.aa_text = (*args)[2];
  StagedRequest staged;
  if (!ConvertRequestForm(form, staged)) {
    out_.Write(AsLine(text::kFormErrorText));
    out_.Write(AsLine(FormExplanation(form)));  // which field, and its rule
    return;
  }
  const std::string refusal = core_->CheckRequest(staged);
  if (!refusal.empty()) {
    out_.Write(AsLine(refusal));
    return;
  }
  // Printed only once the form and the core's check have passed, so that a refusal is not mixed
  // with a note on the threshold.
  if (form.aa_checked) {
    if (const std::string note = ThresholdNote(form.aa_text); !note.empty()) out_.Write(note);
  }
  HandOver(staged);
}

void ConsoleFrontEnd::HandOver(const StagedRequest& request) {
  core_->BeginHandOver(request);
  // With slices counted from 1, the 30th wait that comes back false ends the loop, after about 30
  // * 1000 ms = 30 s. FinishHandOver is called only once AwaitHandOver has returned true; on the
  // way out by time it is skipped.
  for (int slices = 1; !core_->AwaitHandOver(kHandOverSliceMs); ++slices) {
    if (slices == kHandOverSlices) {
      out_.Printf("The request was not answered within %d s: the scheduler is busy.\n",
                  kHandOverSlices * kHandOverSliceMs / 1000);
      return;
    }
  }
  const HandOverResult result = core_->FinishHandOver();
  if (!result.accepted) {
    out_.Write(AsLine(result.refusal.empty() ? "The request was refused." : result.refusal));
    return;
  }
  {
    MutexLock lock(mu_);
    // OnPreviewOpen adds the id as well. Either may come first, and the set makes the second
    // insert harmless; without this one, `wait` could answer "No request" for a request just
    // accepted.
    known_.insert(result.request_id);
  }
  changed_.NotifyAll();
  out_.Printf(text::kRequestAccepted, result.request_id);
}

void ConsoleFrontEnd::Lists(std::string_view) {
  static constexpr std::pair<std::string_view, ListId> kLists[] = {
      {"Requests:", ListId::kRequests},
      {"Jobs:", ListId::kJobs},
      {text::kSlavesHeading, ListId::kSlaves}};
  std::string block;
  for (const auto& [title, list] : kLists) {
    block.append(title).append("\n");
    for (const std::string& line : core_->Lines(list)) block.append("  ").append(line) += '\n';
  }
  out_.Write(block);  // one write: no core line lands inside the lists
}

void ConsoleFrontEnd::WaitSlaves(std::string_view rest) {
  uint32_t wanted = 0;
  int64_t limit_ms = -1;
  if (!ParseNumberAndLimit(rest, kUsageWaitSlaves, wanted, limit_ms)) return;
  int count = 0;
  BeginWait();
  const Deadline deadline = DeadlineAfter(limit_ms);
  const bool came = AwaitCore(
      [&] {
        count = core_->SlaveCount();
        // The sign is tested first because -1 cast to uint32_t is 4294967295, which would satisfy
        // every N. With N = 0 the first look is enough.
        return count >= 0 && static_cast<uint32_t>(count) >= wanted;
      },
      deadline);
  EndWait();
  // The count stays the last line, as scripts read it; a wait whose time ran out (not one that
  // Ctrl+C ended) says so first.
  if (!came && limit_ms >= 0 && Expired(deadline)) {
    out_.Printf("Gave up waiting for %u slaves after %g s.\n", wanted,
                static_cast<double>(limit_ms) / 1000.0);
  }
  out_.Printf(text::kSlavesCount, static_cast<unsigned>(std::max(count, 0)));
}

// Looks at `holds` again after each list change and at least every kRecheck, until it is true, the
// deadline passes or the wait is interrupted. It must run between BeginWait and EndWait: otherwise
// InterruptWait does not set the flag, and nothing clears it afterwards.
bool ConsoleFrontEnd::AwaitCore(const std::function<bool()>& holds, const Deadline& deadline) {
  while (true) {
    uint64_t seen = 0;
    {
      MutexLock lock(mu_);
      // Read before `holds` is asked. A change that arrives between the two makes list_changes_
      // differ from `seen`, so the sleep below is skipped and the condition looked at again; read
      // afterwards, that change would be missed until the recheck.
      seen = list_changes_;
    }
    if (holds()) return true;  // no lock of ours held: the core may be notifying us
    if (Expired(deadline)) return false;
    SteadyClock::time_point wake = SteadyClock::now() + kRecheck;
    // Never sleeps past the deadline: with 50 ms left the wake time is in 50 ms, not 200.
    if (deadline) wake = std::min(wake, *deadline);
    MutexLock lock(mu_);
    if (interrupted_) return false;
    // The loop absorbs spurious wake-ups and notifications about other state, such as a finished
    // request. An interrupt leaves it too, and the outer loop then asks `holds` once more before
    // giving up.
    while (list_changes_ == seen && !interrupted_) {
      if (!changed_.WaitUntil(mu_, wake)) break;
    }
  }
}

void ConsoleFrontEnd::Wait(std::string_view rest) {
  uint32_t id = 0;
  int64_t limit_ms = -1;
  if (!ParseNumberAndLimit(rest, kUsageWait, id, limit_ms)) return;
  const Deadline deadline = DeadlineAfter(limit_ms);
  bool known = false;
  bool finished = false;
  bool interrupted = false;
  {
    // waiting_ is raised and lowered under one lock, which AwaitFinished gives up only while it
    // sleeps. An interrupt therefore lands during the sleep or finds no wait, and the flag is
    // copied before it is cleared for the next command.
    MutexLock lock(mu_);
    known = known_.count(id) > 0;
    waiting_ = true;
    // An unknown id is answered at once, since a wait without a limit for an id that never comes
    // would not end.
    if (known) finished = AwaitFinished(id, deadline);
    interrupted = interrupted_;
    waiting_ = false;
    interrupted_ = false;
  }
  if (!known) {
    // A request that finished is reported as such even when Ctrl-C came at the same moment,
    // because `finished` is tested before `interrupted`.
    out_.Printf("No request %u.\n", id);
  } else if (finished) {
    const OutcomeReport outcome = core_->Outcome(id);
    if (outcome.text.empty()) {
      out_.Printf(text::kRequestFinished, id);
    } else {
      out_.Write(AsLine(outcome.text));
    }
  } else if (interrupted) {
    out_.Printf(text::kRequestNotFinishedInterrupted, id);
  } else {
    out_.Printf(text::kRequestNotFinished, id);
  }
}

void ConsoleFrontEnd::BeginWait() {
  MutexLock lock(mu_);
  waiting_ = true;
}

void ConsoleFrontEnd::EndWait() {
  MutexLock lock(mu_);
  waiting_ = false;
  interrupted_ = false;
}

// Returns whether a wait was there to take the interrupt, so the caller can treat Ctrl-C
// differently when none was. The flag is set only during a wait; set at the prompt, it would end
// the next wait before it began.
bool ConsoleFrontEnd::InterruptWait() {
  bool was_waiting = false;
  {
    MutexLock lock(mu_);
    was_waiting = waiting_;
    if (was_waiting) interrupted_ = true;
  }
  changed_.NotifyAll();
  return was_waiting;
}

bool ConsoleFrontEnd::AnyRequestFailed() {
  std::set<uint32_t> known;
  {
    MutexLock lock(mu_);
    // A copy, so that the core can be asked about each id with mu_ released.
    known = known_;
  }
  return std::any_of(known.begin(), known.end(), [this](uint32_t id) {
    return core_->Outcome(id).outcome == RequestOutcome::kFailed;
  });
}

// Called with mu_ held; the waits release it while sleeping, which lets OnRequestFinished add the
// id. The finished set is tested before the interrupt, so an id that has already ended returns
// true without sleeping.
bool ConsoleFrontEnd::AwaitFinished(uint32_t id, const Deadline& deadline) {
  while (finished_.count(id) == 0) {
    if (interrupted_) return false;
    if (!deadline) {
      changed_.Wait(mu_);
    } else if (!changed_.WaitUntil(mu_, *deadline)) {
      // The request may have finished just as the time ran out, so the set decides, not the
      // timeout.
      return finished_.count(id) > 0;
    }
  }
  return true;
}

void ConsoleFrontEnd::Save(std::string_view rest) {
  // For "--partial 7 my pic.png" the first split takes the flag, the second gives 7 as the id and
  // "my pic.png" as the path. SplitArguments would cut that path in two.
  CommandText args = SplitCommand(rest);  // the path is the rest of the line, as typed
  const bool partial = args.word == kPartial;
  if (partial) args = SplitCommand(args.rest);
  const std::optional<uint32_t> id = ParseId(args.word);
  if (!id || args.rest.empty()) return PrintUsage(kUsageSave);
  std::shared_ptr<const Picture> picture;
  bool known = false;
  {
    MutexLock lock(mu_);
    known = known_.count(*id) > 0;
    // Copying the shared_ptr keeps the picture alive after the lock is released, even if its entry
    // is erased meanwhile.
    if (const auto it = pictures_.find(*id); it != pictures_.end()) picture = it->second;
  }
  if (!picture) {
    // Without an open preview a kept picture is tried first; only when SaveKept returns false is
    // the request reported as closed or unknown.
    if (SaveKept(*id, std::string(args.rest))) return;
    out_.Printf(known ? "Request %u has no picture: its preview is closed.\n" : "No request %u.\n",
                *id);
    return;
  }
  if (const std::string why = partial ? "" : Incomplete(*id); !why.empty()) {
    out_.Printf(
        "Request %u's picture is incomplete (%s): not saved; \"save --partial %u PATH\" "
        "writes it as it is.\n",
        *id, why.c_str(), *id);
    return;
  }
  const std::string path(args.rest);
  // The PNG is written from these rows rather than from the live picture, which with --partial may
  // still be rendering.
  const std::vector<uint8_t> rows = picture->Snapshot();
  std::string error;
  if (!WritePngBgr(path, picture->width(), picture->height(), picture->stride(), rows, error)) {
    out_.Printf(text::kCouldNotSave, *id, path.c_str(), error.c_str());
    return;
  }
  out_.Printf(text::kSaved, *id, path.c_str());
}

void ConsoleFrontEnd::Close(std::string_view rest) {
  const std::optional<uint32_t> id = ParseId(rest);
  if (!id) return PrintUsage(kUsageClose);
  bool open = false;
  bool known = false;
  {
    MutexLock lock(mu_);
    known = known_.count(*id) > 0;
    open = pictures_.count(*id) > 0;
  }
  if (!open) {
    out_.Printf(known ? "Request %u has no open preview.\n" : "No request %u.\n", *id);
    return;
  }
  core_->ClosePreview(*id);
  {
    MutexLock lock(mu_);
    // Only the picture goes. The id stays in known_, so a later `save` can say that the preview is
    // closed, and `wait` and `cancel` still accept it.
    pictures_.erase(*id);
  }
  out_.Printf("Preview of request %u closed.\n", *id);
}

// An empty string means the picture is whole; otherwise it is the reason that Save puts in
// brackets. The switch has no default, so compilers that check enum switches can point out an
// outcome added later.
std::string ConsoleFrontEnd::Incomplete(uint32_t id) {
  switch (core_->Outcome(id).outcome) {
    case RequestOutcome::kFinished:
      return "";
    case RequestOutcome::kFailed:
      return "the request failed";
    case RequestOutcome::kCancelled:
      return "the request was cancelled";
    case RequestOutcome::kWorking:
    case RequestOutcome::kUnknown:
      break;
  }
  return "the request is still rendering";
}

void ConsoleFrontEnd::Cancel(std::string_view rest) {
  const std::optional<uint32_t> id = ParseId(rest);
  if (!id) return PrintUsage(kUsageCancel);
  bool known = false;
  {
    MutexLock lock(mu_);
    known = known_.count(*id) > 0;
  }
  if (!known) {
    out_.Printf("No request %u.\n", *id);
    return;
  }
  const std::string refusal = core_->CancelRequest(*id);
  if (!refusal.empty()) {
    out_.Write(AsLine(refusal));
    return;
  }
  // The core has taken the cancel, but the end of the request is not awaited here; `wait ID` does
  // that.
  out_.Printf("Cancelling request %u.\n", *id);
}

void ConsoleFrontEnd::Status(std::string_view) { out_.Write(StatusText(core_->Progress())); }

void ConsoleFrontEnd::Files(std::string_view) {
  const std::vector<PendingFile> files = core_->PendingFiles();
  if (files.empty()) {
    out_.Write("No pending files.\n");
    return;
  }
  // Gathered into one block and written once, so that other output does not land between the
  // files.
  std::string block = "Pending files:\n";
  for (const PendingFile& f : files) {
    block.append("  ").append(f.path).append(f.main_scene ? "  (main scene)\n" : "\n");
  }
  out_.Write(block);
}

void ConsoleFrontEnd::Remove(std::string_view rest) {
  if (rest.empty()) return PrintUsage(kUsageRemove);
  const std::string refusal = core_->RemoveFile(std::string(rest));
  if (!refusal.empty()) out_.Write(AsLine(refusal));
}

void ConsoleFrontEnd::Help(std::string_view) { out_.Write(CommandSummary()); }

void ConsoleFrontEnd::ExitCommand(std::string_view) { LeaveWith(false); }

void ConsoleFrontEnd::ExitKillCommand(std::string_view) { LeaveWith(true); }

void ConsoleFrontEnd::LeaveWith(bool kill_slaves) {
  // Set first, so that RunCommand returns false for this command and refuses further lines. Exit
  // comes before Shutdown because the slaves have to be told while the core is still running.
  exited_ = true;
  core_->Exit(kill_slaves);
  core_->Shutdown();
}

bool ConsoleFrontEnd::ParseNumberAndLimit(std::string_view rest, std::string_view usage,
                                          uint32_t& number, int64_t& limit_ms) {
  const auto args = SplitArguments(rest);
  bool ok = args && (args->size() == 1 || args->size() == 2);
  std::optional<uint32_t> parsed_number;
  // Starts as -1, the value DeadlineAfter takes as no limit, and becomes empty only when a given
  // limit is malformed: "5" gives 5 and -1, "5 1.5" gives 5 and 1500, "5 x" prints the usage. On
  // failure the caller's variables stay untouched.
  std::optional<int64_t> parsed_limit = -1;
  if (ok) parsed_number = ParseId((*args)[0]);
  if (ok && args->size() == 2) parsed_limit = ParseSeconds((*args)[1]);
  if (!ok || !parsed_number || !parsed_limit) {
    PrintUsage(usage);
    return false;
  }
  number = *parsed_number;
  limit_ms = *parsed_limit;
  return true;
}

void ConsoleFrontEnd::PrintUsage(std::string_view usage) {
  out_.Printf("Usage: %.*s\n", static_cast<int>(usage.size()), usage.data());
}

void ConsoleFrontEnd::OnListChange(const ListChange&) {
  {
    MutexLock lock(mu_);
    // A counter rather than a flag: AwaitCore compares it with the value it saw, so nobody has to
    // reset it and several changes in a row still count as one.
    ++list_changes_;
  }
  changed_.NotifyAll();
}

void ConsoleFrontEnd::OnPreviewOpen(uint32_t request_id, uint32_t, uint32_t,
                                    std::shared_ptr<const Picture> picture) {
  {
    MutexLock lock(mu_);
    known_.insert(request_id);
    // A null picture leaves the request known but without an entry, so an earlier picture under
    // this id is not replaced by nothing.
    if (picture) pictures_[request_id] = std::move(picture);
  }
  changed_.NotifyAll();
}

// Nothing to do: the console shows no picture, and Save takes the current rows itself when asked.
void ConsoleFrontEnd::OnPictureChanged(uint32_t) {}

void ConsoleFrontEnd::OnCaption(uint32_t, const std::string& caption) {
  out_.Write(AsLine(caption));
}

void ConsoleFrontEnd::OnRequestFinished(uint32_t request_id) {
  {
    MutexLock lock(mu_);
    // Ids are kept after the end, so a `wait` typed later returns at once. The insert is made
    // under the lock before the notification; otherwise a waiter could test the set, miss the
    // wake-up and sleep on.
    finished_.insert(request_id);
  }
  changed_.NotifyAll();
}

}  // namespace dryx
