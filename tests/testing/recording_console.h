// RecordingConsole: a Console that keeps everything written to it, for tests that check the
// coordinator's printed lines exactly. Safe to use from several threads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace dryx::testkit {

class RecordingConsole final : public Console {
 public:
  void Write(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(text);
  }
  [[nodiscard]] std::string text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace dryx::testkit
