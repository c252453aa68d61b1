/*
 * Moves a request from intake to its end and keeps its table record, its line in the Requests
 * list, the progress board, the journal and the observer in step at each change. A request enters
 * through opening and then listing, or in one step when resumed, and from then on is found by its
 * id. Failing and cancelling only mark it; it leaves the table once none of its jobs is still
 * unfinished. The record's state decides which changes still apply and which outcome the journal
 * gets.
 */
#include "core/request_changes.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/operator_lists.h"
#include "core/scene_files.h"
#include "core/state_changes.h"
#include "wire/operator_texts.h"

namespace dryx {

namespace {

// The word of the request's line and of its figures on the progress board.
std::string_view StateWord(RequestState state) {
  // Staging and pending share the word after the switch, the same "PENDING" a new entry on the
  // board starts with.
  switch (state) {
    case RequestState::kStaging:
    case RequestState::kPending:
      break;
    case RequestState::kWorking:
      return "WORKING";
    case RequestState::kFailed:
      return "FAILED";
    case RequestState::kCancelling:
      return "CANCELLING";
  }
  return "PENDING";
}

// No change here leads from these two states back to working; the one step left between them is
// from failed to cancelling.
bool GivenUp(RequestState state) {
  return state == RequestState::kFailed || state == RequestState::kCancelling;
}

// The pointer leads into the table's own slot, so writing through it changes the live request.
RequestRecord* LiveRequest(Store& store, uint32_t request_id) REQUIRES(store.global) {
  const int slot = FindRequestSlot(store.requests, request_id);
  return slot == kNoRequestSlot ? nullptr : &store.requests.records[slot];
}

// The request as the journal keeps it: its size, threshold and files (SceneFileTable order).
JournalRequest JournalOf(const Store& store, const RequestRecord& req) REQUIRES(store.global) {
  JournalRequest j;
  j.request_id = req.request_id;
  j.width = req.width;
  j.height = req.height;
  // The length is bounded by the field, so the read stops at its end even without a NUL.
  j.threshold.assign(req.aa_threshold, strnlen(req.aa_threshold, sizeof req.aa_threshold));
  j.aa_enabled = req.aa_enabled;
  for (int i = 0; i < SceneFileTable::kCapacity; ++i) {
    const SceneFileRecord& f = store.scene_files.records[i];
    if (store.scene_files.live(i) && f.request_id == req.request_id) {
      j.files.push_back({f.path, f.kept, f.size});
    }
  }
  // False for a request listed as pending; MarkRequestWorking then journals the start separately.
  j.started = req.state == RequestState::kWorking;
  j.picture = req.picture.get();
  return j;
}

}  // namespace

void OpenRequest(Store& store, RequestRecord& req) {
  req.request_id = store.NextRequestId();
  req.header = MakeBitmapHeader(req.width, req.height);
  req.preview_open = true;
  store.progress.AddRequest(req.request_id, static_cast<int>(req.width),
                            static_cast<int>(req.height), store.clock.NowNanos());
  store.observer.OnPreviewOpen(req.request_id, req.width, req.height, req.picture);
}

// Unlike OpenRequest it draws no new id, so the request keeps the one it was stored with.
void ReopenRequest(Store& store, RequestRecord& req) {
  req.header = MakeBitmapHeader(req.width, req.height);
  req.preview_open = true;
  store.progress.AddRequest(req.request_id, static_cast<int>(req.width),
                            static_cast<int>(req.height), store.clock.NowNanos());
  store.observer.OnPreviewOpen(req.request_id, req.width, req.height, req.picture);
  req.state = RequestState::kPending;
  req.list_index = store.lists.Add(
      ListId::kRequests, RequestLine(req.request_id, req.width, req.height, StateWord(req.state)));
}

void ListRequest(Store& store, RequestRecord& req, RequestState state) {
  req.state = state;
  // Pending needs no call, as AddRequest left the board at "PENDING".
  if (state == RequestState::kWorking) store.progress.SetRequestState(req.request_id, "WORKING");
  req.list_index = store.lists.Add(
      ListId::kRequests, RequestLine(req.request_id, req.width, req.height, StateWord(state)));
  // Comes after the state is set, because JournalOf derives `started` from it.
  store.journal->RequestAccepted(JournalOf(store, req));
}

void MarkRequestWorking(Store& store, uint32_t request_id) {
  RequestRecord* req = LiveRequest(store, request_id);
  if (req == nullptr || GivenUp(req->state)) return;
  // Tested before the state changes, so the start is journalled once: a second call finds kWorking
  // and skips it.
  if (req->state == RequestState::kPending) store.journal->RequestStarted(request_id);
  req->state = RequestState::kWorking;
  store.progress.SetRequestState(request_id, StateWord(req->state));
  req->list_index =
      ReplaceListLine(store.lists, ListId::kRequests, request_id,
                      RequestLine(request_id, req->width, req->height, StateWord(req->state)));
}

void MarkRequestFailed(Store& store, uint32_t request_id, std::string_view reason) {
  RequestRecord* req = LiveRequest(store, request_id);
  if (req == nullptr) return;
  // A cancel outranks a failure, so a late failure does not change the outcome journalled at the
  // end.
  if (req->state != RequestState::kCancelling) req->state = RequestState::kFailed;
  store.progress.MarkFailed(request_id, reason);
  store.journal->RequestFailed(request_id, reason);
  char caption[64];
  std::snprintf(caption, sizeof caption, text::kRequestFailedCaption, request_id);
  store.observer.OnCaption(request_id, caption);
}

bool MarkRequestCancelling(Store& store, uint32_t request_id) {
  RequestRecord* req = LiveRequest(store, request_id);
  if (req == nullptr) return false;
  // Also replaces kFailed: a failed request that is then cancelled is journalled as cancelled.
  req->state = RequestState::kCancelling;
  store.progress.MarkCancelled(request_id);
  return true;
}

bool RequestGivenUp(const Store& store, uint32_t request_id) {
  const int slot = FindRequestSlot(store.requests, request_id);
  return slot != kNoRequestSlot && GivenUp(store.requests.records[slot].state);
}

void CompleteRequest(Store& store, uint32_t request_id) {
  // Safe to call after each job end: with three jobs, the first two calls return here and the
  // third goes on. A request without live jobs passes at once.
  for (int i = 0; i < JobTable::kCapacity; ++i) {
    const JobRecord& j = store.jobs.records[i];
    if (store.jobs.live(i) && j.request_id == request_id && j.state != JobState::kDone) return;
  }
  const int slot = FindRequestSlot(store.requests, request_id);
  if (slot == kNoRequestSlot) return;
  // The record is still read below, so this relies on Release leaving its contents and on the
  // Global lock keeping the slot from being reused meanwhile.
  store.requests.Release(slot);
  RequestRecord& req = store.requests.records[slot];
  if (req.state == RequestState::kCancelling) {
    store.journal->RequestEnded(request_id, JournalOutcome::kCancelled);
  } else if (req.state == RequestState::kFailed) {
    store.journal->RequestEnded(request_id, JournalOutcome::kFailed);
  } else {
    store.journal->RequestEnded(request_id, JournalOutcome::kFinished);
  }
  req.list_index = RemoveListLine(store.lists, ListId::kRequests, request_id);
  // Only a request whose preview is open keeps its picture in a finished slot. (Should none be
  // free, the preview still holds its own handle on the picture.)
  if (req.preview_open) (void)store.finished.Take(req);
  req.picture.reset();  // the finished slot, if any, holds the picture now
  for (int i = 0; i < JobTable::kCapacity; ++i) {
    if (store.jobs.live(i) && store.jobs.records[i].request_id == request_id) RemoveJob(store, i);
  }
  ReleaseSceneFiles(store.scene_files, request_id);
  // The outcome is fixed before the observer is told, so a front end that asks on this notice
  // finds it.
  store.progress.EndRequest(request_id, store.clock.NowNanos());
  store.observer.OnRequestFinished(request_id);
}

// For a live request only the flag is cleared, which makes CompleteRequest skip the finished slot
// later.
void ReleaseClosedPreview(Store& store, uint32_t request_id) {
  if (RequestRecord* live = LiveRequest(store, request_id)) {
    live->preview_open = false;
    return;
  }
  const int done =
      store.finished.FindFirst([&](const RequestRecord& r) { return r.request_id == request_id; });
  if (done < 0) return;
  // Drops this slot's share of the picture; other holders keep theirs.
  store.finished.records[done].picture.reset();
  store.finished.Release(done);
}

}  // namespace dryx
