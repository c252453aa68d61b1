// The scheduler: the thread that turns requests into jobs and keeps the slaves busy. It waits on
// its events and serves one at a time, in this order when several are set: NewRequest (intake),
// JobStopped_Event, JobFailed, NewSlave, then the previews the front end closed. Each service
// runs under the Global lock and never waits for a runner: a job is stopped by asking its runner
// (the stop flag), and the runner's end comes back as a JobStopped_Event like any other end, so
// one slow or hung slave never holds up the services of the others.
//
//   intake           the staged request, its picture, its scene files; split over the idle
//                    slaves, or one pending job when none is idle
//   JobFailed        failed jobs given to idle slaves, the rest made pending
//   JobStopped_Event the rests of the jobs it stopped divided over the slaves kept for them; the
//                    requests of the jobs that ended are checked for completion; waiting jobs
//                    get the freed slaves, or else the longest job is stopped to be split
//   NewSlave         waiting jobs get the new slave, or else the longest job is stopped to be
//                    split onto it
//   cancelled        the requests the operator cancelled: their waiting jobs dropped, their
//                    working jobs stopped after the current row, then the requests retired and
//                    the slaves they freed given the jobs that wait
//
// A request that has failed (a slave answered REQUESTFAILED, or the coordinator could not serve
// it) or that was cancelled gets no more slaves (RequestGivenUp, core/request_changes.h): its
// waiting jobs are dropped as done, and none of its jobs is stopped to be split.
//
// A job stopped before a row of it came whose strip could not be divided (the split gave it
// whole to one slave) is not stopped again until a row of it comes: each stop before the first
// row only moves it and costs its set-up again. A job that has no row yet and whose runner has
// had to send copies of its commands is not stopped either (nor split in the adaptive mode):
// the stop would wait on those copies.
//
// StartJob is the one way a job is given to a slave.
//
// The adaptive mode (Store::adaptive, the program's --adaptive; off by default, and then every
// rule above holds as it is):
//   - while a job works, the loop also wakes every kAdaptiveLookMs and looks at each working
//     job's next row, from which the scheduler's SpeedTable learns every slave's pixels per
//     second (sched/slave_speed.h); idle, it sleeps until an event as the plain mode does;
//   - every split (intake, waiting jobs, rebalancing) divides by those speeds instead of the
//     announced powers once any slave has been measured (a slave not yet measured is guessed at
//     its power times the measured slaves' pixels per power unit), and tries column steps
//     finer than 20 for one piece, keeping a finer one only when it lowers the largest work
//     and leaves no strip too small to be worth a job: by measured speed, one that its slave
//     renders in less time than a restart costs; before any speed is known, one of fewer than
//     kAdaptiveSmallestStrip pixels;
//   - when the JobTable cannot give every idle slave a job at intake, the fastest idle slaves
//     (by measured speed, else by power) take the picture;
//   - a slave whose share is 0 gets no job: it stays idle, and is offered work by rebalancing;
//   - a job that ended leaves the JobTable (and the Jobs list) when its end is served, and
//     splits leave kAdaptiveSpareJobs slots free (rebalancing all but kAdaptiveLentSpareJobs of
//     them), so a new request is accepted while all work;
//   - whenever a slave is idle and no job waits (at each look, job end and new slave), the
//     working job with the longest remaining time by measured speed is stopped and its rest
//     split over its own slave and the fastest idle slaves, as many as bring it down to the
//     farm's even finish (the rest is left for the next longest job), when that split finishes
//     it earlier by more than a restart costs plus a margin of the same size (both measured:
//     the SpeedTable's RestartSeconds), instead of the fixed 20-second rule on the runner's
//     estimate.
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

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/store.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "sched/slave_speed.h"
#include "sched/split_search.h"

