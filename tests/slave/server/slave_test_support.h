// Shared pieces of the slave's tests: each test's own loopback addresses, the output that
// records the slave's lines, hooks that feign sleeps and exits, and the sample scenes.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "slave/server/server_options.h"
#include "slave/server/slave_output.h"
#include "testing/recording_log.h"
#include "wire/protocol.h"

namespace dryx::slave::testing {

// Ports are fixed, so tests that run at the same time must never share an address. Every test
// that opens sockets takes one host number N from this list: its slave is 127.0.3.N and its
// coordinator stand-in 127.0.3.(N + 128); a second slave of the same test may use
// 127.0.3.(N + 64), a second stand-in 127.0.3.(N + 192). Being an enum, the list cannot hand
// out one number twice.
enum Host : uint8_t {
  kHostDiscovery = 1,
  kHostWildcard,
  kHostAnnounce,
  kHostHaveFiles,
  kHostMultiFile,
  kHostRefusedPath,
  kHostStripBytes,
  kHostEmptyStrip,
  kHostStopThread,
  kHostStopBeforeRender,
  kHostResend,
  kHostBadScene,
  kHostBadRender,
  kHostRenderWithoutJob,
  kHostBadDatagrams,
  kHostShortUpload,
  kHostNewGetFiles,
  kHostThreads,
  kHostQuit,
  kHostQuitAndKill,
  kHostPixelDelay,
  kHostCloseAfter,
  kHostDieAfterInProcess,
  kHostHangAfter,
  kHostReportFailed,
  kHostIgnoreCopies,
  kHostRequestFailedOption,
  kHostClosedByCoordinator,
  kHostProcessReady,
  kHostProcessQuit,
  kHostProcessDie,
  kHostProcessTwoOnOneAddress,
  kHostReplyTo,
  kHostProcessSignal,
  kHostStopAfterEnd,
  kHostRestartByCall,
  kHostRestartBySerial,
  kHostRestartByAddress,
  kHostResendAfterCall,
  kHostUploadAcrossCall,
  kHostMissingBytes,
  kHostLateUploadBytes,
  kHostStaleConnection,
  kHostOneCoordinatorTable,
  kHostOneCoordinatorGiven,
  kHostOneCoordinatorFirst,
  kHostOneCoordinatorStream,
  kHostCacheLimit,
  kHostCount  // keep last
};
static_assert(kHostCount <= 64);

inline std::string SlaveAddressText(Host n) { return "127.0.3." + std::to_string(n); }
inline std::string CoordinatorAddressText(Host n) { return "127.0.3." + std::to_string(n + 128); }
inline uint32_t Address(const std::string& dotted) {
  uint32_t a = 0;
  EXPECT_TRUE(ParseDottedAddress(dotted, a)) << dotted;
  return a;
}

// The slave's output in these tests records every line and echoes it, so that a failing
// test's output shows the slave's side.
using RecordingOutput = dryx::testing::RecordingLog;
inline RecordingOutput::Options EchoedSlaveLines() { return {.echo_prefix = "  [slave] "}; }

// Hooks that sleep for no time but note what was asked, and an exit that only notes its code.
class FakeHooks {
 public:
  ServerHooks hooks() {
    ServerHooks h;
    h.sleep = [this](int64_t micros, Event&) {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps_.push_back(micros);
    };
    h.exit_process = [this](int code) {
      std::lock_guard<std::mutex> lock(mu_);
      exit_codes_.push_back(code);
    };
    return h;
  }
  std::vector<int64_t> sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }
  std::vector<int> exit_codes() {
    std::lock_guard<std::mutex> lock(mu_);
    return exit_codes_;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> sleeps_;
  std::vector<int> exit_codes_;
};

inline const std::string kSampleScenes = std::string(DRYX_SOURCE_DIR) + "/examples/scenes";

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace dryx::slave::testing
