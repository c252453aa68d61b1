// The scheduler's loop, StartJob, and the intake of new requests.
#include "sched/scheduler.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "core/request_changes.h"
#include "core/state_changes.h"
#include "wire/operator_texts.h"

namespace dryx {

Scheduler::Scheduler(Store& store, SlaveCaller caller)
    : store_(store), caller_(std::move(caller)) {}

Scheduler::~Scheduler() {
  RequestStop();
  Join();
}

bool Scheduler::Start() {
  thread_ = Thread::Start([this](CancelToken&) { return Run(); });
  return thread_ != nullptr;
}

void Scheduler::RequestStop() {
  stop_requested_.store(true, std::memory_order_release);
  stop_.Set();
}

void Scheduler::Join() {
  if (thread_) thread_->Join();
}

uint32_t Scheduler::Run() {
  Event* events[] = {&store_.new_request,
                     &store_.job_stopped,
                     &store_.job_failed,
                     &store_.new_slave,
                     &store_.preview_closed,
                     &store_.request_cancelled,
                     &stop_};
  while (!stopping()) {
    const int base_ms = WaitMs();
    const int rest_ms = RestWaitMs();
    const int wait_ms = base_ms == kInfinite   ? rest_ms
                        : rest_ms == kInfinite ? base_ms
                                               : std::min(base_ms, rest_ms);
    const int r = WaitAny(events, wait_ms);
    if (stopping()) break;
    switch (r) {
      case 0:
        ServeNewRequest();
        break;
      case 1:
        ServeJobStopped();
        break;
      case 2:
        ServeJobFailed();
        break;
      case 3:
        ServeNewSlave();
        break;
      case 4:
        ServeClosedPreviews();
        break;
      case 5:
        ServeCancelled();
        break;
      case kWaitTimeout:
        if (store_.adaptive) ServeAdaptiveLook();
        break;
      default:
        store_.log.Printf("Scheduler encountered unknown situation?!?!? (%d)\n", r);
        break;
    }
    store_.runners.ReapFinished();
    // A thread made ahead for each slave listed (no more than jobs can run at once): the next
    // request's jobs start on them.
    store_.runners.KeepReady(static_cast<size_t>(std::clamp(store_.slaves.Count(), 0, kJobSlots)));
    RecallLostSlaves();
    ServeRests();
  }
  return 0;
}

int Scheduler::WaitMs() {
  const int recall = RecallWaitMs();
  if (!store_.adaptive) return recall;
  {
    // Nothing renders: nothing to look at, and the loop sleeps until an event (a service is
    // what starts jobs, and the loop asks again after each).
    MutexLock lock(store_.global);
    if (CountJobs(store_.jobs, JobState::kWorking) == 0) return recall;
  }
  return recall == kInfinite ? kAdaptiveLookMs : std::min(recall, kAdaptiveLookMs);
}

int Scheduler::FreeJobSlots() { return kJobSlots - store_.jobs.CountLive(); }

int Scheduler::SplitJobSlots() {
  const int free = FreeJobSlots();
  return store_.adaptive ? std::max(0, free - kAdaptiveSpareJobs) : free;
}

namespace {

// A runner whose thread the launcher could not make (it runs this on its own thread, holding no
// lock): its job waits for the next chance and its slave is free again, unless the job has
// moved on meanwhile (the listener failed its slave, say).
void UndoStartWithoutThread(Store& store, uint32_t job_id, RunnerId runner) {
  MutexLock lock(store.global);
  const int slot = FindJobSlot(store.jobs, job_id);
  if (slot < 0) return;
  JobRecord job = store.jobs.records[slot];
  if (job.state != JobState::kWorking || job.runner != runner) return;
  store.log.Printf(text::kJobNoThread, job.job_id);
  SlaveRecord slave = store.slaves.Find(job.slave.address);
  if (slave.address == job.slave.address && slave.state == SlaveState::kBusy) {
    UnassignJob(store, job, slave);
  } else {
    job.state = JobState::kPending;
    job.slave = SlaveRecord{};
  }
  job.reply_event.reset();
  job.runner = 0;
  (void)StoreJob(store.jobs, job);
}

}  // namespace

void Scheduler::StartJob(JobRecord job, SlaveRecord& slave) {
  job.stop_flag = false;
  job.estimate = 0;
  job.resent = false;
  job.runner = 0;
  job.last_received = Datagram{};  // a new runner has heard nothing yet
  AssignJob(store_, job, slave);
  job.reply_event = std::make_shared<Event>(ResetMode::kAutomatic);
  Store& store = store_;
  // The runner's thread is made by the registry's launcher, after this service has let the
  // Global lock go or beside it: making 64 threads would hold the lock for milliseconds.
  const RunnerId id = store_.runners.Start(
      [&store, copy = job](CancelToken& cancel) {
        return store.runner_routine(store, copy, cancel);
      },
      [&store, job_id = job.job_id](RunnerId runner) {
        UndoStartWithoutThread(store, job_id, runner);
      });
  if (id == 0) {
    // No thread: the job waits for the next chance, the slave stays free.
    store_.log.Printf(text::kJobNoThread, job.job_id);
    UnassignJob(store_, job, slave);
    job.reply_event.reset();
  }
  job.runner = id;
  (void)StoreJob(store_.jobs, job);
  if (id != 0 && store_.adaptive) {
    speeds_.JobStarted(id, slave.address, slave.power, job.y0, job.x1 - job.x0 + 1,
                       store_.clock.NowNanos());
  }
}

namespace {

// The size of a scene file as intake records it: the low 32 bits, or all bits set when it
// cannot be opened.
uint32_t SceneFileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kUnreadableFileSize;
  return static_cast<uint32_t>(static_cast<uint64_t>(st.st_size));
}

// A size for the operator: "2.5 GiB", "96.1 MiB".
std::string SizeText(uint64_t bytes) {
  char buf[32];
  if (bytes >= (uint64_t{1} << 30)) {
    std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  }
  return buf;
}

// Why a width x height picture may not be made under the cap on the live pictures' bytes (""
// when it may): its size, what the live pictures hold and the cap, in one line.
std::string RefusePictureMemory(const Store& store, uint32_t width, uint32_t height) {
  if (store.picture_memory == 0) return "";
  const uint64_t need = PixelBufferSize(width, height);
  const uint64_t live = Picture::LiveBytes();
  if (need <= store.picture_memory && live <= store.picture_memory - need) return "";
  return "A " + std::to_string(width) + "x" + std::to_string(height) + " picture needs " +
         SizeText(need) + "; with the " + SizeText(live) +
         " of the pictures open that is over the picture memory of " +
         SizeText(store.picture_memory) +
         " (--picture-memory): choose a smaller size, or close a preview window.";
}

}  // namespace