namespace dryx {

// How often the adaptive scheduler looks at the working jobs' rows.
inline constexpr int kAdaptiveLookMs = 20;
// The finer steps the adaptive split tries after 20, in this order.
inline constexpr std::array<int32_t, 4> kAdaptiveFinerSteps{10, 5, 2, 1};
// Before any speed is measured, a finer step is not taken when it makes a strip smaller than
// this many pixels: below it a job's own set-up (thread, GETFILES, connection, RENDER) may
// outweigh what its slave adds. Once speeds are known the bound is a time instead: a strip is
// worth a job when its slave takes at least a restart's measured cost over it, whatever its
// width, so a thin strip of a slow slave can still be divided over fast ones.
inline constexpr int64_t kAdaptiveSmallestStrip = 4096;
// Splits by measured speed count work in thousandths of a row: costs come out in milliseconds.
inline constexpr int32_t kAdaptiveRowScale = 1000;
// JobTable slots no adaptive split fills, so that a request that comes while every slave works
// is still accepted (as a pending job). The adaptive mode also frees a done job's slot as soon
// as its end is served, so rebalancing does not run out of slots.
inline constexpr int kAdaptiveSpareJobs = 2;
// Of those, rebalancing may take all but this many: a farm of 64 slaves has only 62 jobs at
// intake, and the two slaves left idle would otherwise wait for the first job's end while a slow
// slave's strip could already be divided; one slot stays free, so a request is still accepted.
inline constexpr int kAdaptiveLentSpareJobs = 1;
static_assert(kAdaptiveLentSpareJobs >= 1 && kAdaptiveLentSpareJobs < kAdaptiveSpareJobs);
// At most this many jobs are stopped and split in one look, so a look stays short.
inline constexpr int kAdaptiveStopsPerLook = 8;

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
  // The adaptive mode's periodic look: progress measured, idle slaves given work.
  void ServeAdaptiveLook();

  // Test-only: how long the loop would wait now when no event comes (kInfinite: until one does).
  [[nodiscard]] int WaitMsForTest() EXCLUDES(store_.global) { return WaitMs(); }

  // Test-only: the speed the adaptive mode has measured for the slave at `address`, in pixels
  // per second (takes the Global lock).
  [[nodiscard]] double MeasuredSpeedForTest(uint32_t address) EXCLUDES(store_.global) {
    MutexLock lock(store_.global);
    return speeds_.PixelsPerSecond(address);
  }

 private:
  uint32_t Run();
  [[nodiscard]] bool stopping() const { return stop_requested_.load(std::memory_order_acquire); }

  // Intake.
  [[nodiscard]] std::string RefuseRequest() REQUIRES(store_.global);
  // `kept`: each pending file's copy kept by the state directory ("" for none).
  void AcceptRequest(int slot, std::span<const uint32_t> sizes, std::span<const std::string> kept)
      REQUIRES(store_.global);
  void StartRequestJobs(RequestRecord& req, SlaveRecord* idle, int n) REQUIRES(store_.global);
  void MakePendingJob(RequestRecord& req) REQUIRES(store_.global);

  // Failed and pending jobs.
  void FinishEmptyJobs() REQUIRES(store_.global);
  void ReassignWaiting(bool after_failure, bool mark_request) REQUIRES(store_.global);

