// The test kit's own launcher: what every process test leans on. A child that prints more than
// a pipe holds must not block, a ready text that never comes must fail at once when the child
// ends, a child must be reaped (no zombie) whatever the test did with it, and a child that ended
// early must not take the test down with SIGPIPE.
#include "testing/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

namespace dryx::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::unique_ptr<ChildProcess> Shell(const std::string& script, ChildProcess::Options o = {}) {
  o.args = {"/bin/sh", "-c", script};
  std::string error;
  auto child = ChildProcess::Start(o, error);
  EXPECT_NE(child, nullptr) << error;
  return child;
}

// Whether `pid` is gone for good: neither running nor a zombie waiting to be reaped.
bool Reaped(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD && kill(pid, 0) == -1;
}

TEST(ChildProcessTest, OutputLargerThanAPipeIsDrainedWhileNobodyReads) {
  // 2 MiB on standard output and 1 MiB on standard error, far beyond a pipe's 64 KiB.
  auto child = Shell("head -c 2097152 /dev/zero; head -c 1048576 /dev/zero >&2; exit 7");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->WaitForExit(seconds(30)), 7);
  EXPECT_EQ(child->output().size(), 2097152u);
  EXPECT_EQ(child->errors().size(), 1048576u);
}

TEST(ChildProcessTest, StartWaitsForTheReadyTextAndFailsAsSoonAsTheChildEndsWithoutIt) {
  auto ready = Shell("echo starting; echo 'up on 127.0.0.11'; read line",
                     {.input = true, .ready_text = "up on 127.0.0.11\n"});
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->output(), "starting\nup on 127.0.0.11\n");

  std::string error;
  const auto start = std::chrono::steady_clock::now();
  auto never = ChildProcess::Start({.args = {"/bin/sh", "-c", "echo not this; exit 3"},
                                    .ready_text = "up",
                                    .ready_timeout = seconds(60)},
                                   error);
  EXPECT_EQ(never, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30)) << "waited for a dead child";
  EXPECT_NE(error.find("not this"), std::string::npos) << error;
}

TEST(ChildProcessTest, EveryChildIsReapedWhateverTheTestDidWithIt) {
  pid_t running = -1;
  pid_t ended_unwaited = -1;
  pid_t ignores_term = -1;
  {
    auto a = Shell("exec sleep 600");
    auto b = Shell("exit 0");
    auto c = Shell("trap '' TERM; echo trapped; while :; do sleep 1; done");
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(c->WaitForOutput("trapped", seconds(30)));
    running = a->pid();
    ended_unwaited = b->pid();
    ignores_term = c->pid();
  }
  EXPECT_TRUE(Reaped(running));
  EXPECT_TRUE(Reaped(ended_unwaited));
  EXPECT_TRUE(Reaped(ignores_term));
}

TEST(ChildProcessTest, ExitCodesSignalsAndBoundedWaits) {
  auto running = Shell("exec sleep 600");
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->WaitForExit(milliseconds(50)), std::nullopt);
  running->Signal(SIGKILL);
  EXPECT_EQ(running->WaitForExit(seconds(30)), 128 + SIGKILL);
  EXPECT_TRUE(running->EndedBySignal());

  auto exits = Shell("exit 130");
  ASSERT_NE(exits, nullptr);
  EXPECT_EQ(exits->WaitForExit(seconds(30)), 130);
  EXPECT_FALSE(exits->EndedBySignal());
}

TEST(ChildProcessTest, WritingToAChildThatEndedFailsWithoutEndingTheTest) {
  auto child = Shell("exec 0<&-; echo closed; exit 0", {.input = true});
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(child->WaitForExit(seconds(30)), 0);
  EXPECT_FALSE(child->WriteInput("anyone there?\n"));
  child->CloseInput();
  EXPECT_FALSE(child->WriteInput("still?\n"));
}

TEST(ChildProcessTest, RunChildFeedsTheInputAndAdjustsTheEnvironment) {
  setenv("DRYX_KIT_GONE", "1", 1);
  const ChildRun run = RunChild({.args = {"/bin/sh", "-c",
                                          "cat; echo \"[${DRYX_KIT_GONE-unset}] [$DRYX_KIT_SET]\"; "
                                          "echo oops >&2; exit 4"},
                                 .unset_env = {"DRYX_KIT_GONE"},
                                 .set_env = {"DRYX_KIT_SET=yes"}},
                                "line one\nline two\n", seconds(30));
  unsetenv("DRYX_KIT_GONE");
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(run.output, "line one\nline two\n[unset] [yes]\n");
  EXPECT_EQ(run.errors, "oops\n");

  const ChildRun hung =
      RunChild({.args = {"/bin/sh", "-c", "exec sleep 600"}}, "", milliseconds(50));
  EXPECT_EQ(hung.exit_code, std::nullopt);

  const ChildRun missing = RunChild({.args = {"/nonexistent/program"}}, "", seconds(30));
  EXPECT_NE(missing.error, "");
}

}  // namespace
}  // namespace dryx::testing
