// The slave's command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <string>
#include <vector>

#include "slave/server/command_line.h"
#include "wire/protocol.h"

namespace dryx::slave {
namespace {

// Checks how an argument list becomes a mode, a set of serve or render options, or a message with
// an exit code. Parse supplies the program name and hands the list to ParseCommandLine, and the
// tests compare the returned fields with expected values. Defaults for threads and power depend on
// the CPUs the calling thread may use, so those tests either compute the expected numbers from the
// same functions or narrow the affinity mask first through PinnedThread. Lines that cannot be used
// must come back as an exit with code 2, while help and version exit with 0.
CommandLine Parse(std::vector<const char*> args) {
  // The list is taken by value, so this insert changes a copy and callers can pass their const
  // tables.
  args.insert(args.begin(), "dryx-slave");
  return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CommandLineTest, ServeOptions) {
  const CommandLine line = Parse({"--address", "127.0.0.11", "--power", "250", "--coordinator",
                                  "127.0.0.1", "--reply-to", "127.0.1.1", "--ping-interval", "5",
                                  "--cache", "/tmp/c", "--threads", "3", "--no-wildcard"});
  // The parser's message is streamed so that a refused line shows its reason in the failure. The
  // assertion ends the test early, because the option fields mean little in another mode.
  ASSERT_EQ(line.mode, CommandLine::Mode::kServe) << line.message;
  EXPECT_EQ(DottedAddress(line.server.address), "127.0.0.11");
  // With --threads 3 the derived power would be 300, so 250 shows that the given value is kept.
  EXPECT_EQ(line.server.power, 250u);
  // Must be an assertion: the dereference below is undefined on an empty optional.
  ASSERT_TRUE(line.server.coordinator.has_value());
  EXPECT_EQ(DottedAddress(*line.server.coordinator), "127.0.0.1");
  ASSERT_TRUE(line.server.reply_to.has_value());
  EXPECT_EQ(DottedAddress(*line.server.reply_to), "127.0.1.1");
  EXPECT_EQ(line.server.ping_interval_s, 5u);
  EXPECT_EQ(line.server.cache_directory, "/tmp/c");
  EXPECT_EQ(line.server.threads, 3u);
  EXPECT_FALSE(line.server.wildcard_socket);
}

TEST(CommandLineTest, Defaults) {
  const CommandLine line = Parse({"--address", "127.0.0.12"});
  ASSERT_EQ(line.mode, CommandLine::Mode::kServe) << line.message;
  EXPECT_EQ(line.server.threads, DefaultThreads(UsableCpus()));
  // The default power comes from the thread count: 4 threads give 400.
  EXPECT_EQ(line.server.power, 100u * line.server.threads);
  EXPECT_FALSE(line.server.coordinator.has_value());
  EXPECT_EQ(line.server.ping_interval_s, kDefaultPingIntervalS);  // pings while it works
  EXPECT_TRUE(line.server.cache_directory.empty());
  EXPECT_TRUE(line.server.wildcard_socket);
  const FaultOptions& f = line.server.faults;
  EXPECT_EQ(f.pixel_delay_us, 0u);
  EXPECT_FALSE(f.close_after_rows || f.die_after_rows || f.hang_after_rows ||
               f.report_failed_after_rows || f.request_failed);
  EXPECT_EQ(f.ignore_copies, 0u);
}

// The calling thread's affinity mask, set for the life of the object and restored after.
class PinnedThread {
 public:
  // Saves the old mask before setting the new one; in the other order the destructor would restore
  // the pinned mask. Expectations are used because gtest's fatal assertions return from the
  // function, which a constructor does not allow.
  explicit PinnedThread(const std::vector<int>& cpus) {
    EXPECT_EQ(sched_getaffinity(0, sizeof(saved_), &saved_), 0);
    cpu_set_t set;
    // A local cpu_set_t starts with indeterminate bits, so it has to be cleared before CPUs are
    // added.
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    EXPECT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
  }
  ~PinnedThread() { EXPECT_EQ(sched_setaffinity(0, sizeof(saved_), &saved_), 0); }
  // A copy would restore the saved mask a second time when it died, possibly undoing a later pin.
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