  // Rebalancing.
  void CompleteEnded(std::span<const EndedJob> ended) REQUIRES(store_.global);
  [[nodiscard]] int PickJobToStop() REQUIRES(store_.global);
  // The stop of the job in `slot` asked, with `slaves` (its own last) kept for its rest.
  void AskStop(int slot, std::span<const SlaveRecord> slaves) REQUIRES(store_.global);
  // Whether the job in `slot` works with a stop asked of it.
  [[nodiscard]] bool StopPending(int slot) REQUIRES(store_.global);
  // Forgets the stops whose job no longer waits on one (it failed, or its end was served).
  void PrunePendingStops() REQUIRES(store_.global);
  // The idle slaves that no asked stop keeps for itself, at most `limit`, in snapshot order.
  [[nodiscard]] std::vector<SlaveRecord> UnreservedIdle(int limit) REQUIRES(store_.global);
  // A stopped job's end, served: its rest divided over the slaves kept for it.
  void ServeStoppedEnd(const EndedJob& e) REQUIRES(store_.global);
  // The job's remaining rows divided over those of `offered` still idle; how many jobs started
  // (0: none was idle, and the job waits as a pending one).
  [[nodiscard]] int RebalanceOnto(std::span<SlaveRecord> offered, int slot) REQUIRES(store_.global);
  void RememberMoved(uint32_t job_id) REQUIRES(store_.global);
  // Whether the job in `slot` was moved without rows and has had none since: the rebalancing
  // leaves it alone then. Slaves that come one after another (re-admissions under datagram loss
  // do) would otherwise move an undividable strip from slave to slave before its first row,
  // each time, and its request would never end.
  [[nodiscard]] bool MovedWithoutRows(int slot) REQUIRES(store_.global);
  // Whether the job in `slot` is ending already: every row of it is in, or its slave's
  // completion (or REQUESTFAILED) has come. A stop would only race with that end, so it is not
  // stopped to be split.
  [[nodiscard]] bool Ending(int slot) REQUIRES(store_.global);
  // Whether the job in `slot` has had no row yet and its runner has sent copies of a command
  // (JobRecord::resent): its slave or link is losing datagrams. Its stop's end would wait while
  // the copies run out, up to a minute and more, with the slaves kept for it idle.
  [[nodiscard]] bool AwaitingCopies(int slot) REQUIRES(store_.global);

  // Cancel: the request cancelling, its waiting jobs dropped, a stop asked of each working one;
  // the request is retired when the last of their ends is served.
  void CancelRequest(uint32_t request_id) REQUIRES(store_.global);
  // After a cancel: the idle slaves take the waiting jobs, or in the adaptive mode a part of the
  // longest one.
  void ServeFreedSlaves() REQUIRES(store_.global);
  // The split every service uses: the plain search, or in the adaptive mode the search by
  // measured speed with the finest step that helps. The result is in split_. `timed`, when
  // given, tells whether the costs are milliseconds (the speeds were measured).
  [[nodiscard]] bool Split(std::span<const int32_t> widths, std::span<const SlaveRecord> slaves,
                           SplitRect rect, bool* timed = nullptr) REQUIRES(store_.global);
  // The search at step 20, then, for one piece, at each finer step that lowers the cost
  // without making a strip too small to be worth a job (`rows` rows each): with `timed` the
  // slaves' powers are their pixels per second, and no strip may take less than a restart;
  // else no strip may have fewer than kAdaptiveSmallestStrip pixels.
  [[nodiscard]] bool SearchFinest(std::span<const int32_t> widths,
                                  std::span<const SlaveRecord> slaves, SplitRect rect, int64_t rows,
                                  bool timed) REQUIRES(store_.global);
  // The idle slaves a request's split is offered when only `n` of the `count` in `idle` can
  // have a job: the n fastest (by SpeedOf), in their snapshot order. Moves them to the front.
  void KeepFastest(SlaveRecord* idle, int count, int n) REQUIRES(store_.global);

  // The adaptive mode.
  void ObserveProgress() REQUIRES(store_.global);
  // The slave's speed in pixels per second: measured, or guessed from its power; 0: unknown.
  [[nodiscard]] double SpeedOf(const SlaveRecord& slave) REQUIRES(store_.global);
  // The working job that will take longest by measured speed, and its seconds left; -1: none.
  [[nodiscard]] int LongestRemaining(double* seconds) REQUIRES(store_.global);
  // Idle slaves given parts of the longest jobs while that pays off.
  void RebalanceIdle() REQUIRES(store_.global);
  [[nodiscard]] bool RebalanceLongestOnto(std::span<SlaveRecord> idle) REQUIRES(store_.global);
  // When the rest `rest` of a job would be done, in seconds, split over `idle` and `own` (the
  // job's slave, last); < 0 when no split by measured speed could be made.
  [[nodiscard]] double SplitFinish(std::span<const SlaveRecord> idle, const SlaveRecord& own,
                                   SplitRect rest) REQUIRES(store_.global);
  [[nodiscard]] double EvenFinishSeconds(std::span<const SlaveRecord> idle) REQUIRES(store_.global);