void Scheduler::ServeNewRequest() {
  store_.log.Trace("New Request has arrived...\n");
  store_.new_request.Reset();  // the staged request is taken exactly once
  // Sizes first, without the lock: the pending files do not change during a hand-over.
  // With a state directory each file is first kept by its content, and the request reads the
  // kept copy from then on (its size too).
  std::array<uint32_t, kPendingFileSlots> sizes{};
  std::array<std::string, kPendingFileSlots> kept{};
  for (int i = 0; i < kPendingFileSlots && store_.pending_files.live(i); ++i) {
    // A resubmitted request's files are kept copies already: read from there.
    const SceneFileRecord& pending = store_.pending_files.records[i];
    const std::string& path = pending.kept.empty() ? pending.path : pending.kept;
    std::string why;
    std::string copy = store_.journal->KeepFile(path, why);
    if (copy != pending.path) kept[i] = std::move(copy);
    sizes[i] = SceneFileSize(kept[i].empty() ? path : kept[i]);
  }
  // The picture's memory too: a mapping of pages that are zero until written (core/picture.h),
  // made outside the Global lock; a request that is refused drops it untouched.
  uint32_t width = 0;
  uint32_t height = 0;
  {
    MutexLock lock(store_.global);
    width = store_.staging.width;
    height = store_.staging.height;
  }
  std::string refusal = RefusePictureMemory(store_, width, height);
  std::shared_ptr<Picture> picture;
  if (refusal.empty()) picture = store_.journal->NewPicture(width, height);
  MutexLock lock(store_.global);
  if (refusal.empty()) refusal = RefuseRequest();
  int slot = -1;
  if (refusal.empty()) {
    RequestRecord staged = store_.staging;
    staged.picture = std::move(picture);
    if (staged.picture) {
      slot = store_.requests.Take(staged);
    } else {
      refusal = "There is not enough memory for a " + std::to_string(staged.width) + "x" +
                std::to_string(staged.height) + " picture: choose a smaller size.";
    }
  }
  if (slot < 0) {
    store_.hand_over_result = {false, 0, refusal};
    store_.request_accepted.Set();  // the pending files stay for the next attempt
    return;
  }
  AcceptRequest(slot, sizes, kept);
}

