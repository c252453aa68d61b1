// The dryx-coordinator program itself: options, exit codes, the banner, the console front end
// on standard input. Runs the built program with its input and outputs in files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "coordinator/startup.h"

namespace dryx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct ProgramRun {
  // WEXITSTATUS gives 0 to 255, so -1 marks a run without a normal exit and cannot match a code a
  // test expects.
  int exit_code = -1;
  std::string out;
  std::string err;
};

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    // The process id in the name keeps test processes that run at the same time from sharing in,
    // out and err.
    dir_ = std::filesystem::temp_directory_path() /
           ("dryx_console_program_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~ProgramTest() override { std::filesystem::remove_all(dir_); }

  // The shell splits `args` into words, so one string can hold several options. Only the paths are
  // quoted.
  ProgramRun Run(const std::string& args, const std::string& input = "") {
    // The temporary stream is closed at the end of this statement, so the input is on disk before
    // the shell opens it. An empty `input` means end of input at the first read.
    std::ofstream(dir_ / "in") << input;
    const std::string command = std::string("'") + DRYX_COORDINATOR_BIN + "' " + args + " < '" +
                                (dir_ / "in").string() + "' > '" + (dir_ / "out").string() +
                                "' 2> '" + (dir_ / "err").string() + "'";
    ProgramRun run;
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not the exit code: on Linux an exit with 2 comes back as
    // 512.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = Read("out");
    run.err = Read("err");
    return run;
  }
  std::string Read(const char* name) {
    std::ifstream f(dir_ / name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
};

TEST_F(ProgramTest, BadOptionsEndWithOneLineAndStatus2) {
  for (const char* args : {"--bogus", "--console --bind nowhere", "--broadcast", "extra"}) {
    SCOPED_TRACE(args);
    const ProgramRun run = Run(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith("dryx-coordinator: "));
    // The first line end must be the last character, so there is exactly one line. Empty text
    // would pass here, since npos equals 0 - 1 in size_t, but it fails the StartsWith check above.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  }
}

TEST_F(ProgramTest, HelpAndVersionEndWithStatus0) {
  const ProgramRun help = Run("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("--console"));
  EXPECT_THAT(help.out, HasSubstr("no time limit"));
  const ProgramRun version = Run("--version");
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_THAT(version.out, StartsWith("dryx-coordinator "));
}

TEST_F(ProgramTest, ConsoleRunPrintsTheBannerWithoutTitleAndEndsAtEndOfInput) {
  const ProgramRun run = Run("--console --bind 127.0.5.20 --broadcast 127.0.5.255", "lists\n");
  EXPECT_EQ(run.exit_code, 0);
  // Standard output is a file, not a terminal: no title sequence, the banner comes first.
  EXPECT_THAT(run.out, StartsWith(BannerText() + "Listening on 127.0.5.20, "));
  EXPECT_THAT(run.out, HasSubstr("Requests:\nJobs:\nSlaves:\n"));
  EXPECT_EQ(run.err, "");
}

TEST_F(ProgramTest, ExitKillEndsWithStatus0) {
  const ProgramRun run =
      Run("--console --bind 127.0.5.21 --broadcast 127.0.5.255", "exit-kill\nlists\n");
  EXPECT_EQ(run.exit_code, 0);
  // "Requests:" heads the answer to `lists` in the test above, so its absence shows that the line
  // after `exit-kill` was not carried out.
  EXPECT_THAT(run.out, Not(HasSubstr("Requests:")));
}

}  // namespace
}  // namespace dryx
