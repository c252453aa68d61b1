// The dryx-coordinator program itself: options, exit codes, the banner, the console front end
// on standard input. Runs the built program with its input on a pipe and its outputs captured.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "coordinator/startup.h"
#include "testing/addresses.h"
#include "testing/child_process.h"

namespace dryx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the program with `args` (split at spaces) and `input` on its standard input.
ProgramRun RunProgram(const std::string& args, const std::string& input = "") {
  std::vector<std::string> argv = {DRYX_COORDINATOR_BIN};
  std::istringstream words(args);
  for (std::string word; words >> word;) argv.push_back(word);
  const testing::ChildRun child =
      testing::RunChild({.args = argv}, input, std::chrono::seconds(60));
  EXPECT_EQ(child.error, "");
  return {child.exit_code.value_or(-1), child.output, child.errors};
}

// The address a console run binds, from the test's row of the loopback table, and the broadcast
// option of every run here (none calls for slaves).
std::string Bind(testing::Site site) { return testing::DottedAt(site, 0); }
std::string Broadcast() {
  return " --broadcast " + testing::DottedAt(testing::Site::kUnboundBroadcast, 0);
}

// The web view's address carries its access token: it is shown on the screen and never kept in
// a --log file, which others may read.
TEST(ProgramTest, TheWebViewsTokenIsShownButNotLogged) {
  const std::string log = ::testing::TempDir() + "dryx-web-log-test.log";
  const std::string bind = Bind(testing::Site::kProgramWebLog);
  const ProgramRun run = RunProgram(
      "--console --bind " + bind + Broadcast() + " --http " + bind + ":8080 --log " + log,
      "exit\n");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Web view: http://" + bind + ":8080/?token="));
  std::ifstream in(log);
  std::ostringstream kept;
  kept << in.rdbuf();
  EXPECT_THAT(kept.str(), HasSubstr("Listening on"));  // the log file was written
  EXPECT_THAT(kept.str(), Not(HasSubstr("token=")));
  (void)std::remove(log.c_str());
}

TEST(ProgramTest, BadOptionsEndWithOneLineAndStatus2) {
  for (const char* args : {"--bogus", "--console --bind nowhere", "--broadcast", "extra"}) {
    SCOPED_TRACE(args);
    const ProgramRun run = RunProgram(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith("dryx-coordinator: "));
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  }
}

TEST(ProgramTest, HelpAndVersionEndWithStatus0) {
  const ProgramRun help = RunProgram("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("--console"));
  EXPECT_THAT(help.out, HasSubstr("no time limit"));
  const ProgramRun version = RunProgram("--version");
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_THAT(version.out, StartsWith("dryx-coordinator "));
}

TEST(ProgramTest, ConsoleRunPrintsTheBannerWithoutTitleAndEndsAtEndOfInput) {
  const ProgramRun run = RunProgram(
      "--console --bind " + Bind(testing::Site::kProgramBanner) + Broadcast(), "lists\n");
  EXPECT_EQ(run.exit_code, 0);
  // Standard output is a file, not a terminal: no title sequence, the banner comes first.
  EXPECT_THAT(run.out, StartsWith(BannerText(DRYX_VERSION) + "Listening on " +
                                  Bind(testing::Site::kProgramBanner) + ", "));
  EXPECT_THAT(run.out, HasSubstr("Requests:\nJobs:\nSlaves:\n"));
  EXPECT_EQ(run.err, "");
}

TEST(ProgramTest, ExitKillEndsWithStatus0) {
  const ProgramRun run =
      RunProgram("--console --bind " + Bind(testing::Site::kProgramExitKill) + Broadcast(),
                 "exit-kill\nlists\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.out, Not(HasSubstr("Requests:")));
}

}  // namespace
}  // namespace dryx
