// FaultBedTest: the fault bed's fixture. It stands on the end-to-end fixture (its in-process
// coordinator, recorders, picture check and quiet end) and adds what faults need: slaves on
// addresses of its own that can be killed and started again at the same address, requests timed
// from hand-over to the end, the process's thread and descriptor counts, and the figures the bed
// prints (median and maximum request times).
//
// Addresses: each of the bed's loopback cases has a row of its own in the loopback table
// (testing/addresses.h): its coordinator binds At(case, 1) and its slaves are At(case, 16 + k),
// k from 0 to 15. The cases that need a network namespace (datagram loss, a cut link) run only
// inside the namespaces scripts/faultbed makes, which tell them so through the environment (see
// InFaultBed).
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace dryx::faults {

using e2e::RoomScene;
using e2e::SampleScene;
using e2e::SlaveProcess;
using e2e::SpheresScene;
using e2e::TowersScene;
using testing::Ip;

// Whether this is a sanitizer build: such builds run shorter loads with smaller pictures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

inline uint32_t BedCoordinator(testing::Site bed_case) { return testing::At(bed_case, 1); }
inline uint32_t BedSlave(testing::Site bed_case, int k) {
  return testing::At(bed_case, 16 + static_cast<uint32_t>(k));
}

// The value of environment variable `name`, or "" when it is not set.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}
// A dotted address in network order; 0 when `text` is not one.
inline uint32_t Address(const std::string& text) {
  uint32_t a = 0;
  return ParseDottedAddress(text, a) ? a : 0;
}
// Whether scripts/faultbed runs this process inside its namespace bed `kind` ("loss", "link").
inline bool InFaultBed(const std::string& kind) { return Env("DRYX_FAULTBED") == kind; }

// How many entries a directory of /proc/self holds (threads in "task", descriptors in "fd"),
// less "." and "..", and less the descriptor that reads it.
inline int CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  closedir(d);
  return std::string(dir) == "/proc/self/fd" ? n - 1 : n;
}

// A request of the bed's load: a sample scene at a size, with anti-aliasing when `aa` is set.
struct LoadRequest {
  SampleScene scene;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string aa;
};

// Request times in milliseconds, and their median and maximum.
class Timings {
 public:
  void Add(double ms) { ms_.push_back(ms); }
  [[nodiscard]] size_t count() const { return ms_.size(); }
  [[nodiscard]] double Median() const {
    if (ms_.empty()) return 0;
    std::vector<double> s = ms_;
    std::sort(s.begin(), s.end());
    const size_t mid = s.size() / 2;
    return s.size() % 2 == 1 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
  }
  [[nodiscard]] double Max() const {
    return ms_.empty() ? 0 : *std::max_element(ms_.begin(), ms_.end());
  }

 private:
  std::vector<double> ms_;
};

inline double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

class FaultBedTest : public e2e::CoordinatorTest {
 protected:
  // The coordinator on `bind`, CALLSLAVES to `broadcast`, with the given waits.
  void StartBedCoordinator(uint32_t bind, uint32_t broadcast, CoordinatorOptions o) {
    o.bind_address = bind;
    o.broadcast_address = broadcast;
    o.log = &console_;
    o.errors = &console_;
    coordinator_address_ = bind;
    coordinator_ = std::make_unique<Coordinator>(o, observer_);
    ASSERT_TRUE(coordinator_->Start());
  }

  // The options of a reference slave on `address` announcing itself with `power`, run through
  // `prefix` (for example "ip netns exec NS") when given.
  SlaveProcess::Options SlaveOptions(uint32_t address, uint32_t power,
                                     const std::vector<std::string>& extra = {},
                                     bool wildcard = false) {
    SlaveProcess::Options o = testing::AnnouncingSlave(address, power, coordinator_address_, extra);
    o.wildcard = wildcard;
    return o;
  }

  // Launches a slave; it is ready (sockets bound) when this returns. Its index in slaves_, or
  // -1 (with a failure) when it could not be started.
  int LaunchReady(const SlaveProcess::Options& o) {
    std::string error;
    auto s = SlaveProcess::Start(o, error);
    EXPECT_NE(s, nullptr) << error;
    if (s == nullptr) return -1;
    slaves_.push_back(std::move(s));
    options_.push_back(o);
    return static_cast<int>(slaves_.size()) - 1;
  }

  static std::string NewSlaveLine(uint32_t address, uint32_t power) {
    return DottedAddress(address) + ", power = " + std::to_string(power) + " [IDLE]";
  }
  static std::string SlaveLine(uint32_t address, uint32_t power, const std::string& state) {
    return DottedAddress(address) + " power = " + std::to_string(power) + " [" + state + "]";
  }

