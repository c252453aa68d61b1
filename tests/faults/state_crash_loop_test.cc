// The crash loop: one request on two reference slaves, the coordinator program killed with
// SIGKILL again and again and started again on the same state directory each time; the final
// picture equals the slave's own render, and what each resume finds on disk never shrinks. The
// kills come at moments of four kinds: at intake (the request just accepted, or the call just
// written), mid-strip, the instant a slave says it sent a strip's last row (before the
// coordinator has taken in its completion), and as the request finishes (during the final
// save). DRYX_CRASH_KILLS sets how many (10 by default, as CI runs it; 20 for the figures of
// docs/reliability.md; the picture grows with them), DRYX_CRASH_SEED the moments drawn (a fixed
// one by default, so that a failure repeats). The figures printed are the coordinator's own:
// the slave's log does not tell which rows reached a coordinator that was killed, so at each
// timed kill `status` gives the pixels received a second before and at the kill, and the next
// run's resume the pixels on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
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

constexpr int kRowDelayMs = 60;  // each slave's pace: one thread, 60 ms a row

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

// The pixels of request 1 the coordinator has received (its `status` line's percentage, to a
// tenth of a percent), asked for now; nothing when no answer comes.
std::optional<uint64_t> PixelsReceived(testing::ChildProcess& c, uint64_t picture) {
  const int before = c.CountOutput("Request 1: ");
  if (!c.WriteInput("status\n") || !c.WaitForCount("Request 1: ", before + 1, 5s)) return {};
  const std::string out = c.output();
  const size_t line = out.rfind("Request 1: ");
  const size_t open = out.find('(', line);
  if (open == std::string::npos) return {};
  return static_cast<uint64_t>(std::stod(out.substr(open + 1)) / 100.0 * picture + 0.5);
}

uint64_t KillCount() {
  const char* n = std::getenv("DRYX_CRASH_KILLS");
  const int kills = n == nullptr ? 10 : std::atoi(n);
  return static_cast<uint64_t>(std::clamp(kills, 2, 40));
}

enum class Moment { kIntake, kMidStrip, kStripEnd, kFinalSave };

const char* MomentName(Moment m) {
  switch (m) {
    case Moment::kIntake:
      return "intake";
    case Moment::kMidStrip:
      return "mid-strip";
    case Moment::kStripEnd:
      return "strip end";
    case Moment::kFinalSave:
      return "final save";
  }
  return "";
}

