// The slave's command line.
#include <gtest/gtest.h>

#include <vector>

#include "slave/server/command_line.h"
#include "wire/protocol.h"

namespace dryx::slave {
namespace {

CommandLine Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "dryx-slave");
  return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CommandLineTest, ServeOptions) {
  const CommandLine line = Parse({"--address", "127.0.0.11", "--power", "250", "--coordinator",
                                  "127.0.0.1", "--reply-to", "127.0.1.1", "--ping-interval", "5",
                                  "--cache", "/tmp/c", "--threads", "3", "--no-wildcard"});
  ASSERT_EQ(line.mode, CommandLine::Mode::kServe) << line.message;
  EXPECT_EQ(DottedAddress(line.server.address), "127.0.0.11");
  EXPECT_EQ(line.server.power, 250u);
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
  EXPECT_EQ(line.server.power, 100u);
  EXPECT_FALSE(line.server.coordinator.has_value());
  EXPECT_EQ(line.server.ping_interval_s, 0u);
  EXPECT_TRUE(line.server.cache_directory.empty());
  EXPECT_TRUE(line.server.wildcard_socket);
  const FaultOptions& f = line.server.faults;
  EXPECT_EQ(f.pixel_delay_us, 0u);
  EXPECT_FALSE(f.close_after_rows || f.die_after_rows || f.hang_after_rows ||
               f.report_failed_after_rows || f.request_failed);
  EXPECT_EQ(f.ignore_copies, 0u);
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
  line = Parse({"--render-to", "out.png", "a.ryx"});
  ASSERT_EQ(line.mode, CommandLine::Mode::kRenderTo) << line.message;
  EXPECT_FALSE(line.render.aa_enabled);
}

TEST(CommandLineTest, RefusesWithAMessage) {
  const std::vector<std::vector<const char*>> kBad = {
      {"--address", "localhost"},
      {"--address", "127.0.0.1", "--power", "0"},
      {"--coordinator", "1.2.3"},
      {"--address", "127.0.0.1", "--threads", "0"},
      {"--address", "127.0.0.1", "--reply-to", "x"},
      {"--render-to", "x.png"},
      {"--address", "127.0.0.1", "scene.ryx"},
      {"--render-to", "x.png", "a.ryx", "--width", "0"},
      {"--address", "127.0.0.1", "--die-after-rows", "-1"},
      {"--bogus"},
  };
  for (const auto& args : kBad) {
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

}  // namespace
}  // namespace dryx::slave
