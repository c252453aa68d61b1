// The Coordinator's side of the state directory's history: the ended requests, a resubmit
// from their kept files, their kept pictures.
#include <cstring>

#include "coordinator/coordinator.h"
#include "state/state_directory.h"

namespace dryx {

// Flushes the journal, then turns each kept request it returns into a HistoryEntry, in the
// journal's order; without a state directory the list is empty.
std::vector<HistoryEntry> Coordinator::History(int n) {
  std::vector<HistoryEntry> out;
  if (!state_) return out;
  state_->journal().Flush();  // what this run ended is in it
  for (const KeptRequest& k : state_->journal().History(n)) {
    HistoryEntry e;
    e.request_id = k.request_id;
    e.width = k.width;
    e.height = k.height;
    std::vector<std::string> paths;
    for (const JournalFile& f : k.files) paths.push_back(f.path);
    // A negative index means no path qualifies as main scene, and main_scene then stays empty.
    if (const int main = MainSceneIndex(paths); main >= 0) e.main_scene = paths[main];
    e.outcome = k.outcome;
    e.reason = k.reason;
    e.accepted_ms = k.accepted_ms;
    // Accepted at 1000 and ended at 4500 gives 3500 ms.
    e.duration_ms = k.ended_ms - k.accepted_ms;
    e.rows_by_slave = k.rows_by_slave;
    out.push_back(std::move(e));
  }
  return out;
}

std::string Coordinator::PrepareResubmit(uint32_t request_id, StagedRequest& staged) {
  if (!state_) return FrontEndPort::PrepareResubmit(request_id, staged);
  state_->journal().Flush();
  const KeptRequest k = state_->journal().Request(request_id);
  // An id of 0 marks a request not found, an end time of 0 one that has not ended.
  if (k.request_id == 0 || k.ended_ms == 0) {
    return "No ended request " + std::to_string(request_id) + " is kept.";
  }
  PendingFileList& pending = store_->pending_files;
  if (pending.CountLive() > 0) {
    return "Files are pending for the next request: take them back (remove PATH) before a "
           "resubmit.";
  }
  // Every kept copy is checked before the first Take, so a refusal leaves the pending files and
  // `staged` unchanged.
  for (const JournalFile& f : k.files) {
    if (!f.kept.empty() && !SceneFileProblem(f.kept).empty()) {
      return "Request " + std::to_string(request_id) + "'s kept copy of " + f.path +
             " is gone: it cannot be rendered again.";
    }
  }
  for (const JournalFile& f : k.files) {
    SceneFileRecord file;
    file.path = f.path;
    file.kept = f.kept;
    (void)pending.Take(file);
  }
  staged = StagedRequest{};
  staged.width = k.width;
  staged.height = k.height;
  // Copies at most 4 of the 5 bytes; the reset above zeroed the last, so the text stays
  // NUL-terminated.
  std::strncpy(staged.aa_threshold, k.threshold.c_str(), sizeof staged.aa_threshold - 1);
  staged.aa_enabled = k.aa_enabled;
  return "";
}

// Flushes first, as History does, so a request that has just ended is looked up with its picture.
std::string Coordinator::KeptPicture(uint32_t request_id) {
  if (!state_) return "";
  state_->journal().Flush();
  return state_->journal().Request(request_id).png;
}

}  // namespace dryx