TEST(StateCrashLoop, KillsAndRestartsEndInTheSlavesOwnPicture) {
  const uint64_t kills = KillCount();
  // 150 rows (about 9 s a strip) for ten kills, 20 rows a kill for more, so that most kills find
  // the request still rendering.
  constexpr uint32_t kWidth = 120;
  const uint32_t kHeight = kills <= 10 ? 150 : 20 * static_cast<uint32_t>(kills);
  const uint64_t kPixels = uint64_t{kWidth} * kHeight;
  const char* seed_text = std::getenv("DRYX_CRASH_SEED");
  const uint32_t seed = seed_text == nullptr ? 2027u : static_cast<uint32_t>(std::atol(seed_text));
  std::mt19937 random(seed);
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
    auto s = testing::SlaveProcess::Start({.address = testing::DottedAt(site, 16 + k),
                                           .args = {"--power", "100", "--threads", "1",
                                                    "--row-delay-ms", std::to_string(kRowDelayMs)}},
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
  // The instant either slave says it sent a strip's last row; false after the bound.
  auto wait_strip_end = [&](const std::vector<int>& ends_before) {
    for (int tries = 0; tries < 400; ++tries) {  // 20 s at most (two waits of 25 ms a try)
      for (size_t k = 0; k < slaves.size(); ++k) {
        if (slaves[k]->WaitForCount("Sent rows up to", ends_before[k] + 1, 25)) return true;
      }
    }
    return false;
  };

  // The moments: the first kill at intake, the last two at a strip's end and as the request
  // finishes, the others drawn.
  std::vector<Moment> moments(kills, Moment::kMidStrip);
  std::vector<int> delays_ms(kills, 0);
  std::uniform_int_distribution<int> kind(0, 9);
  for (uint64_t i = 0; i < kills; ++i) {
    const int k = kind(random);
    // A strip's end lets its run render a whole strip, which is most of what is left (both
    // slaves' strips end about together): it comes last but one, leaving the rows of the other
    // strip to the run killed as the request finishes.
    moments[i] = i == 0           ? Moment::kIntake
                 : i + 1 == kills ? Moment::kFinalSave
                 : i + 2 == kills ? Moment::kStripEnd
                 : k < 3          ? Moment::kIntake
                                  : Moment::kMidStrip;
    if (moments[i] == Moment::kIntake) delays_ms[i] = std::uniform_int_distribution(0, 150)(random);
    if (moments[i] == Moment::kMidStrip) {
      delays_ms[i] = std::uniform_int_distribution(300, 3000)(random);
    }
  }

  std::vector<uint64_t> on_disk;  // at each resume, in pixels
  // At each kill: received a second before it and at it (timed kills only).
  std::vector<std::pair<std::optional<uint64_t>, std::optional<uint64_t>>> received;
  std::vector<std::string> resumes;
  for (uint64_t i = 0; i < kills; ++i) {
    std::vector<int> ends_before;
    for (const auto& s : slaves) ends_before.push_back(s->CountOutput("Sent rows up to"));
    auto c = start();
    ASSERT_TRUE(c);
    const std::string what = i == 0 ? "add " + scene + "\nrequest " + std::to_string(kWidth) + " " +
                                          std::to_string(kHeight) + "\n" + calls + "\n"
                                    : calls + "\n";
    ASSERT_TRUE(c->WriteInput(what));
    if (i == 0) ASSERT_TRUE(c->WaitForOutput("Request 1 accepted.", 30s)) << c->output();
    // The resume is said before the ready line; none after the first run: the request ended.
    const std::string started = c->output();
    const size_t resumed = started.find("Request 1 resumed");
    const bool rendering = i == 0 || resumed != std::string::npos;
    uint64_t found = i == 0 ? 0 : kPixels;
    if (resumed != std::string::npos) {
      const std::string line = started.substr(resumed, started.find('\n', resumed) - resumed);
      resumes.push_back(line);
      found = std::stoull(line.substr(line.find(": ") + 2));
    }
    on_disk.push_back(found);
    // The fault's moment itself: a kill at a time or at a line, not a wait for a state; once
    // the request has ended no strip is to end, and the kill comes at once. A timed kill comes
    // just after the answer to its `status` (a few ms).
    if (!rendering) delays_ms[i] = 0;
    const auto told = std::chrono::steady_clock::now();
    const auto kill_at = told + std::chrono::milliseconds(delays_ms[i]);
    std::optional<uint64_t> second_before;  // received a second before the kill (timed ones)
    std::optional<uint64_t> at_kill;        // received at the kill
    switch (rendering ? moments[i] : Moment::kIntake) {
      case Moment::kIntake:
      case Moment::kMidStrip:
        if (delays_ms[i] > 1000) {
          std::this_thread::sleep_until(kill_at - 1s);
          second_before = PixelsReceived(*c, kPixels);
        } else {
          second_before = found;
        }
        std::this_thread::sleep_until(kill_at);
        if (rendering) at_kill = PixelsReceived(*c, kPixels);
        break;
      case Moment::kStripEnd:
        (void)wait_strip_end(ends_before);
        break;
      case Moment::kFinalSave:
        // The console says it (`wait`) once the request has ended, as its picture is saved.
        (void)(c->WriteInput("wait 1 60\n") && c->WaitForOutput("Request 1 finished.", 60s));
        break;
    }
    c->Signal(SIGKILL);
    received.push_back({second_before, at_kill});
    ASSERT_TRUE(c->WaitForExit(10s).has_value());
    const std::string out = c->output();
    if (std::getenv("DRYX_CRASH_DEBUG")) {
      std::printf("run %llu: %s\n", static_cast<unsigned long long>(i), out.c_str());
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
  const std::string final_out = last->output();
  uint64_t final_found = kPixels;
  if (const size_t at_line = final_out.find("Request 1 resumed"); at_line != std::string::npos) {
    const std::string line = final_out.substr(at_line, final_out.find('\n', at_line) - at_line);
    resumes.push_back(line);
    final_found = std::stoull(line.substr(line.find(": ") + 2));
  }
  on_disk.push_back(final_found);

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
    const uint64_t found = std::stoull(r.substr(at));
    EXPECT_GE(found, before) << r;
    EXPECT_LE(found, kPixels) << r;
    before = found;
  }

  // Per timed kill, from the coordinator's own figures: received in the second before it (at
  // the kill less a second before), and rendered twice (received by the kill but not on disk
  // after it, so asked for again). The kills at a strip's end or the final save are not taken
  // apart this way: a `status` there would move the moment.
  uint64_t twice_total = 0;
  uint64_t last_second_total = 0;
  std::vector<std::string> per_kill;
  for (uint64_t i = 0; i < kills; ++i) {
    std::string line = std::string(MomentName(moments[i]));
    if (moments[i] == Moment::kIntake || moments[i] == Moment::kMidStrip) {
      line += " " + std::to_string(delays_ms[i]) + " ms";
    }
    const auto& [before_second, at_kill] = received[i];
    const uint64_t disk_after = on_disk[i + 1];
    if (before_second && at_kill) {
      const uint64_t twice = *at_kill > disk_after ? *at_kill - disk_after : 0;
      const uint64_t last_second = *at_kill > *before_second ? *at_kill - *before_second : 0;
      twice_total += twice;
      last_second_total += last_second;
      line += ": received " + std::to_string(*at_kill) + ", in its last second " +
              std::to_string(last_second) + ", on disk after " + std::to_string(disk_after) +
              ", rendered twice " + std::to_string(twice);
    } else {
      line += ": on disk after " + std::to_string(disk_after);
    }
    per_kill.push_back(line);
  }
  uint64_t asked = 0;
  for (const auto& s : slaves) {
    asked += PixelsAsked(s->Output());
    if (std::getenv("DRYX_CRASH_DEBUG"))
      std::printf("slave %s:\n%s\n", s->address().c_str(), s->Output().c_str());
  }
  std::printf(
      "crash loop: %llu kills (seed %u), a %llu-pixel picture; the slaves were asked for %llu "
      "pixels (%.2f times); at the timed kills %llu pixels received were not on disk after "
      "(rendered twice), against %llu received in the second before those kills\n",
      static_cast<unsigned long long>(kills), seed, static_cast<unsigned long long>(kPixels),
      static_cast<unsigned long long>(asked),
      static_cast<double>(asked) / static_cast<double>(kPixels),
      static_cast<unsigned long long>(twice_total),
      static_cast<unsigned long long>(last_second_total));
  for (size_t i = 0; i < per_kill.size(); ++i) {
    std::printf("  kill %zu, %s\n", i + 1, per_kill[i].c_str());
  }
  for (const std::string& r : resumes) std::printf("  %s\n", r.c_str());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dryx
