#include "ui/console/program_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "testing/recording_console.h"
#include "wire/protocol.h"

namespace dryx {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ProgramOptionsTest : public ::testing::Test {
 protected:
  ParsedProgramOptions Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "dryx-coordinator");
    return ParseProgramOptions(static_cast<int>(args.size()), args.data(), out_, err_);
  }
  testing::RecordingConsole out_;
  testing::RecordingConsole err_;
};

uint32_t Address(const char* dotted) {
  uint32_t a = 0;
  EXPECT_TRUE(ParseDottedAddress(dotted, a));
  return a;
}

TEST_F(ProgramOptionsTest, NoOptionRunsTheWindowsOnTheHostsOwnAddress) {
  const ParsedProgramOptions p = Parse({});
  EXPECT_TRUE(p.run);
  EXPECT_FALSE(p.options.console);
  EXPECT_EQ(p.options.coordinator.bind_address, 0u);
  EXPECT_EQ(p.options.coordinator.broadcast_address, 0xFFFFFFFFu);
  EXPECT_EQ(out_.Take() + err_.Take(), "");
}

TEST_F(ProgramOptionsTest, ConsoleBindAndBroadcast) {
  const ParsedProgramOptions p =
      Parse({"--console", "--bind", "127.0.5.1", "--broadcast=127.0.5.255"});
  ASSERT_TRUE(p.run);
  EXPECT_TRUE(p.options.console);
  EXPECT_EQ(p.options.coordinator.bind_address, Address("127.0.5.1"));
  EXPECT_EQ(p.options.coordinator.broadcast_address, Address("127.0.5.255"));
}

TEST_F(ProgramOptionsTest, AdaptiveSchedulerOnlyWhenAsked) {
  EXPECT_FALSE(Parse({"--console"}).options.coordinator.adaptive);
  const ParsedProgramOptions p = Parse({"--adaptive", "--console"});
  ASSERT_TRUE(p.run);
  EXPECT_TRUE(p.options.coordinator.adaptive);
  EXPECT_TRUE(p.options.console);
  EXPECT_FALSE(Parse({"--adaptive=maybe"}).run);
}

TEST_F(ProgramOptionsTest, BadOptionsGiveOneLineAndExitStatus2) {
  const std::vector<std::vector<const char*>> cases = {
      {"--bogus"},          {"--bind"}, {"--bind", "localhost"}, {"--bind", "1.2.3"},
      {"--broadcast", "x"}, {"stray"},  {"--console", "-x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    const ParsedProgramOptions p = Parse(args);
    EXPECT_FALSE(p.run);
    EXPECT_EQ(p.exit_code, 2);
    const std::string err = err_.Take();
    EXPECT_THAT(err, StartsWith("dryx-coordinator: "));
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(out_.Take(), "");
  }
}

TEST_F(ProgramOptionsTest, HelpDocumentsOptionsCommandsAndUnlimitedWaits) {
  const ParsedProgramOptions p = Parse({"--help"});
  EXPECT_FALSE(p.run);
  EXPECT_EQ(p.exit_code, 0);
  const std::string help = out_.Take();
  for (const char* word : {"--console", "--bind", "--broadcast", "--version", "wait-slaves",
                           "save ID PATH", "no time limit"}) {
    EXPECT_THAT(help, HasSubstr(word));
  }
  EXPECT_EQ(err_.Take(), "");
}

TEST_F(ProgramOptionsTest, VersionPrintsOneLine) {
  const ParsedProgramOptions p = Parse({"--version"});
  EXPECT_FALSE(p.run);
  EXPECT_EQ(p.exit_code, 0);
  EXPECT_EQ(out_.Take(), "dryx-coordinator 0.1.0\n");
}

}  // namespace
}  // namespace dryx