 private:
  cpu_set_t saved_;
};

// The CPUs the test may run on now, in order.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  std::vector<int> cpus;
  // Goes through the whole fixed-size set, since allowed CPU numbers may have gaps: a mask of 0, 2
  // and 5 gives {0, 2, 5}.
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

TEST(CommandLineDefaultsTest, ThreadsAreTheCpusOfTheAffinityMaskAndPowerIs100Each) {
  // Read before any pinning, so that it holds the full mask the test started with.
  const std::vector<int> allowed = AllowedCpus();
  ASSERT_FALSE(allowed.empty());
  // One CPU, two, and all of them, as far as this machine lets the test choose.
  for (size_t n : {size_t{1}, size_t{2}, allowed.size()}) {
    // On a single-CPU machine the sizes are 1, 2 and 1: the 2 is skipped and 1 runs twice. With
    // four CPUs they are 1, 2 and 4.
    if (n > allowed.size()) continue;
    SCOPED_TRACE(n);
    // Lives for one pass of the loop. The old mask is back before the next size is tried, and also
    // when the assertion below leaves the test.
    const PinnedThread pinned(std::vector<int>(allowed.begin(), allowed.begin() + n));
    EXPECT_EQ(UsableCpus(), n);
    const CommandLine line = Parse({"--address", "127.0.0.12"});
    ASSERT_EQ(line.mode, CommandLine::Mode::kServe) << line.message;
    // The cap matters on large machines: a mask of 96 CPUs still gives 64 threads and a power of
    // 6400.
    const unsigned threads = std::min<unsigned>(n, kMaxThreads);
    EXPECT_EQ(line.server.threads, threads);
    EXPECT_EQ(line.server.power, 100u * threads);
  }
}

TEST(CommandLineDefaultsTest, DefaultThreadsIsOneACpuFrom1To64) {
  // Covers both ends of the clamp: 0 CPUs is raised to 1 thread, 64 stays, and 65 is lowered to
  // 64.
  const std::vector<std::pair<unsigned, unsigned>> kCases = {
      {0, 1}, {1, 1}, {2, 2}, {15, 15}, {64, 64}, {65, 64}, {4096, 64}};
  for (auto [cpus, threads] : kCases) EXPECT_EQ(DefaultThreads(cpus), threads) << cpus;
}

TEST(CommandLineDefaultsTest, GivenValuesWin) {
  const unsigned cpus_threads = DefaultThreads(UsableCpus());
  struct Case {
    std::vector<const char*> args;
    unsigned threads;
    uint32_t power;
  };
  // The last two cases give the same pair of options in opposite orders, so a power given before
  // --threads must not be overwritten by the derived 500.
  const std::vector<Case> kCases = {
      {{"--threads", "3"}, 3, 300},  // the power follows the threads given
      {{"--threads", "64"}, 64, 6400},
      {{"--power", "250"}, cpus_threads, 250},
      {{"--threads", "2", "--power", "7"}, 2, 7},
      {{"--power", "1", "--threads", "5"}, 5, 1},
  };
  for (const Case& c : kCases) {
    std::vector<const char*> args = {"--address", "127.0.0.12"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(std::string(c.args[0]) + " " + c.args[1]);
    const CommandLine line = Parse(args);
    ASSERT_EQ(line.mode, CommandLine::Mode::kServe) << line.message;
    EXPECT_EQ(line.server.threads, c.threads);
    EXPECT_EQ(line.server.power, c.power);
  }
}

// Every option's entry in --help names its default: its value after "=", or in words.
TEST(CommandLineDefaultsTest, HelpShowsEveryDefault) {
  const CommandLine help = Parse({"--help"});
  ASSERT_EQ(help.mode, CommandLine::Mode::kExit);
  ASSERT_EQ(help.exit_code, 0);
  // Computed under the same affinity mask as the help text above. With 8 CPUs the entries must
  // show "=8" and "=800", and the newline after them stops "=8" from matching "=80".
  const unsigned threads = DefaultThreads(UsableCpus());
  const std::vector<std::pair<std::string, std::string>> kDefaults = {
      {"--address", "default: the first non-loopback"},
      {"--power", "=" + std::to_string(100 * threads) + "\n"},
      {"--coordinator", "default: only answer calls"},
      {"--reply-to", "default: to the source address"},
      {"--ping-interval", "=" + std::to_string(kDefaultPingIntervalS) + "\n"},
      {"--cache", "default: a fresh temporary"},
      {"--threads", "=" + std::to_string(threads) + "\n"},
      {"--no-wildcard", "default: listen"},
      {"--pixel-delay-us", "=0"},
      {"--row-delay-ms", "=0"},
      {"--close-after-rows", "default: never"},
      {"--die-after-rows", "default: never"},
      {"--hang-after-rows", "default: never"},
      {"--report-failed-after-rows", "default: never"},
      {"--ignore-copies", "=0"},
      {"--request-failed", "default: render"},
      {"--width", "=640"},
      {"--height", "=480"},
      {"--aa", "default: no anti-aliasing"},
  };
  for (const auto& [option, shown] : kDefaults) {
    // The option's entry: from its name to the next line that starts another option.
    const size_t at = help.message.find("  " + option + " ");
    ASSERT_NE(at, std::string::npos) << option;
    // For the last entry find returns npos, and substr then cuts the oversized length to the end
    // of the text.
    const size_t next = help.message.find("\n  -", at + 1);
    EXPECT_THAT(help.message.substr(at, next - at), ::testing::HasSubstr(shown)) << option;
  }
}

// --version wins over the rest of the line, even one that could not serve or render.
TEST(CommandLineTest, VersionPrintsTheNameAndVersion) {
  // The last line lacks a scene, which alone would be refused with code 2.
  const std::vector<std::vector<const char*>> kLines = {
      {"--version"}, {"--address", "127.0.0.12", "--version"}, {"--version", "--render-to", "x"}};
  for (const auto& args : kLines) {
    SCOPED_TRACE(args.back());
    const CommandLine line = Parse(args);
    EXPECT_EQ(line.mode, CommandLine::Mode::kExit);
    EXPECT_EQ(line.exit_code, 0);
    // MatchesRegex must match the whole message, so even a trailing newline would fail.
    EXPECT_THAT(line.message, ::testing::MatchesRegex("dryx-slave [0-9]+\\.[0-9]+\\.[0-9]+"));
  }
}

TEST(CommandLineTest, FaultOptions) {
  const CommandLine line =
      Parse({"--address", "127.0.0.12", "--pixel-delay-us", "40", "--row-delay-ms", "3",
             "--close-after-rows", "0", "--die-after-rows", "5", "--hang-after-rows", "6",
             "--report-failed-after-rows", "7", "--ignore-copies", "2", "--request-failed"});
  ASSERT_EQ(line.mode, CommandLine::Mode::kServe) << line.message;
  const FaultOptions& f = line.server.faults;
  EXPECT_EQ(f.pixel_delay_us, 40u);
  EXPECT_EQ(f.row_delay_ms, 3u);
  EXPECT_EQ(f.close_after_rows, 0u);
  EXPECT_EQ(f.die_after_rows, 5u);
  EXPECT_EQ(f.hang_after_rows, 6u);
  EXPECT_EQ(f.report_failed_after_rows, 7u);
  EXPECT_EQ(f.ignore_copies, 2u);
  EXPECT_TRUE(f.request_failed);
}

TEST(CommandLineTest, RenderTo) {
  CommandLine line = Parse({"--render-to", "out.png", "scenes/room.ryx", "--width", "320",
                            "--height", "200", "--aa", "0.25"});
  ASSERT_EQ(line.mode, CommandLine::Mode::kRenderTo) << line.message;
  EXPECT_EQ(line.render.out_png, "out.png");
  EXPECT_EQ(line.render.scene, "scenes/room.ryx");
  EXPECT_EQ(line.render.width, 320u);
  EXPECT_EQ(line.render.height, 200u);
  EXPECT_TRUE(line.render.aa_enabled);
  EXPECT_DOUBLE_EQ(line.render.aa_threshold, 0.25);
  // Without --aa anti-aliasing stays off, so the option both switches it on and carries the
  // threshold.
  line = Parse({"--render-to", "out.png", "a.ryx"});
  ASSERT_EQ(line.mode, CommandLine::Mode::kRenderTo) << line.message;
  EXPECT_FALSE(line.render.aa_enabled);
}

TEST(CommandLineTest, RefusesWithAMessage) {
  // Both ends of the thread range are tried: 0 and 65 are refused when given, although a default
  // computed from 65 CPUs is lowered to 64.
  const std::vector<std::vector<const char*>> kBad = {
      {"--address", "localhost"},
      {"--address", "127.0.0.1", "--power", "0"},
      {"--coordinator", "1.2.3"},
      {"--address", "127.0.0.1", "--threads", "0"},
      {"--address", "127.0.0.1", "--threads", "65"},
      {"--address", "127.0.0.1", "--reply-to", "x"},
      {"--render-to", "x.png"},
      {"--address", "127.0.0.1", "scene.ryx"},
      {"--render-to", "x.png", "a.ryx", "--width", "0"},
      {"--address", "127.0.0.1", "--die-after-rows", "-1"},
      {"--bogus"},
  };
  for (const auto& args : kBad) {
    // The size check is needed for --bogus, which has no second argument.
    SCOPED_TRACE(args.front() + std::string(" ") + (args.size() > 1 ? args[1] : ""));
    const CommandLine line = Parse(args);
    EXPECT_EQ(line.mode, CommandLine::Mode::kExit);
    EXPECT_EQ(line.exit_code, 2);
    EXPECT_FALSE(line.message.empty());
  }
  const CommandLine help = Parse({"--help"});
  EXPECT_EQ(help.mode, CommandLine::Mode::kExit);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.message.find("--render-to"), std::string::npos);
}

// --cache-requests: how many requests' files the cache keeps; its default is shown in --help,
// 0 means no limit, and what is not a count is refused.
TEST(CommandLineTest, CacheRequests) {
  EXPECT_EQ(Parse({"--address", "127.0.0.12"}).server.cache_requests, kDefaultCacheRequests);
  EXPECT_EQ(Parse({"--address", "127.0.0.12", "--cache-requests", "5"}).server.cache_requests, 5u);
  EXPECT_EQ(Parse({"--address", "127.0.0.12", "--cache-requests", "0"}).server.cache_requests, 0u);
  // A negative number, a word and a fraction: each must be refused rather than cut down to a
  // usable count.
  for (const char* bad : {"-1", "many", "1.5"}) {
    const CommandLine line = Parse({"--address", "127.0.0.12", "--cache-requests", bad});
    EXPECT_EQ(line.exit_code, 2) << bad;
  }
  const std::string help = Parse({"--help"}).message;
  const size_t at = help.find("  --cache-requests ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_THAT(help.substr(at, help.find("\n  -", at + 1) - at),
              ::testing::HasSubstr("=" + std::to_string(kDefaultCacheRequests) + "\n"));
}

}  // namespace
}  // namespace dryx::slave
