// What the end-to-end tests and the rebalancing benchmark share: a console and an observer that
// record what the coordinator reports, bounded waits on what they record, the loopback addresses
// of each test, the sample scenes, and the reference picture (the slave's renderer run here on
// the whole picture). No test framework here, so the benchmark can use it too.
#pragma once

#include <arpa/inet.h>

#include <algorithm>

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

#include "coordinator/coordinator.h"
#include "coordinator/front_end_port.h"
#include "core/observer.h"
#include "platform/console.h"
#include "slave/local_render.h"
#include "slave/scene.h"

namespace dryx::e2e {

// a.b.c.d in network byte order.
inline uint32_t Ip(int a, int b, int c, int d) {
  return htonl((static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) |
               (static_cast<uint32_t>(c) << 8) | static_cast<uint32_t>(d));
}
// The addresses of test number `n` (1 to 63): the coordinator binds 127.0.7.n, its slaves are
// 127.0.8.(4n + k), k from 0 to 3. No two tests share an address, so parallel runs never meet.
inline uint32_t CoordinatorAddress(int n) { return Ip(127, 0, 7, n); }
inline uint32_t SlaveAddress(int n, int k) { return Ip(127, 0, 8, 4 * n + k); }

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

// The coordinator's console, line by line.
class CapturingConsole : public Console {
 public:
  explicit CapturingConsole(Changes& changes) : changes_(changes) {}

  void Write(std::string_view text) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (char c : text) {
        if (c == '\n') {
          lines_.push_back(partial_);
          partial_.clear();
        } else {
          partial_ += c;
        }
      }
    }
    changes_.Notify();
  }
  [[nodiscard]] std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  [[nodiscard]] bool HasLine(const std::string& line) {
    for (const std::string& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  [[nodiscard]] bool HasLineContaining(const std::string& part) {
    for (const std::string& l : Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  [[nodiscard]] int CountContaining(const std::string& part) {
    int n = 0;
    for (const std::string& l : Lines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  Changes& changes_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::string partial_;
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

// A scene of examples/scenes: the files to pick, in order (the main scene file last, as the
// last .RYX file in slot order is the main one), and the main file's name.
struct SampleScene {
  std::vector<std::string> files;
  std::string main_file;
};
inline std::string ScenesDir() { return std::string(DRYX_SOURCE_DIR) + "/examples/scenes"; }
inline SampleScene RoomScene() {
  return {{ScenesDir() + "/room-materials.ryx", ScenesDir() + "/room.ryx"}, "room.ryx"};
}
inline SampleScene SpheresScene() { return {{ScenesDir() + "/spheres.ryx"}, "spheres.ryx"}; }
inline SampleScene TowersScene() { return {{ScenesDir() + "/towers.ryx"}, "towers.ryx"}; }

// What the Add File and OK of a front end do with a sample scene: its files added, a width x
// height request (anti-aliasing with threshold `aa` when not empty) handed over. Returns the new
// request's id, or 0 with `error` saying why not.
inline uint32_t HandOverRequest(FrontEndPort& port, const SampleScene& scene, uint32_t width,
                                uint32_t height, const std::string& aa, int wait_ms,
                                std::string& error) {
  for (const std::string& f : scene.files) {
    if (std::string refused = port.AddFile(f); !refused.empty()) {
      error = f + ": " + refused;
      return 0;
    }
  }
  StagedRequest r;
  r.width = width;
  r.height = height;
  r.aa_enabled = aa.empty() ? 0 : 1;
  for (size_t i = 0; i < aa.size() && i < 3; ++i) r.aa_threshold[i] = aa[i];
  if (std::string refused = port.CheckRequest(r); !refused.empty()) {
    error = refused;
    return 0;
  }
  port.BeginHandOver(r);
  if (!port.AwaitHandOver(wait_ms)) {
    error = "the request was not accepted";
    return 0;
  }
  const HandOverResult result = port.FinishHandOver();
  if (!result.accepted) error = result.refusal;
  return result.accepted ? result.request_id : 0;
}

// The slave's renderer on the whole picture: rows of 3 x width bytes, blue, green, red. Empty,
// with `error` set, when the scene cannot be loaded.
inline std::vector<uint8_t> ReferencePicture(const SampleScene& scene, uint32_t width,
                                             uint32_t height, const std::string& aa,
                                             std::string& error) {
  slave::ScenePtr s = slave::LoadScene(ScenesDir(), scene.main_file, error);
  if (!s) return {};
  slave::RenderSettings settings{width, height, !aa.empty(), aa.empty() ? 0 : std::stod(aa)};
  return slave::RenderWholePicture(*s, settings);
}

// Compares a picture (rows `stride` apart) with a reference (rows 3 x width apart). Empty
// when they are byte-identical; else where they differ.
inline std::string PictureDifference(const Picture& picture, const std::vector<uint8_t>& ref) {
  const size_t row = 3 * size_t{picture.width()};
  if (ref.size() != row * picture.height()) return "the reference has the wrong size";
  const std::vector<uint8_t> got = picture.Snapshot();
  int rows_differing = 0;
  std::string first;
  for (uint32_t y = 0; y < picture.height(); ++y) {
    const uint8_t* a = got.data() + y * picture.stride();
    const uint8_t* b = ref.data() + y * row;
    if (std::equal(a, a + row, b)) continue;
    if (rows_differing++ == 0) {
      size_t x = 0;
      while (a[x] == b[x]) ++x;
      first = "row " + std::to_string(y) + " first differs at column " + std::to_string(x / 3);
    }
  }
  if (rows_differing == 0) return "";
  return std::to_string(rows_differing) + " rows differ; " + first;
}

}  // namespace dryx::e2e
