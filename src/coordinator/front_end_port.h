// FrontEndPort: what a front end asks of the coordinator, as an interface, so that the console
// and the window front ends run against the real Coordinator or against a fake in their tests.
// Every call is made on the front end's thread and none waits for the Global lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coordinator/request_form.h"
#include "core/operator_lists.h"
#include "core/progress.h"
#include "core/store.h"

namespace dryx {

// An ended request as a state directory (--state) keeps it, for `history` and the History list.
struct HistoryEntry {
  uint32_t request_id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string main_scene;                                       // the main scene's path as picked
  std::string outcome;                                          // "finished", "failed", "cancelled"
  std::string reason;                                           // why it failed ("" otherwise)
  int64_t accepted_ms = 0;                                      // Unix milliseconds
  int64_t duration_ms = 0;                                      // from accepted to ended
  std::vector<std::pair<std::string, uint64_t>> rows_by_slave;  // dotted address, rows
};

class FrontEndPort {
 public:
  virtual ~FrontEndPort() = default;

  // "Call for slaves...".
  virtual void CallForSlaves() = 0;
  // "Call for slaves..." with named slaves: the broadcast, and a call to each host, address or
  // block in `names` (separated by blanks or commas).
  virtual void CallForSlavesAt(std::string_view names) = 0;
  // "Add File...": the refusal text, or "" when the file joined the pending files (the core
  // prints "Selected file: ...").
  [[nodiscard]] virtual std::string AddFile(const std::string& path) = 0;
  // The hand-over of OK, in this order: CheckRequest (a non-empty text refuses), BeginHandOver,
  // AwaitHandOver until true, FinishHandOver.
  [[nodiscard]] virtual std::string CheckRequest(const StagedRequest& request) = 0;
  virtual void BeginHandOver(const StagedRequest& request) = 0;
  [[nodiscard]] virtual bool AwaitHandOver(int timeout_ms) = 0;
  [[nodiscard]] virtual HandOverResult FinishHandOver() = 0;
  // A preview was closed.
  virtual void ClosePreview(uint32_t request_id) = 0;
  // The Exit buttons, then the stop of everything.
  virtual void Exit(bool kill_slaves) = 0;
  virtual void Shutdown() = 0;
  // One operator list's lines, in list order (read without the Global lock).
  [[nodiscard]] virtual std::vector<std::string> Lines(ListId list) = 0;
  // The number of known slaves (takes only the Slave Table lock).
  [[nodiscard]] virtual int SlaveCount() = 0;

  // "Cancel request": its running jobs are stopped after their current row (STOPTHREAD), its
  // waiting jobs dropped, its slaves made idle; the picture stays as it is and the request leaves
  // the Requests list, as a finished one does (OnRequestFinished), with the outcome kCancelled.
  // The stop itself happens on the scheduler's thread. Returns "" once handed over, or the
  // refusal ("No request 7 is working.").
  [[nodiscard]] virtual std::string CancelRequest(uint32_t request_id) = 0;
  // The figures of every live request and every known slave (progress.h).
  [[nodiscard]] virtual FarmProgress Progress() = 0;
  // How the request ended; kWorking while it is live, kUnknown for an id never accepted (or
  // long forgotten).
  [[nodiscard]] virtual OutcomeReport Outcome(uint32_t request_id) = 0;
  // The files the next request takes, in the order they will be registered, the main scene
  // marked. Not during a hand-over.
  [[nodiscard]] virtual std::vector<PendingFile> PendingFiles() = 0;
  // Takes a pending file back (every pick of that path). "" when done, else the refusal.
  [[nodiscard]] virtual std::string RemoveFile(const std::string& path) = 0;

  // ---- With a state directory (--state); without one there is no history.
  // The last `n` ended requests, newest first.
  [[nodiscard]] virtual std::vector<HistoryEntry> History(int n) {
    (void)n;
    return {};
  }
  // Makes an ended request's kept files the pending files and `staged` its size and threshold,
  // for the front end to hand over as a new request. "" when done, else the refusal (nothing
  // changed).
  [[nodiscard]] virtual std::string PrepareResubmit(uint32_t request_id, StagedRequest& staged) {
    (void)request_id;
    (void)staged;
    return "There is no history without a state directory (--state DIR).";
  }
  // The PNG file of an ended request's kept picture; "" when there is none.
  [[nodiscard]] virtual std::string KeptPicture(uint32_t request_id) {
    (void)request_id;
    return "";
  }
};

}  // namespace dryx