  // Slaves removed for silence: how long the loop may wait before the next call is due
  // (kInfinite: none is), and the calls that are due, made.
  [[nodiscard]] int RecallWaitMs() const;
  void RecallLostSlaves();
  // Resting slaves: how long the loop may wait before a rest ends (kInfinite: no slave rests),
  // and the rests that began told, the ones that are over ended.
  [[nodiscard]] int RestWaitMs();
  void ServeRests();

  // The wait of the loop: for the next recall, and in the adaptive mode the next look while a
  // job works. Takes the Global lock itself.
  [[nodiscard]] int WaitMs() EXCLUDES(store_.global);

  // Piece `piece` of the last split (split_) placed over `slaves`, left to right from `job.x0`:
  // each slave with a share gets a strip as wide as its share, the first keeping `job`'s id (and
  // with it its JobTable slot, if it has one), the others new jobs. A slave whose share is 0
  // gets nothing, or an empty strip when `empty_strips`. Returns how many jobs it started (0:
  // no slave had a share, and the job is left as it is). The one way a split becomes jobs: the
  // intake, the waiting jobs' service and the rebalancing all place through it.
  [[nodiscard]] int PlaceShares(JobRecord job, int piece, std::span<SlaveRecord> slaves,
                                bool empty_strips) REQUIRES(store_.global);
  // StartJob: the job working on `slave` (which is marked busy), with a new runner. The runner's
  // thread is made by the runner registry's launcher, not here under the Global lock; if none can
  // be made, the launcher gives the job back (pending, its slave idle, "no thread" told).
  void StartJob(JobRecord job, SlaveRecord& slave) REQUIRES(store_.global);
  [[nodiscard]] int FreeJobSlots() REQUIRES(store_.global);
  // The free slots a split may fill: all of them, but in the adaptive mode the last
  // kAdaptiveSpareJobs are kept for the pending jobs of requests that come meanwhile.
  [[nodiscard]] int SplitJobSlots() REQUIRES(store_.global);
  // The new jobs the adaptive rebalancing may still make: the free slots but
  // kAdaptiveLentSpareJobs, less those the stops asked already will fill at their ends (each
  // stop's offered slaves but the first part, which keeps the job's slot).
  [[nodiscard]] int RebalanceJobSlots() REQUIRES(store_.global);

  Store& store_;
  const SlaveCaller caller_;
  SplitWorkspace split_;  // only the scheduler thread searches
  // The adaptive mode's measurements of the slaves' speeds and of a restart's cost.
  SpeedTable speeds_ GUARDED_BY(store_.global);  // only the scheduler thread uses it
  // A stop the scheduler asked for and whose end it has not served yet: the slaves offered for
  // the job's rest (the job's own last) and, for the moved-without-rows rule, its first row then.
  struct PendingStop {
    uint32_t job_id = 0;
    int64_t asked_ns = 0;
    int32_t from_y = 0;
    std::vector<SlaveRecord> offered;
  };
  [[nodiscard]] std::optional<PendingStop> TakePendingStop(uint32_t job_id) REQUIRES(store_.global);
  std::vector<PendingStop> pending_stops_ GUARDED_BY(store_.global);
  // The jobs RememberMoved noted, by id; ids of jobs gone or that had rows since are dropped
  // when another is noted, so it holds at most the JobTable's live jobs.
  std::vector<uint32_t> moved_without_rows_ GUARDED_BY(store_.global);
  std::atomic<bool> stop_requested_{false};
  Event stop_{ResetMode::kManual};
  std::unique_ptr<Thread> thread_;
};

}  // namespace dryx
