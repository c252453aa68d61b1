// What an in-process coordinator reports, recorded for tests and benchmarks: RecordingObserver
// keeps every list change, preview, caption and finished request it is told of, and Changes is
// the wake-up that it (and a RecordingLog whose on_write notifies it) shares, so that one
// bounded wait covers conditions on both. No test framework here, so the benchmarks use it too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/observer.h"

namespace dryx::testing {

// A wake-up shared by everything that records: whoever waits re-checks its condition after
// each change, and at least every 20 ms for conditions nothing announces.
class Changes {
 public:
  void Notify() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  // Waits until `condition` holds, at most `timeout_ms`. The condition is evaluated without
  // this object's lock, so it may call into the coordinator.
  bool Until(const std::function<bool()>& condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen = count_;
      }
      if (condition()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return count_ != seen; });
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

// What the core tells a front end: list changes, previews, captions, finished requests.
class RecordingObserver : public CoordinatorObserver {
 public:
  explicit RecordingObserver(Changes& changes) : changes_(changes) {}

  void OnListChange(const ListChange& change) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      changes_list_.push_back(change);
    }
    changes_.Notify();
  }
  void OnPreviewOpen(uint32_t id, uint32_t, uint32_t,
                     std::shared_ptr<const Picture> picture) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      pictures_[id] = std::move(picture);
    }
    changes_.Notify();
  }
  void OnPictureChanged(uint32_t id) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++repaints_[id];
  }
  void OnCaption(uint32_t id, const std::string& caption) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      captions_[id].push_back(caption);
    }
    changes_.Notify();
  }
  void OnRequestFinished(uint32_t id) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished_.insert(id);
    }
    changes_.Notify();
  }

  [[nodiscard]] std::shared_ptr<const Picture> picture(uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pictures_.find(id);
    return it == pictures_.end() ? nullptr : it->second;
  }
  [[nodiscard]] bool finished(uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    return finished_.count(id) != 0;
  }
  [[nodiscard]] std::vector<std::string> captions(uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    return captions_[id];
  }
  [[nodiscard]] uint64_t repaints(uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    return repaints_[id];
  }
  // Every line ever added to `list`, in order.
  [[nodiscard]] std::vector<std::string> Added(ListId list) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const ListChange& c : changes_list_) {
      if (c.list == list && c.kind == ListChange::Kind::kAdded) out.push_back(c.text);
    }
    return out;
  }
  [[nodiscard]] bool EverAdded(ListId list, const std::string& line) {
    for (const std::string& l : Added(list)) {
      if (l == line) return true;
    }
    return false;
  }
  // The lines of `list` as they were right after `line` was first added to `when` (replayed
  // from the ordered changes, so exact whatever happened later); empty when it never was.
  [[nodiscard]] std::vector<std::string> ListWhen(ListId list, ListId when,
                                                  const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> lines;
    for (const ListChange& c : changes_list_) {
      if (c.list == list) {
        if (c.kind == ListChange::Kind::kAdded) {
          lines.insert(lines.begin() + c.index, c.text);
        } else if (c.index >= 0 && c.index < static_cast<int>(lines.size())) {
          lines.erase(lines.begin() + c.index);
        }
      }
      if (c.list == when && c.kind == ListChange::Kind::kAdded && c.text == line) return lines;
    }
    return {};
  }

 private:
  Changes& changes_;
  std::mutex mu_;
  std::vector<ListChange> changes_list_;
  std::map<uint32_t, std::shared_ptr<const Picture>> pictures_;
  std::map<uint32_t, uint64_t> repaints_;
  std::map<uint32_t, std::vector<std::string>> captions_;
  std::set<uint32_t> finished_;
};

}  // namespace dryx::testing
