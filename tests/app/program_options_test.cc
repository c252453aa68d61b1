/*
 * Feeds command lines straight to ParseProgramOptions, without starting the program, and checks
 * the returned options, the run flag, the exit code and the text written. The base fixture keeps
 * two logs, one for normal text and one for errors, which collect over all parses of a test. Loops
 * over several command lines therefore take the error text in each round, or one case's line would
 * be counted in the next. A derived fixture adds a temporary directory for options that read list
 * files.
 */
#include "app/program_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "testing/recording_log.h"
#include "wire/protocol.h"

namespace dryx {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ProgramOptionsTest : public ::testing::Test {
 protected:
  // The vector is taken by value, so putting the program name in as argv[0] leaves a caller's case
  // table unchanged. No null pointer ends the array: the parser gets the count alone, 2 for
  // Parse({"--bind"}).
  ParsedProgramOptions Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "dryx-coordinator");
    return ParseProgramOptions(static_cast<int>(args.size()), args.data(), out_, err_);
  }
  testing::RecordingLog out_;
  testing::RecordingLog err_;
};

// A literal that does not parse marks the test failed but does not stop it.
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

// Covers both spellings of a value: as the next argument, and joined to its option with "=".
TEST_F(ProgramOptionsTest, ConsoleBindAndBroadcast) {
  const ParsedProgramOptions p =
      Parse({"--console", "--bind", "127.0.5.1", "--broadcast=127.0.5.255"});
  ASSERT_TRUE(p.run);
  EXPECT_TRUE(p.options.console);
  EXPECT_EQ(p.options.coordinator.bind_address, Address("127.0.5.1"));
  EXPECT_EQ(p.options.coordinator.broadcast_address, Address("127.0.5.255"));
  EXPECT_FALSE(p.options.quiet);
  EXPECT_EQ(p.options.log_path, "");
}

TEST_F(ProgramOptionsTest, QuietAndLog) {
  const ParsedProgramOptions p = Parse({"--console", "--quiet", "--log", "/tmp/run.log"});
  ASSERT_TRUE(p.run);
  EXPECT_TRUE(p.options.quiet);
  EXPECT_EQ(p.options.log_path, "/tmp/run.log");
  EXPECT_FALSE(Parse({"--console", "--log"}).run) << "--log needs its FILE";
}

// The option is a bare switch that may stand before or after others; giving it a value is refused.
TEST_F(ProgramOptionsTest, AdaptiveSchedulerOnlyWhenAsked) {
  EXPECT_FALSE(Parse({"--console"}).options.coordinator.adaptive);
  const ParsedProgramOptions p = Parse({"--adaptive", "--console"});
  ASSERT_TRUE(p.run);
  EXPECT_TRUE(p.options.coordinator.adaptive);
  EXPECT_TRUE(p.options.console);
  EXPECT_FALSE(Parse({"--adaptive=maybe"}).run);
}

// The cap on the open pictures: half the machine's memory unless given; sizes in bytes or with
// binary suffixes; anything else refused in one line.
TEST_F(ProgramOptionsTest, PictureMemoryCap) {
  // Widened before multiplying, so the product is computed in 64 bits. 4194304 pages of 4096 bytes
  // are 16 GiB and give a cap of 8 GiB.
  const uint64_t half = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                        static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 2;
  EXPECT_EQ(Parse({"--console"}).options.coordinator.picture_memory, half);
  // Suffixes count in powers of 1024 with or without the "i": "2TB" is 2 << 40, and "1.5GiB" is 3
  // << 29, or 1610612736. Zero can mark a refusal because a cap of "0" is itself refused.
  const struct {
    const char* value;
    uint64_t bytes;  // 0: refused
  } cases[] = {
      {"1048576", 1048576},
      {"512M", uint64_t{512} << 20},
      {"8G", uint64_t{8} << 30},
      {"1.5GiB", uint64_t{3} << 29},
      {"64k", 65536},
      {"2TB", uint64_t{2} << 40},
      {"0", 0},
      {"-4G", 0},
      {"lots", 0},
      {"8Q", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const ParsedProgramOptions p = Parse({"--console", "--picture-memory", c.value});
    if (c.bytes == 0) {
      EXPECT_FALSE(p.run);
      EXPECT_EQ(p.exit_code, 2);
      const std::string err = err_.Take();
      EXPECT_THAT(err, HasSubstr("--picture-memory"));
      // The first newline must be the last character, so there is exactly one line. Empty text
      // would pass too, as npos equals a size of 0 less 1; the check for the option's name rules
      // that out.
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    } else {
      ASSERT_TRUE(p.run) << err_.Take();
      EXPECT_EQ(p.options.coordinator.picture_memory, c.bytes);
    }
  }
}

// Covers an unknown option, a missing value, a host name or three-part address where a dotted
// address is needed, and a stray word.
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
  for (const char* word :
       {"--console", "--bind", "--broadcast", "--slaves", "--allow", "--rest", "--version",
        "wait-slaves", "call [HOST|ADDR|CIDR...]", "save [--partial] ID PATH", "no time limit"}) {
    EXPECT_THAT(help, HasSubstr(word));
  }
  EXPECT_EQ(err_.Take(), "");
}