std::string Scheduler::RefuseRequest() {
  if (store_.requests.FindFree() < 0) {
    return "16 requests are already in progress: wait until one has finished, then press OK "
           "again.";
  }
  if (store_.finished.CountLive() >= kFinishedSlots) {
    return "16 finished pictures are still open: close a preview window, then press OK again.";
  }
  if (FreeJobSlots() == 0) {
    return "All 64 jobs are in use: wait until a request has finished, then press OK again.";
  }
  // Every file must find a slot: a request without one of its files could not be served.
  const size_t files = DistinctPendingPaths(store_.pending_files).size();
  const size_t free_files = static_cast<size_t>(kSceneFileSlots - store_.scene_files.CountLive());
  if (files > free_files) {
    return "The scene file table is full (" + std::to_string(free_files) + " of " +
           std::to_string(kSceneFileSlots) + " places free, " + std::to_string(files) +
           " needed): wait until a request has finished, then press OK again.";
  }
  return "";
}

void Scheduler::AcceptRequest(int slot, std::span<const uint32_t> sizes,
                              std::span<const std::string> kept) {
  RequestRecord& req = store_.requests.records[slot];
  OpenRequest(store_, req);
  for (int i = 0; i < kPendingFileSlots && store_.pending_files.live(i); ++i) {
    SceneFileRecord file = store_.pending_files.records[i];
    file.file_id = store_.NextFileId();
    file.size = sizes[i];
    file.request_id = req.request_id;
    file.kept = kept[i];
    (void)RegisterSceneFile(store_.scene_files, file);
  }
  store_.pending_files.Clear();
  const SlaveSnapshot idle = store_.slaves.SnapshotIdle();
  // The spare slots of the adaptive mode are for requests like this one: each may start at
  // least one job while a slot is free.
  const int n = std::min(SnapshotCount(idle.get()), std::max(1, SplitJobSlots()));
  if (store_.adaptive) KeepFastest(idle.get(), SnapshotCount(idle.get()), n);
  if (n == 0) {
    store_.log.Printf(text::kRequestPending, req.request_id, req.width, req.height);
    ListRequest(store_, req, RequestState::kPending);
    MakePendingJob(req);
  } else {
    store_.log.Printf(text::kRequestWorking, req.request_id, req.width, req.height);
    StartRequestJobs(req, idle.get(), n);
    ListRequest(store_, req, RequestState::kWorking);
  }
  // The answer comes last, so a front end that looks at the lists once it is answered finds the
  // request listed (all of this is under the Global lock; nobody else sees the order).
  store_.hand_over_result = {true, req.request_id, ""};
  store_.request_accepted.Set();
}

void Scheduler::StartRequestJobs(RequestRecord& req, SlaveRecord* idle, int n) {
  const int32_t width = static_cast<int32_t>(req.width);
  const SplitRect rect{0, 0, width - 1, static_cast<int32_t>(req.height) - 1};
  const std::array<int32_t, 1> widths{width};
  (void)Split(widths, std::span<const SlaveRecord>(idle, n), rect);
  JobRecord job;
  job.job_id = store_.NextJobId();
  job.request_id = req.request_id;
  job.x0 = 0;
  job.y0 = 0;
  job.y1 = rect.y1;
  job.picture = req.picture;
  job.list_index = -1;
  // The plain mode gives every idle slave a job, an empty strip too; the adaptive mode spends no
  // job on a slave without columns: it stays idle for rebalancing.
  const bool empty_strips = !store_.adaptive || width == 0;
  (void)PlaceShares(job, 0, std::span<SlaveRecord>(idle, n), empty_strips);
}

int Scheduler::PlaceShares(JobRecord job, int piece, std::span<SlaveRecord> slaves,
                           bool empty_strips) {
  int started = 0;
  int32_t next_x = job.x0;
  for (int k = 0; k < static_cast<int>(slaves.size()); ++k) {
    const int32_t share = split_.share(piece, k);
    if (share == 0 && !empty_strips) continue;
    if (started > 0) job.job_id = store_.NextJobId();
    job.x0 = next_x;
    job.x1 = job.x0 + share - 1;
    next_x = job.x1 + 1;
    StartJob(job, slaves[k]);
    ++started;
  }
  return started;
}

void Scheduler::MakePendingJob(RequestRecord& req) {
  JobRecord job;
  job.job_id = store_.NextJobId();
  job.request_id = req.request_id;
  job.x0 = 0;
  job.y0 = 0;
  job.x1 = static_cast<int32_t>(req.width) - 1;
  job.y1 = static_cast<int32_t>(req.height) - 1;
  job.picture = req.picture;
  SetJobState(store_, job, JobState::kPending);
  (void)StoreJob(store_.jobs, job);
}

}  // namespace dryx
