// CoordinatorTest: one coordinator on the test's own loopback address with short time limits,
// reference slaves as child processes and scripted slaves in process, and the verbs the
// end-to-end tests are written in (start a slave, submit a request, wait for it, check the
// picture and the quiet state at the end). On failure (or with DRYX_E2E_VERBOSE set) it prints
// the coordinator's console; each child slave prints its own output on failure, and here too
// with DRYX_E2E_VERBOSE.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "testing/scripted_slave.h"

namespace dryx::e2e {

// Generous bounds for waits that end on their own (sanitizer builds are slow); the protocol's
// own time limits are what the tests shorten.
inline constexpr int kAdmitMs = 10'000;
inline constexpr int kRenderMs = 120'000;
inline constexpr int kQuietMs = 10'000;

class CoordinatorTest : public ::testing::Test {
 protected:
  // Short protocol waits, so that failure paths take seconds.
  static CoordinatorOptions ShortOptions() {
    CoordinatorOptions o;
    o.timeouts.reply_wait_ms = 2000;
    o.timeouts.connect_ms = 2000;
    o.timeouts.io_wait_ms = 5000;
    o.timeouts.keepalive = KeepAlive{true, 1, 1, 2};
    return o;
  }

  // The coordinator of the test at `site`. CALLSLAVES, should anything send it, goes to the
  // test's first slave address, never to a broadcast address.
  void StartCoordinator(Site site, CoordinatorOptions o = ShortOptions()) {
    site_ = site;
    o.bind_address = CoordinatorAddress(site);
    o.broadcast_address = SlaveAddress(site, 0);
    o.log = &console_;
    o.errors = &console_;
    coordinator_ = std::make_unique<Coordinator>(o, observer_);
    ASSERT_TRUE(coordinator_->Start());
  }

  void TearDown() override {
    if (coordinator_) coordinator_->Shutdown();
    const bool verbose = std::getenv("DRYX_E2E_VERBOSE") != nullptr;
    if (!HasFailure() && !verbose) return;
    std::cerr << "---- coordinator console ----\n";
    for (const std::string& l : console_.Lines()) std::cerr << l << "\n";
    if (!verbose || HasFailure()) return;
    for (const auto& s : slaves_) {
      std::cerr << "---- slave " << s->address() << " ----\n" << s->Output();
    }
  }

  Coordinator& coordinator() { return *coordinator_; }
  Store& store() { return coordinator_->store(); }
  std::vector<std::string> Lines(ListId list) { return coordinator_->lists().Lines(list); }
  bool Until(const std::function<bool()>& condition, int timeout_ms) {
    return changes_.Until(condition, timeout_ms);
  }
  bool Listed(ListId list, const std::string& line) {
    for (const std::string& l : Lines(list)) {
      if (l == line) return true;
    }
    return false;
  }
  bool WaitListed(ListId list, const std::string& line, int timeout_ms = kAdmitMs) {
    return Until([&] { return Listed(list, line); }, timeout_ms);
  }
  // Waits until `line` has been added to `list`, whether or not it is still there (a slave's
  // IDLE line lasts only an instant when a waiting job is given to it at once).
  bool WaitAdded(ListId list, const std::string& line, int timeout_ms = kAdmitMs) {
    return Until([&] { return observer_.EverAdded(list, line); }, timeout_ms);
  }
  bool WaitConsole(const std::string& line, int timeout_ms) {
    return Until([&] { return console_.HasLine(line); }, timeout_ms);
  }

  // A scripted slave on SlaveAddress(site_, k) that has announced itself with `power` and, when
  // `listed`, is in the Slaves list (a slave that may be refused is not waited for).
  testing::ScriptedSlave& AddScripted(int k, uint32_t power, bool listed = true) {
    scripted_.push_back(std::make_unique<testing::ScriptedSlave>(SlaveAddress(site_, k)));
    testing::ScriptedSlave& s = *scripted_.back();
    EXPECT_EQ(s.error(), "");
    s.Announce(CoordinatorAddress(site_), power);
    if (listed) EXPECT_TRUE(WaitAdded(ListId::kSlaves, NewSlaveLine(s.address(), power)));
    return s;
  }

