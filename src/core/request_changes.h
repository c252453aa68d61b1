// A request's life, in one place: every change of a request's state and of its line in the
// Requests list is one of these functions, used by the scheduler, the job runners and the
// scheduler tests' stand-in runner alike. The request's state lives in its RequestRecord
// (RequestState); the progress board is told of each change so the front ends can show it, but
// nothing reads the board to decide: the scheduler asks RequestGivenUp.
//
// The life of a request:
//   OpenRequest          the staged request taken in: id, preview open, figures started
//   ListRequest          listed pending (no slave was idle) or working (its jobs started)
//   MarkRequestWorking   a pending request's waiting job got a slave
//   MarkRequestFailed    a slave answered REQUESTFAILED, or the coordinator cannot serve it
//   MarkRequestCancelling  the operator cancelled it; its jobs are stopped next
//   CompleteRequest      every job done (or dropped by the cancel): the request leaves
//   ReleaseClosedPreview its preview closed: a finished request's picture is let go
//
// Every function REQUIRES the Global lock. The lists take their inner lock for each line, the
// progress board its own; the observer posts to the front ends without waiting for them. None
// writes to the console: the callers' console lines stay with the callers.
//
// The line (operator_lists.h): "Request 3 (640x480) [PENDING]", then "[WORKING]". A request that
// failed or is being cancelled keeps its line until it leaves.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/request_table.h"
#include "core/store.h"

namespace dryx {

// ---- The intake (the scheduler's).

// The staged request in `req` (a RequestTable slot) taken in: its id from the RequestId
// counter, its bitmap header, its preview open (the observer told, with the picture), its
// figures started on the progress board. Its state stays kStaging until ListRequest.
void OpenRequest(Store& store, RequestRecord& req) REQUIRES(store.global);

// The request opened by OpenRequest gets its state, kPending or kWorking (the board told), and
// its line is added. Called once, after its jobs are made.
void ListRequest(Store& store, RequestRecord& req, RequestState state) REQUIRES(store.global);

// A request of an earlier run, resumed from a state directory: `req` (a RequestTable slot,
// with its id, size and picture as stored) gets its bitmap header, its preview opens and its
// figures start as at intake, and it is listed pending ("Request 3 (640x480) [PENDING]"). The
// journal is not told: it has the request already. Called at start-up, before the scheduler.
void ReopenRequest(Store& store, RequestRecord& req) REQUIRES(store.global);

// ---- Its life.

// A pending request that a slave now works on: kWorking, the board told, its line rewritten to
// "[WORKING]". A request given up, or one that is not live, is left as it is. Called by the
// scheduler when it gives a waiting job to a slave.
void MarkRequestWorking(Store& store, uint32_t request_id) REQUIRES(store.global);

// The request cannot be rendered as it stands: kFailed (a request being cancelled stays
// kCancelling), `reason` ("slave 127.0.0.11 answered REQUESTFAILED") kept on the board for the
// request's outcome, and the preview's caption text::kRequestFailedCaption. Nothing when the
// request is not live. Called by a job runner (a slave's REQUESTFAILED; a refusal of the
// coordinator's own making or a scene file that changed) and by the stand-in.
void MarkRequestFailed(Store& store, uint32_t request_id, std::string_view reason)
    REQUIRES(store.global);

// The operator cancelled the request: kCancelling, the board told. False (nothing changed) when
// the request is not live. Called by the scheduler's cancel service, which then stops the
// request's working jobs and completes it.
[[nodiscard]] bool MarkRequestCancelling(Store& store, uint32_t request_id) REQUIRES(store.global);

// Whether the request gets no more slaves: it failed or is being cancelled. False for a request
// that is not live.
[[nodiscard]] bool RequestGivenUp(const Store& store, uint32_t request_id) REQUIRES(store.global);

// ---- Its end.

// When every job of the request is kDone, the request leaves the RequestTable and the Requests
// list, its jobs' slots and lines go, its scene files are released, its outcome is fixed on the
// board (cancelled, failed, else finished), and the front end is told. A request whose preview
// is open keeps its picture in the FinishedRequestTable; one whose preview was closed releases it
// at once. Nothing while a job of it is not done. Called by the scheduler after every job end.
void CompleteRequest(Store& store, uint32_t request_id) REQUIRES(store.global);

// The preview of `request_id` was closed: a finished request releases its slot and picture; a
// live one remembers that it has no window. Called by the scheduler.
void ReleaseClosedPreview(Store& store, uint32_t request_id) REQUIRES(store.global);

}  // namespace dryx
