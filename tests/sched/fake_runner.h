// FakeRunners: a stand-in for the job runner, put into Store::runner_routine, so the scheduler's
// services can be driven without slaves or sockets.
//
// It changes the tables and lists only through core/state_changes.h, with the same calls the real
// runner and the listener make, so what the scheduler finds after a stand-in's step is what it
// would find after the real one's. Every started runner first registers as the real one does
// (RegisterRunner: its slot and runner id, the job and its slave listed as working, its record
// stored). Then it parks until one of these happens:
//   - the scheduler sets the slot's stop_flag (polled, as the real runner looks at it between
//     rows): the runner ends as stopped, with the exit code its StopScript names (the first row
//     "not received"), through EndJobDone (JobState::kDone, the slave idle, an EndedJob marked
//     stopped with that row, JobStopped_Event set); or, if the script says so, it fails instead (as
//     below), or its slave reports failure and the listener's handling is played (RemoveSlave, then
//     FailJobOfFailedSlave: the job JobState::kFailed, JobFailed set, this runner cancelled; exit
//     code 0);
//   - the test orders Finish: EndJobDone as a complete strip (JobState::kDone, the slave idle, an
//     EndedJob recorded and JobStopped_Event set), exit code y1 + 1;
//   - the test orders Fail: EndJobFailed (JobState::kFailed with its "[FAILED]" line, the slave out
//   of
//     the Slave Table and the Slaves list, JobFailed set), exit code -1;
//   - its CancelToken fires (the fixture's teardown): it ends at once and touches nothing.
// The runners print nothing, so the console holds only the scheduler's lines.
//
// Thread-safety: every member may be called from any thread; the commands must be given without
// the Global lock held, since the runner takes it to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/job_table.h"
#include "core/store.h"

namespace dryx::schedtest {

// How long a test waits for a runner to reach a state before it gives up (a failure, not a
// timing assumption: every state is reached at once in a working scheduler).
inline constexpr std::chrono::seconds kWaitBound{10};

// How a runner ends when the scheduler stops its job.
struct StopScript {
  enum class End { kStopped, kFailed, kSlaveFailed };
  End end = End::kStopped;
  int32_t row = -1;  // the exit code of a stopped runner: the first row not received; -1: y0
};

// What a runner was handed by StartJob, and where it found its job.
struct StartedRunner {
  uint32_t job_id = 0;
  uint32_t request_id = 0;
  int32_t x0 = 0;
  int32_t y0 = 0;
  int32_t x1 = 0;
  int32_t y1 = 0;
  SlaveRecord slave;  // the record StartJob copied into the job (busy = 1)
  RunnerId runner = 0;
  int slot = -1;
};

class FakeRunners {
 public:
  FakeRunners() = default;
  FakeRunners(const FakeRunners&) = delete;
  FakeRunners& operator=(const FakeRunners&) = delete;

  // The routine for Store::runner_routine. The FakeRunners must outlive every runner.
  [[nodiscard]] RunnerRoutine Routine();

  // How the runners of `job_id` end when stopped from now on (default: stopped at y0).
  void OnStop(uint32_t job_id, StopScript script);

  // Orders the parked runner of `job_id` to end as a complete strip, or to fail, and waits until
  // it has ended. False when no runner of that job is parked, or it did not end within the bound.
  [[nodiscard]] bool Finish(uint32_t job_id);
  [[nodiscard]] bool Fail(uint32_t job_id);

  // Waits until each of `runners` has registered (found its slot and listed its job).
  [[nodiscard]] bool WaitRegistered(std::span<const RunnerId> runners);

  // Every runner that registered, in the order they did (threads race: compare as sets).
  [[nodiscard]] std::vector<StartedRunner> started() const;
  // The job ids whose runners saw a stop request, in order.
  [[nodiscard]] std::vector<uint32_t> stopped() const;
  // The runners that have ended, for joining.
  [[nodiscard]] std::vector<RunnerId> ended() const;

 private:
  enum class Command { kNone, kFinish, kFail };
  struct Entry {
    StartedRunner info;
    Command command = Command::kNone;
    bool ended = false;
  };

  uint32_t Run(Store& store, JobRecord rec, CancelToken& cancel);
  Entry* Register(Store& store, JobRecord& rec);
  uint32_t Park(Store& store, JobRecord& rec, Entry* me, CancelToken& cancel);
  uint32_t EndDone(Store& store, JobRecord& rec, Entry* me);
  uint32_t EndStopped(Store& store, JobRecord& rec, Entry* me);
  uint32_t EndFailed(Store& store, JobRecord& rec, Entry* me);
  uint32_t EndSlaveFailed(Store& store, JobRecord& rec, Entry* me);
  uint32_t Ended(Entry* me, uint32_t exit_code);
  [[nodiscard]] bool Order(uint32_t job_id, Command command);

  mutable std::mutex mu_;  // after the Global lock
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Entry>> entries_;  // stable addresses: runners keep theirs
  std::map<uint32_t, StopScript> on_stop_;
  std::vector<uint32_t> stopped_;
};

}  // namespace dryx::schedtest