  // A reference slave on SlaveAddress(site_, k) that announces itself, ready and admitted before
  // this returns (so slaves take Slave Table slots in the order they are started). Null only when
  // it could not be launched at all.
  SlaveProcess* StartSlave(int k, uint32_t power, const std::vector<std::string>& extra = {}) {
    const uint32_t address = SlaveAddress(site_, k);
    std::string error;
    auto launched = SlaveProcess::Launch(
        testing::AnnouncingSlave(address, power, CoordinatorAddress(site_), extra), error);
    EXPECT_NE(launched, nullptr) << error;
    if (launched == nullptr) return nullptr;
    slaves_.push_back(std::move(launched));
    SlaveProcess* s = slaves_.back().get();
    EXPECT_TRUE(s->WaitForOutput("Slave ready on ", kAdmitMs)) << "not ready: " << s->address();
    const std::string line =
        DottedAddress(address) + ", power = " + std::to_string(power) + " [IDLE]";
    EXPECT_TRUE(WaitAdded(ListId::kSlaves, line)) << "not admitted: " << line;
    return s;
  }

  // Picks the scene's files and hands a width x height request over; returns its id (0 when
  // refused).
  uint32_t Submit(const SampleScene& scene, uint32_t width, uint32_t height,
                  const std::string& aa = "") {
    std::string error;
    const uint32_t id = HandOverRequest(*coordinator_, scene, width, height, aa, kAdmitMs, error);
    EXPECT_NE(id, 0u) << error;
    return id;
  }

  bool WaitFinished(uint32_t request_id, int timeout_ms = kRenderMs) {
    return Until([&] { return observer_.finished(request_id); }, timeout_ms);
  }

  // The request's picture equals the slave's own render of the whole picture, byte for byte.
  void ExpectPictureExact(uint32_t request_id, const SampleScene& scene, uint32_t width,
                          uint32_t height, const std::string& aa = "") {
    std::shared_ptr<const Picture> p = observer_.picture(request_id);
    ASSERT_NE(p, nullptr);
    std::string error;
    const std::vector<uint8_t> reference = ReferencePicture(scene, width, height, aa, error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(PictureDifference(*p, reference), "");
  }

  // The request's picture equals the pattern that scripted slaves sent (PatternPicture).
  void ExpectPatternPicture(uint32_t request_id, uint32_t width, uint32_t height, uint8_t salt) {
    std::shared_ptr<const Picture> p = observer_.picture(request_id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(PictureDifference(*p, PatternPicture(width, height, salt)), "");
  }

  // The end of every test: no request and no job listed, exactly `survivors` listed and idle,
  // and no runner thread left.
  void ExpectQuiet(const std::vector<std::pair<uint32_t, uint32_t>>& survivors) {
    std::vector<std::string> idle;
    for (const auto& [address, power] : survivors) {
      idle.push_back(DottedAddress(address) + " power = " + std::to_string(power) + " [IDLE]");
    }
    std::sort(idle.begin(), idle.end());
    EXPECT_TRUE(Until(
        [&] {
          std::vector<std::string> slaves = Lines(ListId::kSlaves);
          std::sort(slaves.begin(), slaves.end());
          return Lines(ListId::kRequests).empty() && Lines(ListId::kJobs).empty() && slaves == idle;
        },
        kQuietMs));
    EXPECT_EQ(Lines(ListId::kRequests), std::vector<std::string>{});
    EXPECT_EQ(Lines(ListId::kJobs), std::vector<std::string>{});
    std::vector<std::string> slaves = Lines(ListId::kSlaves);
    std::sort(slaves.begin(), slaves.end());
    EXPECT_EQ(slaves, idle);
    EXPECT_TRUE(Until([&] { return store().runners.running() == 0; }, kQuietMs))
        << store().runners.running() << " runner threads still running";
  }

  Site site_ = Site::kFakes;
  Changes changes_;
  RecordingLog console_{{.on_write = [this] { changes_.Notify(); }}};
  RecordingObserver observer_{changes_};
  std::vector<std::unique_ptr<SlaveProcess>> slaves_;
  std::vector<std::unique_ptr<testing::ScriptedSlave>> scripted_;
  std::unique_ptr<Coordinator> coordinator_;
};

// Skips a test that needs the reference slave when it has not been built.
#define REQUIRE_SLAVE_BINARY()                                                         \
  do {                                                                                 \
    if (!testing::SlaveBinaryBuilt()) {                                                \
      GTEST_SKIP() << "the reference slave " << DRYX_SLAVE_BIN << " is not built yet"; \
    }                                                                                  \
  } while (0)

}  // namespace dryx::e2e
