#include "core/runner_registry.h"

#include <utility>
#include <vector>

namespace dryx {

RunnerRegistry::RunnerRegistry() {
  launcher_ = Thread::Start([this](CancelToken&) { return LauncherLoop(); });
  MutexLock lock(mu_);
  launcher_up_ = launcher_ != nullptr;
}

RunnerRegistry::~RunnerRegistry() { CancelAndJoinAll(); }

RunnerId RunnerRegistry::Start(Thread::Routine routine, NoThread no_thread) {
  std::shared_ptr<Thread> t = Thread::Deferred();
  RunnerId id = 0;
  {
    MutexLock lock(mu_);
    id = next_id_++;
    threads_.emplace(id, t);
    if (launcher_up_) {
      launches_.push_back(Launch{id, std::move(t), std::move(routine), std::move(no_thread)});
      launches_cv_.NotifyOne();
      return id;
    }
  }
  // No launcher: the caller pays for the thread (shutdown, or a launcher that never came up).
  if (Probe() && t->LaunchOn(pool_, std::move(routine))) return id;
  t->Abandon(kExitFailed);
  MutexLock lock(mu_);
  threads_.erase(id);
  return 0;
}

bool RunnerRegistry::Probe() {
  LaunchProbe probe;
  {
    MutexLock lock(mu_);
    probe = probe_;
  }
  return !probe || probe();
}

void RunnerRegistry::SetLaunchProbeForTest(LaunchProbe probe) {
  MutexLock lock(mu_);
  probe_ = std::move(probe);
}

void RunnerRegistry::KeepReady(size_t n) {
  MutexLock lock(mu_);
  if (n == ready_wanted_) return;
  ready_wanted_ = n;
  launches_cv_.NotifyOne();
}

uint32_t RunnerRegistry::LauncherLoop() {
  for (;;) {
    Launch launch;
    size_t ready = 0;  // a worker to make ahead: the pool's count once it is made
    {
      MutexLock lock(mu_);
      while (launches_.empty() && !launcher_stop_ && pool_.workers() >= ready_wanted_) {
        launches_cv_.Wait(mu_);
      }
      if (!launches_.empty()) {
        launch = std::move(launches_.front());
        launches_.pop_front();
      } else if (launcher_stop_) {
        return 0;
      } else {
        ready = pool_.workers() + 1;
      }
    }
    if (ready == 0) {
      Make(launch);
      continue;
    }
    // One worker at a time, so that a launch never waits behind the whole reserve. When none
    // can be made, the wish is dropped until the next KeepReady.
    if (!pool_.Reserve(ready)) {
      MutexLock lock(mu_);
      ready_wanted_ = 0;
    }
  }
}

void RunnerRegistry::Make(Launch& launch) {
  Thread& t = *launch.thread;
  if (Probe() && t.LaunchOn(pool_, std::move(launch.routine))) return;
  t.Abandon(kExitFailed);
  if (launch.no_thread) launch.no_thread(launch.id);
}

std::shared_ptr<Thread> RunnerRegistry::Get(RunnerId id) {
  MutexLock lock(mu_);
  auto it = threads_.find(id);
  return it == threads_.end() ? nullptr : it->second;
}

std::optional<uint32_t> RunnerRegistry::Join(RunnerId id) {
  std::shared_ptr<Thread> t = Get(id);
  if (t == nullptr) return std::nullopt;
  return t->Join();
}

void RunnerRegistry::Cancel(RunnerId id) {
  MutexLock lock(mu_);
  auto it = threads_.find(id);
  if (it != threads_.end()) it->second->RequestCancel();
}

void RunnerRegistry::ReapFinished() {
  std::vector<std::shared_ptr<Thread>> done;
  {
    MutexLock lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->second->Finished()) {
        done.push_back(std::move(it->second));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done) t->Join();
}

void RunnerRegistry::CancelAll() {
  MutexLock lock(mu_);
  for (auto& [id, t] : threads_) t->RequestCancel();
}

void RunnerRegistry::CancelAndJoinAll() {
  CancelAll();
  {
    MutexLock lock(mu_);
    launcher_up_ = false;
    launcher_stop_ = true;
    launches_cv_.NotifyAll();
  }
  // The launcher starts what is left in its queue (all cancelled now: each ends at once) and
  // ends.
  if (launcher_) launcher_->Join();
  std::map<RunnerId, std::shared_ptr<Thread>> all;
  {
    MutexLock lock(mu_);
    all.swap(threads_);
  }
  for (auto& [id, t] : all) t->RequestCancel();
  for (auto& [id, t] : all) t->Join();
}

size_t RunnerRegistry::size() {
  MutexLock lock(mu_);
  return threads_.size();
}

size_t RunnerRegistry::running() {
  MutexLock lock(mu_);
  size_t n = 0;
  for (auto& [id, t] : threads_) n += t->Finished() ? 0 : 1;
  return n;
}

}  // namespace dryx
