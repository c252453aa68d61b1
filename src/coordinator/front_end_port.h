// FrontEndPort: what a front end asks of the coordinator, as an interface, so that the console
// and the window front ends run against the real Coordinator or against a fake in their tests.
// Every call is made on the front end's thread and none waits for the Global lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/request_form.h"
#include "core/operator_lists.h"
#include "core/progress.h"
#include "core/store.h"

namespace dryx {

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
};

}  // namespace dryx
