#include "sched/fake_runner.h"

#include "core/operator_lists.h"
#include "platform/thread.h"

namespace dryx::schedtest {

namespace {

// A runner that nobody orders or stops ends by itself after this long, so a forgotten one
// cannot hang a test run.
constexpr std::chrono::seconds kParkLimit{60};
// How often a parked runner looks at its stop flag (the real one looks once per row).
constexpr std::chrono::milliseconds kStopPoll{1};

std::string Line(const JobRecord& rec, int32_t y0, const char* state) {
  return JobLine(rec.job_id, rec.x0, y0, rec.x1, rec.y1, rec.request_id, state);
}

// The slave idle again, in the Slave Table and the Slaves list, as a runner leaves it.
void MarkSlaveIdle(Store& store, JobRecord& rec) REQUIRES(store.global) {
  rec.slave.busy = 0;
  (void)store.slaves.Upsert(rec.slave);
  rec.slave.list_index = ReplaceListLine(store.lists, ListId::kSlaves, rec.slave.address,
                                         SlaveLine(rec.slave.address, rec.slave.power, "IDLE"));
}

}  // namespace

RunnerRoutine FakeRunners::Routine() {
  return [this](Store& store, JobRecord rec, CancelToken& cancel) {
    return Run(store, std::move(rec), cancel);
  };
}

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

FakeRunners::Entry* FakeRunners::Register(Store& store, const JobRecord& rec) {
  auto entry = std::make_unique<Entry>();
  StartedRunner& info = entry->info;
  info = {rec.job_id, rec.request_id, rec.x0, rec.y0, rec.x1, rec.y1, rec.slave, 0, -1};
  MutexLock global(store.global);
  info.slot = FindJobSlot(store.jobs, rec.job_id);
  if (info.slot >= 0) {
    info.runner = store.jobs.records[info.slot].thread;
    (void)ReplaceListLine(store.lists, ListId::kJobs, rec.job_id, Line(rec, rec.y0, "WORKING"));
    (void)ReplaceListLine(store.lists, ListId::kSlaves, rec.slave.address,
                          SlaveLine(rec.slave.address, rec.slave.power, "WORKING"));
  }
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back(std::move(entry));
  cv_.notify_all();
  return entries_.back().get();
}

uint32_t FakeRunners::Park(Store& store, JobRecord& rec, Entry* me, CancelToken& cancel) {
  const auto limit = std::chrono::steady_clock::now() + kParkLimit;
  for (;;) {
    Command command = Command::kNone;
    {
      std::unique_lock<std::mutex> lock(mu_);
      (void)cv_.wait_for(lock, kStopPoll,
                         [&] { return me->command != Command::kNone || cancel.cancelled(); });
      command = me->command;
    }
    if (cancel.cancelled()) return Ended(me, 0);
    if (JobStopFlag(store, me->info.slot).load() != 0) return EndStopped(store, rec, me);
    if (command == Command::kFinish) return EndDone(store, rec, me);
    if (command == Command::kFail) return EndFailed(store, rec, me);
    if (std::chrono::steady_clock::now() > limit) return Ended(me, 0);
  }
}

uint32_t FakeRunners::EndDone(Store& store, JobRecord& rec, Entry* me) {
  {
    MutexLock global(store.global);
    JobRecord& job = store.jobs.records[me->info.slot];
    job.state = JOB_DONE;
    job.list_index =
        ReplaceListLine(store.lists, ListId::kJobs, rec.job_id, Line(rec, rec.y0, "DONE"));
    MarkSlaveIdle(store, rec);
    if (job.stop_flag.load() == 0) {
      store.ended_jobs.push_back({rec.job_id, rec.request_id, rec.slave});
      store.job_stopped.Set();
    }
  }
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
  const int32_t row = script.row < 0 ? rec.y0 : script.row;
  {
    MutexLock global(store.global);
    JobRecord& job = store.jobs.records[me->info.slot];
    job.state = JOB_DONE;
    job.list_index =
        ReplaceListLine(store.lists, ListId::kJobs, rec.job_id, Line(rec, rec.y0, "DONE"));
    MarkSlaveIdle(store, rec);
  }
  JobStopFlag(store, me->info.slot) = 0;  // after the lock, as the real runner clears it
  return Ended(me, static_cast<uint32_t>(row));
}

uint32_t FakeRunners::EndFailed(Store& store, JobRecord& rec, Entry* me) {
  {
    MutexLock global(store.global);
    JobRecord& job = store.jobs.records[me->info.slot];
    job.state = JOB_FAILED;
    job.list_index =
        ReplaceListLine(store.lists, ListId::kJobs, rec.job_id, Line(rec, rec.y0, "FAILED"));
    store.slaves.Remove(rec.slave.address);
    (void)RemoveListLine(store.lists, ListId::kSlaves, rec.slave.address);
    job.reply_event.reset();
    store.job_failed.Set();
  }
  return Ended(me, kExitFailed);
}

// What the listener does when a busy slave reports SLAVEFAILED: the slave out of the list and the
// table, the job failed, JobFailed set, and the runner cancelled (it ends with 0, touching
// nothing).
uint32_t FakeRunners::EndSlaveFailed(Store& store, JobRecord& rec, Entry* me) {
  {
    MutexLock global(store.global);
    (void)RemoveListLine(store.lists, ListId::kSlaves, rec.slave.address);
    store.slaves.Remove(rec.slave.address);
    JobRecord& job = store.jobs.records[me->info.slot];
    job.state = JOB_FAILED;
    job.list_index =
        ReplaceListLine(store.lists, ListId::kJobs, rec.job_id, Line(rec, rec.y0, "FAILED"));
    store.job_failed.Set();
  }
  return Ended(me, 0);
}

uint32_t FakeRunners::Ended(Entry* me, uint32_t exit_code) {
  std::lock_guard<std::mutex> lock(mu_);
  me->ended = true;
  cv_.notify_all();
  return exit_code;
}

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

std::vector<RunnerId> FakeRunners::ended() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RunnerId> out;
  for (const auto& e : entries_) {
    if (e->ended) out.push_back(e->info.runner);
  }
  return out;
}

}  // namespace dryx::schedtest
