// The scheduler: the thread that turns requests into jobs and keeps the slaves busy. It waits on
// its events and serves one at a time, in this order when several are set: NewRequest (intake),
// JobStopped_Event, JobFailed, NewSlave, then the previews the front end closed. Each service
// runs under the Global lock (released only while it waits for a stopped runner to end).
//
//   intake           the staged request, its picture, its scene files; split over the idle
//                    slaves, or one pending job when none is idle
//   JobFailed        failed jobs given to idle slaves, the rest made pending
//   JobStopped_Event the requests of the jobs that ended are checked for completion; waiting jobs
//                    get the freed slaves, or else the longest job is stopped and split
//   NewSlave         waiting jobs get the new slave, or else the longest job is split onto it
//   cancelled        the requests the operator cancelled: their waiting jobs dropped, their
//                    working jobs stopped after the current row, then the requests retired
//
// A request that has failed (a slave answered REQUESTFAILED, or the coordinator could not serve
// it) or that was cancelled gets no more slaves: its waiting jobs are dropped as done, and none
// of its jobs is stopped to be split.
//
// StartJob is the one way a job is given to a slave.
//
// Between events the loop also calls again the slaves that runners removed for silence
// (Store::lost_slaves, core/lost_slaves.h): each one due gets a CALLSLAVES of its own through
// the SlaveCaller, every Timeouts::recall_interval_ms, at most Timeouts::recall_count times,
// until it is back in the Slave Table. Under datagram loss a healthy slave can lose three
// answers in a row; its SLAVEHELLO then admits it again, so the work never waits for ever on a
// farm whose slaves are reachable. The calls are sent without the Global lock.
//
// It also ends the rests of resting slaves (Store::resting, core/resting_slaves.h) when their
// time is up: the slave is idle again and served as a new slave. A rest that began is told on
// the console once ("Slave %s failed 3 jobs in a row: it rests for %d s.\n"), and its end too
// ("Slave %s has rested: it is given work again.\n").
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/store.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "sched/split_search.h"

namespace dryx {

// Sends one CALLSLAVES to the slave port of `address` (network order). The coordinator owns
// the socket; the scheduler calls this on its own thread only, holding no lock.
using SlaveCaller = std::function<void(uint32_t address)>;

class Scheduler {
 public:
  // Without a caller, slaves removed for silence are not called again.
  explicit Scheduler(Store& store, SlaveCaller caller = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  [[nodiscard]] bool Start();
  // Asks the loop to end and joins it. The runner the scheduler may be waiting for must be
  // cancelled as well (the coordinator does both), so that the wait ends.
  void RequestStop();
  void Join();

  // The services, as the loop runs them; each takes the Global lock itself.
  void ServeNewRequest();
  void ServeJobStopped();
  void ServeJobFailed();
  void ServeNewSlave();
  void ServeClosedPreviews();
  void ServeCancelled();

 private:
  uint32_t Run();
  [[nodiscard]] bool stopping() const { return stop_requested_.load(std::memory_order_acquire); }

  // Intake.
  [[nodiscard]] std::string RefuseRequest() REQUIRES(store_.global);
  void AcceptRequest(int slot, std::span<const uint32_t> sizes) REQUIRES(store_.global);
  void StartRequestJobs(RequestRecord& req, SlaveRecord* idle, int n) REQUIRES(store_.global);
  void MakePendingJob(RequestRecord& req) REQUIRES(store_.global);

  // Failed and pending jobs.
  [[nodiscard]] bool GivenUp(uint32_t request_id) const;
  void FinishEmptyJobs() REQUIRES(store_.global);
  void ReassignWaiting(bool after_failure, bool mark_request) REQUIRES(store_.global);
  void Reassign(JobRecord job, int r, std::span<SlaveRecord> slaves) REQUIRES(store_.global);
  void MarkRequestWorking(uint32_t request_id) REQUIRES(store_.global);

  // Rebalancing.
  void CompleteEnded(std::span<const EndedJob> ended) REQUIRES(store_.global);
  [[nodiscard]] int PickJobToStop() REQUIRES(store_.global);
  [[nodiscard]] bool StopJob(int slot) REQUIRES(store_.global);
  void RebalanceOnto(std::span<SlaveRecord> offered, int slot) REQUIRES(store_.global);
  void RestartParts(int slot, std::span<SlaveRecord> slaves) REQUIRES(store_.global);

  // Cancel: stops the request's working jobs and waits for their runners (without the Global
  // lock, as StopJob), then retires the request.
  void CancelRequest(uint32_t request_id) REQUIRES(store_.global);

  // Slaves removed for silence: how long the loop may wait before the next call is due
  // (kInfinite: none is), and the calls that are due, made.
  [[nodiscard]] int RecallWaitMs() const;
  void RecallLostSlaves();
  // Resting slaves: how long the loop may wait before a rest ends (kInfinite: no slave rests),
  // and the rests that began told, the ones that are over ended.
  [[nodiscard]] int RestWaitMs();
  void ServeRests();

  // StartJob: the job working on `slave` (which is marked busy), with a new runner.
  void StartJob(JobRecord job, SlaveRecord& slave) REQUIRES(store_.global);
  [[nodiscard]] int FreeJobSlots() REQUIRES(store_.global);

  Store& store_;
  const SlaveCaller caller_;
  SplitWorkspace split_;  // only the scheduler thread searches
  std::atomic<bool> stop_requested_{false};
  Event stop_{ResetMode::kManual};
  std::unique_ptr<Thread> thread_;
};

// CompleteRequest: when every job of the request is JOB_DONE, the request leaves the
// RequestTable and the Requests list, its jobs' slots and lines go, its scene files are released,
// and the front end is told. A request whose preview is open keeps its picture in the
// FinishedRequestTable; one whose preview was closed releases it at once.
void CompleteRequest(Store& store, uint32_t request_id) REQUIRES(store.global);

// The preview of `request_id` was closed: a finished request releases its slot and picture; a
// live one remembers that it has no window.
void ReleaseClosedPreview(Store& store, uint32_t request_id) REQUIRES(store.global);

}  // namespace dryx
