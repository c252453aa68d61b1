/*
 * Plays each job on its own runner thread by changing the store's tables, with no slave contacted.
 * A thread enters at Run, registers an entry, waits in Park and leaves through one of the End
 * functions, which all finish in Ended. Tests act on the same entries from outside: Order puts a
 * command in one and sleeps until the runner marks it ended. mu_ guards the entries, scripts and
 * stop list, and cv_ announces changes to them. Where both locks are held, the Global lock is
 * taken first.
 */
#include "sched/fake_runner.h"

#include "core/state_changes.h"
#include "platform/thread.h"

namespace dryx::schedtest {

namespace {

// A runner that nobody orders or stops ends by itself after this long, so a forgotten one
// cannot hang a test run.
constexpr std::chrono::seconds kParkLimit{60};
// How often a parked runner looks at its stop flag (the real one looks once per row).
constexpr std::chrono::milliseconds kStopPoll{1};

}  // namespace

RunnerRoutine FakeRunners::Routine() {
  return [this](Store& store, JobRecord rec, CancelToken& cancel) {
    return Run(store, std::move(rec), cancel);
  };
}

// The script is looked up only when a runner sees its stop flag, so it can still be set or
// replaced while that runner is parked.
void FakeRunners::OnStop(uint32_t job_id, StopScript script) {
  std::lock_guard<std::mutex> lock(mu_);
  on_stop_[job_id] = script;
}

uint32_t FakeRunners::Run(Store& store, JobRecord rec, CancelToken& cancel) {
  Entry* me = Register(store, rec);
  if (me->info.slot < 0) return Ended(me, 0);  // the job was never stored: nothing to drive
  CancelHook hook(cancel, [this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  return Park(store, rec, me, cancel);
}

// The entry is published only after the slot and runner id are filled in, so a waiter never sees a
// half-registered runner. Without a slot, runner stays 0 and slot stays -1.
FakeRunners::Entry* FakeRunners::Register(Store& store, JobRecord& rec) {
  auto entry = std::make_unique<Entry>();
  StartedRunner& info = entry->info;
  info = {rec.job_id, rec.request_id, rec.x0, rec.y0, rec.x1, rec.y1, rec.slave, 0, -1};
  MutexLock global(store.global);
  info.slot = RegisterRunner(store, rec);
  if (info.slot >= 0) info.runner = rec.runner;
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back(std::move(entry));
  cv_.notify_all();
  return entries_.back().get();
}

// Cancel is checked first, then the stop flag, then the command, so a stop wins over a Finish
// ordered at the same moment. Nothing here signals cv_ for the stop flag; the 1 ms timeout is what
// gets it noticed.
uint32_t FakeRunners::Park(Store& store, JobRecord& rec, Entry* me, CancelToken& cancel) {
  const auto limit = std::chrono::steady_clock::now() + kParkLimit;
  for (;;) {
    Command command = Command::kNone;
    {
      std::unique_lock<std::mutex> lock(mu_);
      (void)cv_.wait_for(lock, kStopPoll,
                         [&] { return me->command != Command::kNone || cancel.cancelled(); });
      // Copied out so that mu_ is free before an End function takes the Global lock.
      command = me->command;
    }
    if (cancel.cancelled()) return Ended(me, 0);
    if (JobStopFlag(store, me->info.slot).load()) return EndStopped(store, rec, me);
    if (command == Command::kFinish) return EndDone(store, rec, me);
    if (command == Command::kFail) return EndFailed(store, rec, me);
    if (std::chrono::steady_clock::now() > limit) return Ended(me, 0);
  }
}

uint32_t FakeRunners::EndDone(Store& store, JobRecord& rec, Entry* me) {
  {
    MutexLock global(store.global);
    (void)EndJobDone(store, me->info.slot, rec.slave, rec.y1 + 1);
  }
  // For a strip of rows 10 to 19 the code is 20, the first row after it.
  return Ended(me, static_cast<uint32_t>(rec.y1 + 1));
}

uint32_t FakeRunners::EndStopped(Store& store, JobRecord& rec, Entry* me) {
  StopScript script;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_.push_back(rec.job_id);
    auto found = on_stop_.find(rec.job_id);
    if (found != on_stop_.end()) script = found->second;
  }
  if (script.end == StopScript::End::kFailed) return EndFailed(store, rec, me);
  if (script.end == StopScript::End::kSlaveFailed) return EndSlaveFailed(store, rec, me);
  // Only a negative row falls back to y0, so a scripted row 0 is kept: with y0 = 8, -1 gives 8 and
  // 12 gives 12.
  const int32_t row = script.row < 0 ? rec.y0 : script.row;
  {
    MutexLock global(store.global);
    (void)EndJobDone(store, me->info.slot, rec.slave, row);  // recorded as stopped
  }
  return Ended(me, static_cast<uint32_t>(row));
}

uint32_t FakeRunners::EndFailed(Store& store, JobRecord& rec, Entry* me) {
  {
    MutexLock global(store.global);
    EndJobFailed(store, me->info.slot, rec.slave);
  }
  return Ended(me, kExitFailed);
}

// What the listener does when a busy slave reports SLAVEFAILED, played from the runner's own
// thread: the slave out of the table and the list, then the job failed with this very runner
// cancelled and JobFailed set; the runner then ends with 0, touching nothing more.
uint32_t FakeRunners::EndSlaveFailed(Store& store, JobRecord& rec, Entry* me) {
  {
    // mu_ must not be held here: cancelling this runner fires the hook set in Run, which locks
    // mu_.
    MutexLock global(store.global);
    RemoveSlave(store, rec.slave.address);
    FailJobOfFailedSlave(store, store.jobs.records[me->info.slot]);
  }
  return Ended(me, 0);
}

// Called after the tables are changed, so a test woken by it finds them final. The thread itself
// may still be returning and needs a join.
uint32_t FakeRunners::Ended(Entry* me, uint32_t exit_code) {
  std::lock_guard<std::mutex> lock(mu_);
  me->ended = true;
  cv_.notify_all();
  return exit_code;
}

// Takes the latest registered match that has no command yet. True means only that the runner
// ended, even if a stop or cancel got there before the command.
bool FakeRunners::Order(uint32_t job_id, Command command) {
  std::unique_lock<std::mutex> lock(mu_);
  Entry* target = nullptr;
  for (auto& e : entries_) {
    if (e->info.job_id == job_id && !e->ended && e->command == Command::kNone) target = e.get();
  }
  if (target == nullptr) return false;
  target->command = command;
  cv_.notify_all();
  return cv_.wait_for(lock, kWaitBound, [&] { return target->ended; });
}

bool FakeRunners::Finish(uint32_t job_id) { return Order(job_id, Command::kFinish); }

bool FakeRunners::Fail(uint32_t job_id) { return Order(job_id, Command::kFail); }

// Entries are never removed, so runners that have already ended count too. An empty span succeeds
// at once.
bool FakeRunners::WaitRegistered(std::span<const RunnerId> runners) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, kWaitBound, [&] {
    for (RunnerId id : runners) {
      bool found = false;
      for (const auto& e : entries_) found = found || e->info.runner == id;
      if (!found) return false;
    }
    return true;
  });
}

std::vector<StartedRunner> FakeRunners::started() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<StartedRunner> out;
  for (const auto& e : entries_) out.push_back(e->info);
  return out;
}

std::vector<uint32_t> FakeRunners::stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

// Listed in order of registration, not of ending; a runner that got no slot appears as 0.
std::vector<RunnerId> FakeRunners::ended() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RunnerId> out;
  for (const auto& e : entries_) {
    if (e->ended) out.push_back(e->info.runner);
  }
  return out;
}

}  // namespace dryx::schedtest
