#include "core/runner_registry.h"

#include <vector>

namespace dryx {

RunnerRegistry::~RunnerRegistry() { CancelAndJoinAll(); }

RunnerId RunnerRegistry::Start(Thread::Routine routine) {
  std::unique_ptr<Thread> t = Thread::Start(std::move(routine));
  if (!t) return 0;
  MutexLock lock(mu_);
  const RunnerId id = next_id_++;
  threads_.emplace(id, std::move(t));
  return id;
}

Thread* RunnerRegistry::Get(RunnerId id) {
  MutexLock lock(mu_);
  auto it = threads_.find(id);
  return it == threads_.end() ? nullptr : it->second.get();
}

std::optional<uint32_t> RunnerRegistry::Join(RunnerId id) {
  // Only the scheduler joins or reaps, so the thread cannot be dropped while we wait here.
  Thread* t = Get(id);
  if (t == nullptr) return std::nullopt;
  return t->Join();
}

void RunnerRegistry::Cancel(RunnerId id) {
  MutexLock lock(mu_);
  auto it = threads_.find(id);
  if (it != threads_.end()) it->second->RequestCancel();
}

void RunnerRegistry::ReapFinished() {
  std::vector<std::unique_ptr<Thread>> done;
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
  std::map<RunnerId, std::unique_ptr<Thread>> all;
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
