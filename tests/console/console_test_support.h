// Helpers of the console tests: a Console that keeps what is written, a fake core with scripted
// answers, and a reader of PNG files.
#pragma once

#include <png.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/front_end_port.h"
#include "platform/console.h"
#include "platform/mutex.h"

namespace dryx::testing {

class RecordingConsole final : public Console {
 public:
  void Write(std::string_view text) override {
    MutexLock lock(mu_);
    text_.append(text);
  }
  // Everything written since the last Take.
  std::string Take() {
    MutexLock lock(mu_);
    std::string out;
    out.swap(text_);
    return out;
  }

 private:
  Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// Records the calls of the front end's thread, in order, as short words ("call", "add PATH",
// "begin", "await", "finish", "close ID", "exit", "exit-kill", "shutdown").
class FakeCore final : public FrontEndPort {
 public:
  void CallForSlaves() override { calls.push_back("call"); }
  std::string AddFile(const std::string& path) override {
    calls.push_back("add " + path);
    return add_refusal;
  }
  std::string CheckRequest(const StagedRequest&) override { return check_refusal; }
  void BeginHandOver(const StagedRequest& request) override {
    calls.push_back("begin");
    begun = request;
  }
  bool AwaitHandOver(int) override {
    calls.push_back("await");
    if (awaits_before_answer > 0) {
      --awaits_before_answer;
      return false;
    }
    return true;
  }
  HandOverResult FinishHandOver() override {
    calls.push_back("finish");
    return result;
  }
  void ClosePreview(uint32_t id) override { calls.push_back("close " + std::to_string(id)); }
  void Exit(bool kill) override { calls.push_back(kill ? "exit-kill" : "exit"); }
  void Shutdown() override { calls.push_back("shutdown"); }
  std::vector<std::string> Lines(ListId list) override {
    MutexLock lock(lines_mu);
    return lines[list];
  }
  void SetLines(ListId list, std::vector<std::string> new_lines) {
    MutexLock lock(lines_mu);
    lines[list] = std::move(new_lines);
  }
  int SlaveCount() override { return slaves.load(); }

  // Scripted answers.
  std::string add_refusal;
  std::string check_refusal;
  int awaits_before_answer = 0;
  HandOverResult result{true, 1, ""};
  Mutex lines_mu;
  std::map<ListId, std::vector<std::string>> lines GUARDED_BY(lines_mu);
  std::atomic<int> slaves{0};  // changed by helper threads of the tests

  // Recorded.
  std::vector<std::string> calls;
  std::optional<StagedRequest> begun;
};

struct PngImage {
  uint32_t width = 0;
  uint32_t height = 0;
  bool rgb8 = false;         // the file itself is 8-bit RGB without alpha
  std::vector<uint8_t> rgb;  // rows top to bottom, 3 bytes per pixel
};

// Reads a PNG file; empty optional when it is not one.
inline std::optional<PngImage> ReadPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  PngImage out;
  out.width = image.width;
  out.height = image.height;
  out.rgb8 = image.format == PNG_FORMAT_RGB;
  image.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace dryx::testing
