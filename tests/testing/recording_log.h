// RecordingLog: a log that keeps everything written to it, for tests that check printed lines
// exactly. It serves both sides: the coordinator's Log (Put, text with its own line ends, at a
// level) and the slave's output (Print, one line without its end, recorded as the line and
// "\n", at the operator level).
//
// It keeps each write as it came (writes(), HasWrite, WritesAt a level) and their
// concatenation, read whole (text(), Take) or as complete lines (Lines, HasLine,
// CountContaining); a line still without its end is not a line yet. The waits are bounded and
// wake on each write.
//
// Options: `echo_prefix`, when set, echoes each write to standard output behind it (so a failing
// test's output shows that side's lines); `on_write` is called after each write, outside the
// recorder's lock, for a wake-up shared with other recorders.
//
// Thread-safe: any thread may write and read at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "slave/server/slave_output.h"

namespace dryx::testing {

struct RecordingLogOptions {
  std::string echo_prefix{};
  std::function<void()> on_write{};
};

class RecordingLog final : public Log, public slave::SlaveOutput {
 public:
  using Options = RecordingLogOptions;
  static constexpr std::chrono::milliseconds kWaitBound{10'000};

  RecordingLog() = default;
  explicit RecordingLog(Options options) : options_(std::move(options)) {}
  RecordingLog(const RecordingLog&) = delete;
  RecordingLog& operator=(const RecordingLog&) = delete;

  void Put(Level level, std::string_view text) override { Record(level, std::string(text)); }
  void Print(std::string_view line) override { Record(Level::kOperator, std::string(line) + "\n"); }

  // Everything written, as one text.
  [[nodiscard]] std::string text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  // Everything written since the last Take or Clear.
  [[nodiscard]] std::string Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    out.swap(text_);
    writes_.clear();
    levels_.clear();
    lines_.clear();
    partial_.clear();
    return out;
  }
  void Clear() { (void)Take(); }

  // Each write as it came (one Printf is one write).
  [[nodiscard]] std::vector<std::string> writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  [[nodiscard]] bool HasWrite(std::string_view write) const {
    std::lock_guard<std::mutex> lock(mu_);
    return HasWriteLocked(write);
  }
  // The writes made at `level`, in order.
  [[nodiscard]] std::vector<std::string> WritesAt(Level level) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> at;
    for (size_t i = 0; i < writes_.size(); ++i) {
      if (levels_[i] == level) at.push_back(writes_[i]);
    }
    return at;
  }

  // The complete lines, without their ends.
  [[nodiscard]] std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  [[nodiscard]] bool HasLine(std::string_view line) const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  [[nodiscard]] bool HasLineContaining(std::string_view part) const {
    return CountContaining(part) > 0;
  }
  // How many lines hold `part`.
  [[nodiscard]] int CountContaining(std::string_view part) const {
    std::lock_guard<std::mutex> lock(mu_);
    return CountContainingLocked(part);
  }

  // Waits until some write equals `write`, at most `timeout`.
  [[nodiscard]] bool WaitForWrite(std::string_view write,
                                  std::chrono::milliseconds timeout = kWaitBound) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return HasWriteLocked(write); });
  }
  // Waits until some line holds `part`, at most `timeout`.
  [[nodiscard]] bool WaitForLineContaining(std::string_view part,
                                           std::chrono::milliseconds timeout = kWaitBound) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return CountContainingLocked(part) > 0; });
  }

 private:
  void Record(Level level, std::string text) {
    if (!options_.echo_prefix.empty()) {
      std::printf("%s%s", options_.echo_prefix.c_str(), text.c_str());
      std::fflush(stdout);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += text;
      for (char c : text) {
        if (c != '\n') {
          partial_ += c;
          continue;
        }
        lines_.push_back(std::move(partial_));
        partial_.clear();
      }
      writes_.push_back(std::move(text));
      levels_.push_back(level);
    }
    changed_.notify_all();
    if (options_.on_write) options_.on_write();
  }

  bool HasWriteLocked(std::string_view write) const {
    return std::find(writes_.begin(), writes_.end(), write) != writes_.end();
  }
  int CountContainingLocked(std::string_view part) const {
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }

  const Options options_{};
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::string text_;
  std::vector<std::string> writes_;
  std::vector<Level> levels_;  // of each write
  std::vector<std::string> lines_;
  std::string partial_;  // the last line, until its end is written
};

}  // namespace dryx::testing