// The whole line is compared, so a new version number has to be entered here as well.
TEST_F(ProgramOptionsTest, VersionPrintsOneLine) {
  const ParsedProgramOptions p = Parse({"--version"});
  EXPECT_FALSE(p.run);
  EXPECT_EQ(p.exit_code, 0);
  EXPECT_EQ(out_.Take(), "dryx-coordinator 0.1.0\n");
}

// The named slaves, admission and rest options, with list files of a temporary directory.
class ReachOptionsTest : public ProgramOptionsTest {
 protected:
  // mkdtemp writes the chosen name over the X's, hence a writable array. On failure dir_ stays
  // empty, which the tests that create files check first.
  ReachOptionsTest() {
    char dir[] = "/tmp/dryx-options-XXXXXX";
    if (mkdtemp(dir) != nullptr) dir_ = dir;
  }
  // The files go first, since rmdir removes only an empty directory.
  ~ReachOptionsTest() override {
    for (const std::string& f : files_) std::remove(f.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  // A file of the directory holding `text`; its path stays valid for the test.
  const char* File(const std::string& name, const std::string& text) {
    // Earlier paths survive growth of the vector because its strings are moved and their text
    // stays on the heap. This needs paths too long for a string's internal buffer; the directory
    // part alone gives 25 characters.
    files_.push_back(dir_ + "/" + name);
    // The temporary stream closes at the end of this statement, so the text is on file before a
    // parse reads it.
    std::ofstream(files_.back()) << text;
    return files_.back().c_str();
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(ReachOptionsTest, WithoutThemEveryoneIsAdmittedAndRestsLastFiveMinutes) {
  const ParsedProgramOptions p = Parse({"--console"});
  ASSERT_TRUE(p.run);
  EXPECT_EQ(p.options.coordinator.slaves_file, "");
  EXPECT_FALSE(p.options.coordinator.admission_restricted);
  EXPECT_EQ(p.options.coordinator.timeouts.rest_ms, 300000);
}

TEST_F(ReachOptionsTest, SlavesAllowAndRestAreTaken) {
  ASSERT_NE(dir_, "");
  const char* slaves = File("farm.txt", "# farm\n127.0.8.1\nrender-3\n127.0.9.0/24\n");
  const char* allow = File("allow.txt", "127.0.8.0/24 # the room\nlocalhost\n");
  const struct {
    std::vector<const char*> args;
    std::vector<std::string> allowed;  // first-last of each block
    int rest_ms;
  } kCases[] = {
      {{"--slaves", slaves, "--allow", "127.0.8.0/30,10.1.2.3"},
       {"127.0.8.0-127.0.8.3", "10.1.2.3-10.1.2.3"},
       300000},
      {{"--allow", allow, "--rest", "2.5"}, {"127.0.8.0-127.0.8.255", "127.0.0.1-127.0.0.1"}, 2500},
      {{"--allow", "10.0.0.0/8", "--rest=0"}, {"10.0.0.0-10.255.255.255"}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[1]);
    const ParsedProgramOptions p = Parse(c.args);
    ASSERT_TRUE(p.run) << err_.Take();
    const CoordinatorOptions& o = p.options.coordinator;
    EXPECT_EQ(o.slaves_file, std::string(c.args[0]) == "--slaves" ? slaves : "");
    EXPECT_TRUE(o.admission_restricted);
    std::vector<std::string> allowed;
    // Block bounds are in host byte order and are converted before printing. The comparison also
    // fixes the order of the blocks as that of the list.
    for (const AddressBlock& b : o.allowed) {
      allowed.push_back(DottedAddress(HostToNetworkAddress(b.first)) + "-" +
                        DottedAddress(HostToNetworkAddress(b.last)));
    }
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(o.timeouts.rest_ms, c.rest_ms);
  }
}

TEST_F(ReachOptionsTest, BadListsAndRestsGiveOneLineAndExitStatus2) {
  ASSERT_NE(dir_, "");
  const std::string missing = dir_ + "/missing.txt";
  const struct {
    std::vector<const char*> args;
    const char* says;
  } kCases[] = {
      {{"--slaves", missing.c_str()}, "--slaves: cannot read"},
      {{"--slaves", File("big.txt", "127.0.8.1\n10.0.0.0/16\n")},
       "big.txt:2: 10.0.0.0/16 has 65536 addresses; a block may have at most 256"},
      {{"--slaves", File("bad.txt", "127.0.8.300\n")}, "bad.txt:1: 127.0.8.300 is not"},
      {{"--allow", "127.0.8.0/33"}, "--allow: neither address blocks nor a readable file"},
      {{"--allow", File("empty.txt", "# nobody\n")}, "names no address"},
      {{"--allow", File("badallow.txt", "10.0.0.0/8\nfoo bar\n")}, "badallow.txt:2:"},
      {{"--rest", "-1"}, "--rest"},
      {{"--rest", "soon"}, "--rest"},
      {{"--rest", "90000"}, "--rest: not a number of seconds from 0 to 86400"},
      {{"--rest", "nan"}, "--rest: not a number of seconds from 0 to 86400"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.says);
    const ParsedProgramOptions p = Parse(c.args);
    EXPECT_FALSE(p.run);
    EXPECT_EQ(p.exit_code, 2);
    const std::string err = err_.Take();
    EXPECT_THAT(err, StartsWith("dryx-coordinator: "));
    EXPECT_THAT(err, HasSubstr(c.says));
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  }
}

}  // namespace
}  // namespace dryx
