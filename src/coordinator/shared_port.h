// SharedPort: one coordinator driven by two front ends at once (the console and the web side).
// The core's front-end calls expect one caller at a time (the pending files and the staging
// record have no lock of their own, and each socket has one sending thread), so every call that
// changes something goes through one mutex here; the reads that are safe from any thread
// (the lists, the figures, the outcomes) go straight through and never wait for it.
//
// Exclusive runs a whole sequence (the files of a submit, its hand-over) under the mutex, so no
// console command lands in the middle of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/front_end_port.h"
#include "core/observer.h"
#include "platform/log.h"
#include "platform/mutex.h"

namespace dryx {

class SharedPort final : public FrontEndPort {
 public:
  explicit SharedPort(FrontEndPort& inner) : inner_(inner) {}

  // Runs `sequence` on the real port with the mutex held; `sequence` must not call this port.
  void Exclusive(const std::function<void(FrontEndPort&)>& sequence) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    sequence(inner_);
  }

  void CallForSlaves() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    inner_.CallForSlaves();
  }
  void CallForSlavesAt(std::string_view names) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    inner_.CallForSlavesAt(names);
  }
  [[nodiscard]] std::string AddFile(const std::string& path) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return inner_.AddFile(path);
  }
  [[nodiscard]] std::string CheckRequest(const StagedRequest& request) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return inner_.CheckRequest(request);
  }
  void BeginHandOver(const StagedRequest& request) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    inner_.BeginHandOver(request);
  }
  [[nodiscard]] bool AwaitHandOver(int timeout_ms) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return inner_.AwaitHandOver(timeout_ms);
  }
  [[nodiscard]] HandOverResult FinishHandOver() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return inner_.FinishHandOver();
  }
  void ClosePreview(uint32_t request_id) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    inner_.ClosePreview(request_id);
  }
  void Exit(bool kill_slaves) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    inner_.Exit(kill_slaves);
  }
  void Shutdown() override { inner_.Shutdown(); }  // safe from two threads at once
  [[nodiscard]] std::vector<std::string> Lines(ListId list) override { return inner_.Lines(list); }
  [[nodiscard]] int SlaveCount() override { return inner_.SlaveCount(); }
  [[nodiscard]] std::string CancelRequest(uint32_t request_id) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return inner_.CancelRequest(request_id);
  }
  [[nodiscard]] FarmProgress Progress() override { return inner_.Progress(); }
  [[nodiscard]] OutcomeReport Outcome(uint32_t request_id) override {
    return inner_.Outcome(request_id);
  }
  [[nodiscard]] std::vector<PendingFile> PendingFiles() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return inner_.PendingFiles();
  }
  [[nodiscard]] std::string RemoveFile(const std::string& path) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return inner_.RemoveFile(path);
  }
  [[nodiscard]] std::vector<HistoryEntry> History(int n) override { return inner_.History(n); }
  [[nodiscard]] std::string PrepareResubmit(uint32_t request_id, StagedRequest& staged) override
      EXCLUDES(mu_) {
    MutexLock lock(mu_);  // it changes the pending files
    return inner_.PrepareResubmit(request_id, staged);
  }
  [[nodiscard]] std::string KeptPicture(uint32_t request_id) override {
    return inner_.KeptPicture(request_id);
  }

 private:
  FrontEndPort& inner_;
  Mutex mu_;  // taken with no core lock held; the core's own locks come after it
};

// A front end that runs beside the main one (the console) on the same coordinator: it sees
// every core report through `observer()` (a FanOutObserver), starts once the coordinator is
// up, with the SharedPort both use, and stops before the coordinator shuts down.
class SideFrontEnd {
 public:
  virtual ~SideFrontEnd() = default;
  [[nodiscard]] virtual CoordinatorObserver& observer() = 0;
  // False, with one line on `out`, when it cannot start (the program then ends with 1).
  [[nodiscard]] virtual bool Start(SharedPort& port, Log& out) = 0;
  virtual void Stop() = 0;
};

}  // namespace dryx
