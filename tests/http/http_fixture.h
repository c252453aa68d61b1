// WebTest: a coordinator with the web side beside it (as the console's --http puts it), on the
// test's own loopback address, with reference slaves as child processes, and httplib's client
// to talk to it. The coordinator's reports reach both a RecordingObserver (for the tests' own
// waits) and the web side; every call of the web side goes through a SharedPort, as in the
// program.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <png.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/shared_port.h"
#include "core/observer.h"
#include "e2e/e2e_fixture.h"
#include "ui/http/http_front_end.h"

namespace dryx::http_test {

using e2e::CoordinatorAddress;
using e2e::SlaveAddress;
using nlohmann::json;
using testing::Site;

inline constexpr int kWebPort = 8080;
inline constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// Polls `holds` until it is true or `timeout_ms` passes (the web side is looked at from
// outside, over HTTP, so there is nothing to wait on but its answers).
inline bool Eventually(const std::function<bool()>& holds, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A PNG's pixels as the picture holds them (rows of 3 x width bytes, blue, green, red).
inline std::vector<uint8_t> DecodePngToBgr(const std::string& bytes, uint32_t& width,
                                           uint32_t& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  image.format = PNG_FORMAT_BGR;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  width = image.width;
  height = image.height;
  return pixels;
}

class WebTest : public ::testing::Test {
 protected:
  // `state_dir`: the coordinator's --state directory ("" : none).
  void StartFarm(Site site, HttpLimits limits = {}, const std::string& state_dir = "") {
    site_ = site;
    CoordinatorOptions o;
    o.timeouts.reply_wait_ms = 2000;
    o.timeouts.connect_ms = 2000;
    o.timeouts.io_wait_ms = 5000;
    o.timeouts.keepalive = KeepAlive{true, 1, 1, 2};
    o.bind_address = CoordinatorAddress(site);
    o.broadcast_address = SlaveAddress(site, 0);
    o.log = &console_;
    o.errors = &console_;
    o.state_dir = state_dir;
    HttpSettings settings;
    settings.listen.address = DottedAddress(CoordinatorAddress(site));
    settings.listen.port = kWebPort;
    settings.token = kToken;
    settings.limits = limits;
    web_ = std::make_unique<HttpFrontEnd>(settings);
    fan_ = std::make_unique<FanOutObserver>(
        std::vector<CoordinatorObserver*>{&observer_, &web_->observer()});
    coordinator_ = std::make_unique<Coordinator>(o, *fan_);
    port_ = std::make_unique<SharedPort>(*coordinator_);
    ASSERT_TRUE(coordinator_->Start());
    ASSERT_TRUE(web_->Start(*port_, console_));
  }

  // Ends the run: slaves, web side, coordinator (StartFarm may begin another).
  void StopFarm() {
    slaves_.clear();
    if (web_) web_->Stop();
    if (coordinator_) coordinator_->Shutdown();
    port_.reset();
    coordinator_.reset();
    fan_.reset();
    web_.reset();
  }

  void TearDown() override {
    StopFarm();
    if (HasFailure()) {
      std::cerr << "---- coordinator console ----\n";
      for (const std::string& l : console_.Lines()) std::cerr << l << "\n";
    }
  }

  // A reference slave, admitted before this returns.
  void StartSlave(int k, uint32_t power, const std::vector<std::string>& extra = {}) {
    std::string error;
    auto launched = testing::SlaveProcess::Launch(
        testing::AnnouncingSlave(SlaveAddress(site_, k), power, CoordinatorAddress(site_), extra),
        error);
    ASSERT_NE(launched, nullptr) << error;
    ASSERT_TRUE(launched->WaitForOutput("Slave ready on ", e2e::kAdmitMs));
    slaves_.push_back(std::move(launched));
    const size_t want = slaves_.size();
    ASSERT_TRUE(Eventually([&] { return Farm()["slaves"].size() == want; }, e2e::kAdmitMs));
  }

  [[nodiscard]] std::string Base() const {
    return "http://" + DottedAddress(CoordinatorAddress(site_)) + ":" + std::to_string(kWebPort);
  }
  // A client that carries the token (or `token` instead, when given).
  [[nodiscard]] std::unique_ptr<httplib::Client> Client(const std::string& token = kToken) const {
    auto c = std::make_unique<httplib::Client>(Base());
    if (!token.empty()) c->set_bearer_token_auth(token.c_str());
    c->set_read_timeout(30, 0);
    return c;
  }
  json GetJson(const std::string& path) {
    const httplib::Result r = Client()->Get(path);
    if (!r || r->status != 200) return nullptr;
    return json::parse(r->body, nullptr, false);
  }
  json Farm() { return GetJson("/api/v1/farm"); }
  json RequestView(uint32_t id) { return GetJson("/api/v1/requests/" + std::to_string(id)); }

  // A multipart submit of files given by name and content.
  httplib::Result Submit(const std::vector<std::pair<std::string, std::string>>& files,
                         const std::string& width, const std::string& height,
                         const std::string& threshold = "", const std::string& token = kToken) {
    httplib::MultipartFormDataItems items{
        {"width", width, "", ""}, {"height", height, "", ""}, {"threshold", threshold, "", ""}};
    for (const auto& [name, content] : files) {
      items.push_back({"files", content, name, "application/octet-stream"});
    }
    return Client(token)->Post("/api/v1/requests", items);
  }
  // The sample scene's files, by their base names.
  static std::vector<std::pair<std::string, std::string>> SceneFiles(const e2e::SampleScene& s) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& path : s.files) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      files.emplace_back(std::filesystem::path(path).filename().string(), text.str());
    }
    return files;
  }
  // Submits and returns the new request's id (0, with a failure, when refused).
  uint32_t SubmitScene(const e2e::SampleScene& scene, uint32_t w, uint32_t h,
                       const std::string& aa = "") {
    const httplib::Result r = Submit(SceneFiles(scene), std::to_string(w), std::to_string(h), aa);
    EXPECT_TRUE(r);
    if (!r) return 0;
    EXPECT_EQ(r->status, 201) << r->body;
    const json j = json::parse(r->body, nullptr, false);
    return j.is_object() ? j.value("id", 0u) : 0u;
  }
  bool WaitOutcome(uint32_t id, const std::string& outcome, int timeout_ms = e2e::kRenderMs) {
    return Eventually(
        [&] {
          const json view = RequestView(id);  // null while the web side turns this client away
          return view.is_object() && view.value("outcome", "") == outcome;
        },
        timeout_ms);
  }

  Site site_ = Site::kFakes;
  testing::RecordingLog console_;
  testing::Changes changes_;
  testing::RecordingObserver observer_{changes_};
  std::unique_ptr<HttpFrontEnd> web_;
  std::unique_ptr<FanOutObserver> fan_;
  std::unique_ptr<Coordinator> coordinator_;
  std::unique_ptr<SharedPort> port_;
  std::vector<std::unique_ptr<testing::SlaveProcess>> slaves_;
};

}  // namespace dryx::http_test
