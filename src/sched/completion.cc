// The scheduler's services of the previews the front end closed and of the requests the operator
// cancelled (the request changes themselves are core/request_changes.h).
#include <memory>
#include <vector>

#include "core/request_changes.h"
#include "core/state_changes.h"
#include "sched/scheduler.h"
#include "wire/operator_texts.h"

namespace dryx {

void Scheduler::ServeClosedPreviews() {
  std::vector<uint32_t> closed;
  {
    MutexLock lock(store_.closed_mu);
    closed.swap(store_.closed_previews);
  }
  // The last handle on a closed preview's picture is often the finished slot's: the picture is
  // let go here, after the Global lock (declared first, so destroyed last), since unmapping a
  // large one takes milliseconds (1.3 ms for 100 MB, 6.7 ms for 1.6 GB).
  std::vector<std::shared_ptr<Picture>> dropped;
  MutexLock lock(store_.global);
  for (uint32_t id : closed) {
    const int done =
        store_.finished.FindFirst([&](const RequestRecord& r) { return r.request_id == id; });
    if (done >= 0) dropped.push_back(store_.finished.records[done].picture);
    ReleaseClosedPreview(store_, id);
  }
}

void Scheduler::CancelRequest(uint32_t request_id) {
  if (!MarkRequestCancelling(store_, request_id)) return;
  store_.log.Printf(text::kRequestCancelling, request_id);
  for (int i = 0; i < JobTable::kCapacity; ++i) {
    JobRecord& j = store_.jobs.records[i];
    if (!store_.jobs.live(i) || j.request_id != request_id) continue;
    if (j.state == JobState::kWorking) {
      AskJobToStop(store_, j);  // its end completes the request (ServeStoppedEnd)
    } else if (j.state != JobState::kDone) {
      SetJobState(store_, j, JobState::kDone);  // a waiting job is dropped
    }
  }
  CompleteRequest(store_, request_id);
}

void Scheduler::ServeCancelled() {
  std::vector<uint32_t> cancelled;
  {
    MutexLock lock(store_.closed_mu);
    cancelled.swap(store_.cancelled_requests);
  }
  MutexLock lock(store_.global);
  for (uint32_t id : cancelled) CancelRequest(id);
  // A cancelled request whose jobs were all waiting frees no slave through a job's end: the
  // idle slaves are given the work that waits now.
  if (!stopping()) ServeFreedSlaves();
}

}  // namespace dryx
