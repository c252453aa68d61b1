#include "platform/thread.h"

#include <algorithm>
#include <system_error>

namespace dryx {

int CancelToken::AddHook(std::function<void()> hook) {
  MutexLock lock(mu_);
  const int id = next_id_++;
  if (cancelled()) {
    hook();
    return id;
  }
  hooks_.emplace_back(id, std::move(hook));
  return id;
}

void CancelToken::RemoveHook(int id) {
  MutexLock lock(mu_);
  hooks_.erase(
      std::remove_if(hooks_.begin(), hooks_.end(), [id](const auto& h) { return h.first == id; }),
      hooks_.end());
}

void CancelToken::Cancel() {
  MutexLock lock(mu_);
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  for (auto& [id, hook] : hooks_) hook();
  hooks_.clear();
}

std::unique_ptr<Thread> Thread::Start(Routine routine) {
  std::unique_ptr<Thread> t = Deferred();
  if (!t->Launch(std::move(routine))) return nullptr;
  return t;
}

std::unique_ptr<Thread> Thread::Deferred() {
  std::unique_ptr<Thread> t(new Thread());
  MutexLock lock(t->join_mu_);  // no one can join yet; the lock only states who owns settled_
  t->settled_ = false;
  return t;
}

bool Thread::Launch(Routine routine) {
  MutexLock lock(join_mu_);
  try {
    thread_ = std::thread([this, routine = std::move(routine)]() mutable {
      const uint32_t code = routine(token_);
      exit_code_.store(code, std::memory_order_release);
      finished_.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    // The platform could not create a thread.
    exit_code_.store(kExitFailed, std::memory_order_release);
    finished_.store(true, std::memory_order_release);
    settled_ = true;
    settled_cv_.NotifyAll();
    return false;
  }
  settled_ = true;
  settled_cv_.NotifyAll();
  return true;
}

bool Thread::LaunchOn(WorkerPool& pool, Routine routine) {
  {
    MutexLock lock(join_mu_);
    pooled_ = true;
  }
  const bool started = pool.Run([this, routine = std::move(routine)]() mutable {
    const uint32_t code = routine(token_);
    routine = nullptr;  // what it captured goes before anyone sees it finished
    MutexLock lock(join_mu_);
    exit_code_.store(code, std::memory_order_release);
    finished_.store(true, std::memory_order_release);
    settled_cv_.NotifyAll();
    // Nothing of this Thread is touched after the lock is let go: a joiner may destroy it.
  });
  MutexLock lock(join_mu_);
  if (!started) {
    exit_code_.store(kExitFailed, std::memory_order_release);
    finished_.store(true, std::memory_order_release);
  }
  settled_ = true;
  settled_cv_.NotifyAll();
  return started;
}

void Thread::Abandon(uint32_t code) {
  MutexLock lock(join_mu_);
  exit_code_.store(code, std::memory_order_release);
  finished_.store(true, std::memory_order_release);
  settled_ = true;
  settled_cv_.NotifyAll();
}

Thread::~Thread() {
  MutexLock lock(join_mu_);
  while (pooled_ && !Finished()) settled_cv_.Wait(join_mu_);
  if (thread_.joinable()) thread_.join();
}

uint32_t Thread::Join() {
  MutexLock lock(join_mu_);
  while (!settled_ || (pooled_ && !Finished())) settled_cv_.Wait(join_mu_);
  if (thread_.joinable()) thread_.join();
  return exit_code_.load(std::memory_order_acquire);
}

std::optional<uint32_t> Thread::ExitCode() const {
  if (!Finished()) return std::nullopt;
  return exit_code_.load(std::memory_order_acquire);
}

}  // namespace dryx
