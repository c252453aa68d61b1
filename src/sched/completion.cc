// The end of a request's life: its completion when every job is done, and the release of its
// picture when its preview is closed.
#include <vector>

#include "core/state_changes.h"
#include "sched/scheduler.h"

namespace dryx {

void CompleteRequest(Store& store, uint32_t request_id) {
  for (int i = 0; i < JobTable::kCapacity; ++i) {
    const JobRecord& j = store.jobs.records[i];
    if (store.jobs.live(i) && j.request_id == request_id && j.state != JOB_DONE) return;
  }
  const int slot = FindRequestSlot(store.requests, request_id);
  if (slot == kNoRequestSlot) return;
  store.requests.Release(slot);
  RequestRecord& req = store.requests.records[slot];
  req.list_index = RemoveListLine(store.lists, ListId::kRequests, request_id);
  // Only a request whose preview is open keeps its picture in a finished slot. (Should none be
  // free, the preview still holds its own handle on the picture.)
  if (req.preview_window != 0) (void)store.finished.Take(req);
  req.picture.reset();  // the finished slot, if any, holds the picture now
  for (int i = 0; i < JobTable::kCapacity; ++i) {
    if (store.jobs.live(i) && store.jobs.records[i].request_id == request_id) RemoveJob(store, i);
  }
  ReleaseSceneFiles(store.scene_files, request_id);
  store.progress.EndRequest(request_id, store.clock.NowNanos());
  store.observer.OnRequestFinished(request_id);
}

void ReleaseClosedPreview(Store& store, uint32_t request_id) {
  const int live = FindRequestSlot(store.requests, request_id);
  if (live != kNoRequestSlot) {
    store.requests.records[live].preview_window = 0;
    return;
  }
  const int done =
      store.finished.FindFirst([&](const RequestRecord& r) { return r.request_id == request_id; });
  if (done < 0) return;
  store.finished.records[done].picture.reset();
  store.finished.Release(done);
}

void Scheduler::ServeClosedPreviews() {
  std::vector<uint32_t> closed;
  {
    MutexLock lock(store_.closed_mu);
    closed.swap(store_.closed_previews);
  }
  MutexLock lock(store_.global);
  for (uint32_t id : closed) ReleaseClosedPreview(store_, id);
}

void Scheduler::CancelRequest(uint32_t request_id) {
  if (FindRequestSlot(store_.requests, request_id) == kNoRequestSlot) return;
  store_.progress.MarkCancelled(request_id);
  store_.console.Printf("Request %u is being cancelled.\n", request_id);
  std::vector<RunnerId> runners;
  for (int i = 0; i < JobTable::kCapacity; ++i) {
    JobRecord& j = store_.jobs.records[i];
    if (!store_.jobs.live(i) || j.request_id != request_id || j.state != JOB_WORKING) continue;
    j.stop_flag = 1;  // the runner sends STOPTHREAD after its current row
    runners.push_back(j.thread);
  }
  store_.global.Unlock();
  for (const RunnerId r : runners) (void)store_.runners.Join(r);
  store_.global.Lock();
  if (stopping()) return;
  // Whatever ended meanwhile (stopped, failed, never started) is dropped with the rest.
  for (int i = 0; i < JobTable::kCapacity; ++i) {
    JobRecord& j = store_.jobs.records[i];
    if (store_.jobs.live(i) && j.request_id == request_id && j.state != JOB_DONE &&
        j.state != JOB_WORKING) {
      SetJobState(store_, j, JOB_DONE);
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
}

}  // namespace dryx