  // Starts a slave and waits until the coordinator admitted it.
  SlaveProcess* StartBedSlave(uint32_t address, uint32_t power,
                              const std::vector<std::string>& extra = {}, bool wildcard = false) {
    const int i = LaunchReady(SlaveOptions(address, power, extra, wildcard));
    if (i < 0) return nullptr;
    EXPECT_TRUE(WaitAdded(ListId::kSlaves, NewSlaveLine(address, power)))
        << "not admitted: " << DottedAddress(address);
    return slaves_[static_cast<size_t>(i)].get();
  }

  // SIGKILLs slave `i` and waits for its end (its sockets are closed then).
  void KillSlave(size_t i) {
    slaves_[i]->Signal(SIGKILL);
    ASSERT_TRUE(slaves_[i]->WaitForExit(5'000).has_value()) << "SIGKILL did not end the slave";
  }
  // SIGKILLs slave `i` and at once starts a new process with the same options at its address.
  void KillAndRestart(size_t i) {
    ASSERT_NO_FATAL_FAILURE(KillSlave(i));
    std::string error;
    auto s = SlaveProcess::Start(options_[i], error);
    ASSERT_NE(s, nullptr) << error;
    slaves_[i] = std::move(s);
  }

  // Hands the request over; its id, 0 on refusal (with a failure).
  uint32_t SubmitLoad(const LoadRequest& r) { return Submit(r.scene, r.width, r.height, r.aa); }

  // The request's picture equals the slave's own render of the whole picture (the references are
  // rendered once per scene, size and threshold), and no failure caption was shown. Releases the
  // finished request's slot afterwards, as closing its preview does.
  void ExpectExactAndClose(uint32_t id, const LoadRequest& r) {
    std::shared_ptr<const Picture> p = observer_.picture(id);
    ASSERT_NE(p, nullptr) << "request " << id << " has no picture";
    const std::vector<uint8_t>& ref = Reference(r);
    EXPECT_EQ(testing::PictureDifference(*p, ref), "") << "request " << id;
    for (const std::string& c : observer_.captions(id)) {
      EXPECT_EQ(c.find("failed"), std::string::npos) << "request " << id << ": " << c;
    }
    coordinator_->ClosePreview(id);
  }

  const std::vector<uint8_t>& Reference(const LoadRequest& r) {
    const auto key = std::make_tuple(r.scene.main_file, r.width, r.height, r.aa);
    auto it = references_.find(key);
    if (it != references_.end()) return it->second;
    std::string error;
    std::vector<uint8_t> ref = testing::ReferencePicture(r.scene, r.width, r.height, r.aa, error);
    EXPECT_EQ(error, "");
    return references_.emplace(key, std::move(ref)).first->second;
  }

  // The end of a fault case: no request and no job listed, exactly `survivors` listed idle
  // (listed as admitted or as idle after work), and no runner thread left.
  void ExpectBedQuiet(const std::vector<std::pair<uint32_t, uint32_t>>& survivors) {
    auto idle = [&](const std::string& line) {
      for (const auto& [address, power] : survivors) {
        if (line == SlaveLine(address, power, "IDLE") || line == NewSlaveLine(address, power)) {
          return true;
        }
      }
      return false;
    };
    auto quiet = [&] {
      const std::vector<std::string> slaves = Lines(ListId::kSlaves);
      return Lines(ListId::kRequests).empty() && Lines(ListId::kJobs).empty() &&
             slaves.size() == survivors.size() && std::all_of(slaves.begin(), slaves.end(), idle);
    };
    EXPECT_TRUE(Until(quiet, e2e::kQuietMs));
    EXPECT_EQ(Lines(ListId::kRequests), std::vector<std::string>{});
    EXPECT_EQ(Lines(ListId::kJobs), std::vector<std::string>{});
    const std::vector<std::string> slaves = Lines(ListId::kSlaves);
    EXPECT_EQ(slaves.size(), survivors.size());
    for (const std::string& line : slaves) EXPECT_TRUE(idle(line)) << line;
    EXPECT_TRUE(Until([&] { return store().runners.running() == 0; }, e2e::kQuietMs))
        << store().runners.running() << " runner threads still running";
  }

  // The Slave Table's address of slave `i` as listed.
  [[nodiscard]] std::string AddressOf(size_t i) const { return slaves_[i]->address(); }

  static void PrintTimings(const std::string& what, const Timings& t) {
    std::printf("[ figures  ] %s: %zu requests, median %.0f ms, max %.0f ms\n", what.c_str(),
                t.count(), t.Median(), t.Max());
    std::fflush(stdout);
  }

  uint32_t coordinator_address_ = 0;
  std::vector<SlaveProcess::Options> options_;  // slaves_[i] was started with options_[i]
  std::map<std::tuple<std::string, uint32_t, uint32_t, std::string>, std::vector<uint8_t>>
      references_;
};

}  // namespace dryx::faults
