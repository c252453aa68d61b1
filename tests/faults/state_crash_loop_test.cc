// The crash loop: one request on two reference slaves, the coordinator program killed with
// SIGKILL at ten moments (at intake, early and late in the strips, near the end) and started
// again on the same state directory each time; the final picture equals the slave's own render.
// Prints the figures of docs/reliability.md: the pixels the slaves were asked for over all runs
// against the picture's, and each resume's pixels on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/addresses.h"
#include "testing/child_process.h"
#include "testing/slave_process.h"

namespace dryx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pixels a slave's log says it was asked to render ("Rendering rows A to B, columns C to D").
uint64_t PixelsAsked(const std::string& log) {
  static const std::regex kLine(
      "Rendering rows ([0-9]+) to ([0-9]+), columns ([0-9]+) to ([0-9]+)");
  uint64_t pixels = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), kLine), end; it != end; ++it) {
    const uint64_t rows = std::stoull((*it)[2]) - std::stoull((*it)[1]) + 1;
    const uint64_t columns = std::stoull((*it)[4]) - std::stoull((*it)[3]) + 1;
    pixels += rows * columns;
  }
  return pixels;
}

TEST(StateCrashLoop, TenKillsAndRestartsEndInTheSlavesOwnPicture) {
  constexpr uint32_t kWidth = 120;
  constexpr uint32_t kHeight = 150;
  const testing::Site site = testing::Site::kBedStateCrashLoop;
  const fs::path dir = fs::temp_directory_path() / ("dryx_crash_loop_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string scene = (dir / "spheres.ryx").string();
  fs::copy_file(std::string(DRYX_SOURCE_DIR) + "/examples/scenes/spheres.ryx", scene);
  const std::string state = (dir / "state").string();

  std::vector<std::unique_ptr<testing::SlaveProcess>> slaves;
  std::string calls = "call";
  for (int k = 1; k <= 2; ++k) {
    std::string error;
    auto s = testing::SlaveProcess::Start(
        {.address = testing::DottedAt(site, 16 + k),
         .args = {"--power", "100", "--threads", "1", "--row-delay-ms", "60"}},
        error);
    ASSERT_TRUE(s) << error;
    calls += " " + s->address();
    slaves.push_back(std::move(s));
  }
  auto start = [&]() {
    std::string error;
    auto c = testing::ChildProcess::Start(
        {.args = {DRYX_COORDINATOR_BIN, "--console", "--quiet", "--bind",
                  testing::DottedAt(site, 1), "--broadcast",
                  testing::DottedAt(testing::Site::kUnboundBroadcast, 0), "--state", state},
         .input = true,
         .merge_errors = true,
         .ready_text = "UDP port 14896.\n",
         .ready_timeout = 30s},
        error);
    EXPECT_TRUE(c) << error;
    return c;
  };

  // The moments, in ms after the coordinator was told what to do: 0 is at intake (the request
  // just accepted, or the call just written); a strip of 150 rows at 60 ms a row takes about
  // 9 s, so most kills find rows on disk and rows still coming.
  const int kMomentsMs[] = {0, 1300, 1800, 400, 2500, 1100, 60, 3000, 1500, 2200};
  std::vector<std::string> resumes;
  for (size_t i = 0; i < std::size(kMomentsMs); ++i) {
    auto c = start();
    ASSERT_TRUE(c);
    const std::string what = i == 0 ? "add " + scene + "\nrequest " + std::to_string(kWidth) + " " +
                                          std::to_string(kHeight) + "\n" + calls + "\n"
                                    : calls + "\n";
    ASSERT_TRUE(c->WriteInput(what));
    if (i == 0) ASSERT_TRUE(c->WaitForOutput("Request 1 accepted.", 30s)) << c->output();
    // The fault's moment itself: a kill at a time, not a wait for a condition.
    std::this_thread::sleep_for(std::chrono::milliseconds(kMomentsMs[i]));
    c->Signal(SIGKILL);
    ASSERT_TRUE(c->WaitForExit(10s).has_value());
    const std::string out = c->output();
    if (getenv("DRYX_CRASH_DEBUG")) std::printf("run %zu: %s\n", i, out.c_str());
    if (const size_t at = out.find("Request 1 resumed"); at != std::string::npos) {
      resumes.push_back(out.substr(at, out.find('\n', at) - at));
    }
  }
  auto last = start();
  ASSERT_TRUE(last);
  const std::string picture = (dir / "final.png").string();
  ASSERT_TRUE(last->WriteInput(calls + "\nwait 1 60\nsave 1 " + picture + "\nexit-kill\n"));
  last->CloseInput();
  EXPECT_TRUE(last->WaitForOutputEnd(90s));
  EXPECT_EQ(last->WaitForExit(30s), 0) << last->output();
  EXPECT_THAT(last->output(), ::testing::HasSubstr("Saved request 1 to " + picture + "."));

  const std::string reference = (dir / "reference.png").string();
  std::string error;
  auto render = testing::ChildProcess::Start(
      {.args = {DRYX_SLAVE_BIN, "--render-to", reference, "--width", std::to_string(kWidth),
                "--height", std::to_string(kHeight), scene}},
      error);
  ASSERT_TRUE(render) << error;
  EXPECT_EQ(render->WaitForExit(60s), 0);
  EXPECT_TRUE(ReadFile(picture) == ReadFile(reference)) << "the final picture differs";

  // What each resume found on disk never shrinks and never exceeds the picture.
  uint64_t before = 0;
  for (const std::string& r : resumes) {
    const size_t at = r.find(": ") + 2;
    const uint64_t on_disk = std::stoull(r.substr(at));
    EXPECT_GE(on_disk, before) << r;
    EXPECT_LE(on_disk, uint64_t{kWidth} * kHeight) << r;
    before = on_disk;
  }

  uint64_t asked = 0;
  for (const auto& s : slaves) asked += PixelsAsked(s->Output());
  std::printf(
      "crash loop: %zu kills; the slaves were asked for %llu pixels of a %u-pixel picture "
      "(%.2f times)\n",
      std::size(kMomentsMs), static_cast<unsigned long long>(asked), kWidth * kHeight,
      static_cast<double>(asked) / (kWidth * kHeight));
  for (const std::string& r : resumes) std::printf("  %s\n", r.c_str());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dryx
