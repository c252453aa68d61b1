#include "platform/worker_pool.h"

#include <system_error>
#include <utility>

namespace dryx {

WorkerPool::~WorkerPool() {
  std::vector<std::thread> all;
  {
    MutexLock lock(mu_);
    stop_ = true;
    cv_.NotifyAll();
    all.swap(threads_);
  }
  for (std::thread& t : all) t.join();
}

bool WorkerPool::Run(Work work) {
  {
    MutexLock lock(mu_);
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(work));
      cv_.NotifyOne();
      return true;
    }
  }
  return Spawn(std::move(work));
}

bool WorkerPool::Reserve(size_t n) {
  while (workers() < n) {
    if (!Spawn(nullptr)) return false;
  }
  return true;
}

size_t WorkerPool::workers() const {
  MutexLock lock(mu_);
  return threads_.size();
}

size_t WorkerPool::idle() const {
  MutexLock lock(mu_);
  return idle_;
}

bool WorkerPool::Spawn(Work first) {
  const bool ahead = !first;
  std::thread t;
  try {
    t = std::thread([this, first = std::move(first)]() mutable { Loop(std::move(first)); });
  } catch (const std::system_error&) {
    return false;  // the platform could not create a thread
  }
  MutexLock lock(mu_);
  threads_.push_back(std::move(t));
  // A worker made ahead counts as idle from here (not before the thread is there, or a Run could
  // queue work for a worker that never comes), so a Run may hand it work before it has begun to
  // wait: it finds the work queued when it does.
  if (ahead) ++idle_;
  return true;
}

void WorkerPool::Loop(Work first) {
  bool counted = !first;  // made ahead: Spawn counted it idle already
  if (first) first();
  first = nullptr;  // what the routine captured goes before the worker waits
  for (;;) {
    Work work;
    {
      MutexLock lock(mu_);
      if (!counted) ++idle_;
      counted = false;
      while (queue_.empty() && !stop_) cv_.Wait(mu_);
      --idle_;
      if (queue_.empty()) return;  // stop_, and nothing left to run
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

}  // namespace dryx
