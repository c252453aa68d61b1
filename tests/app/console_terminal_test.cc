// The console on a terminal: the built program run on a pseudo-terminal, as an operator meets it
// (a prompt, line editing with the run's history, the hint when no slave is known, the
// terminal's modes given back), and on a pipe, where none of that shows.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/addresses.h"
#include "testing/child_process.h"

namespace dryx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(20);
constexpr const char* kHint = "No slave is known yet: \"call\" calls for slaves";

// The coordinator's console with its standard input, output and error on one pseudo-terminal.
class TerminalRun {
 public:
  explicit TerminalRun(const std::string& bind) {
    const std::string broadcast = testing::DottedAt(testing::Site::kUnboundBroadcast, 0);
    std::vector<std::string> args = {DRYX_COORDINATOR_BIN, "--console", "--bind", bind,
                                     "--broadcast",        broadcast};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (pid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  ~TerminalRun() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) close(pidfd_);
    if (master_ >= 0) close(master_);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0 && master_ >= 0 && pidfd_ >= 0; }
  [[nodiscard]] int master() const { return master_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::string& seen() const { return seen_; }

  // Reads until what the terminal showed holds `text` `times` times, within kBound.
  bool WaitFor(const std::string& text, int times = 1) {
    const auto end = Clock::now() + kBound;
    while (Count(text) < times) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads to the end of the terminal's output and reaps the program: its exit status, or none
  // when it did not end within kBound.
  std::optional<int> WaitForExit() {
    const auto end = Clock::now() + kBound;
    while (Clock::now() < end) {
      if (!ReadSome(100)) {
        pollfd p{pidfd_, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) break;
      }
    }
    int status = 0;
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, 0) != 1 || waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int Count(const std::string& text) const {
    int n = 0;
    for (size_t at = seen_.find(text); at != std::string::npos; at = seen_.find(text, at + 1)) ++n;
    return n;
  }
  // One read of what the terminal shows, waiting at most `timeout_ms`; false at its end or when
  // nothing came.
  bool ReadSome(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO: the program closed the terminal
    seen_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  std::string seen_;
};

std::string Bind(int i) { return testing::DottedAt(testing::Site::kConsoleTerminal, i); }

TEST(ConsoleTerminalTest, PromptHintHistoryAndCtrlDEndsTheRun) {
  TerminalRun run(Bind(0));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitFor("dryx> ")) << run.seen();
  // The hint follows the listening line and names the address the slaves announce themselves to.
  EXPECT_THAT(run.seen(), HasSubstr("UDP port 14896.\r\n" + std::string(kHint)));
  EXPECT_THAT(run.seen(), HasSubstr("--coordinator " + Bind(0) + " announces itself"));
  run.Type("help\r");
  ASSERT_TRUE(run.WaitFor("dryx> ", 2)) << run.seen();
  EXPECT_EQ(run.seen().find("Commands ("), run.seen().rfind("Commands (")) << run.seen();
  // Up arrow: the history's last line, run again.
  run.Type("\x1b[A\r");
  ASSERT_TRUE(run.WaitFor("save [--partial] ID PATH", 2)) << run.seen();
  ASSERT_TRUE(run.WaitFor("dryx> ", 3)) << run.seen();
  // Editing: Ctrl-A goes to the start of the line, where the typed word is completed.
  run.Type("sts\x01li\r");
  ASSERT_TRUE(run.WaitFor("Requests:\r\nJobs:\r\nSlaves:\r\n")) << run.seen();
  ASSERT_TRUE(run.WaitFor("dryx> ", 4)) << run.seen();
  run.Type("\x04");  // Ctrl-D: the end of input, an exit
  EXPECT_EQ(run.WaitForExit(), 0) << run.seen();
}

TEST(ConsoleTerminalTest, CtrlCAtThePromptStopsAndGivesTheTerminalBack) {
  TerminalRun run(Bind(1));
  ASSERT_TRUE(run.started());
  termios before{};
  ASSERT_EQ(tcgetattr(run.master(), &before), 0);
  ASSERT_TRUE(run.WaitFor("dryx> ")) << run.seen();
  run.Type("wai");  // a line being edited when the signal comes
  ASSERT_TRUE(run.WaitFor("wai")) << run.seen();
  ASSERT_EQ(kill(run.pid(), SIGINT), 0);
  EXPECT_EQ(run.WaitForExit(), 130) << run.seen();
  EXPECT_THAT(run.seen(), HasSubstr("\r\nSignal 2: stopping the coordinator"));
  termios after{};
  ASSERT_EQ(tcgetattr(run.master(), &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
}

TEST(ConsoleTerminalTest, APipeGetsNeitherPromptNorHint) {
  const std::string broadcast = testing::DottedAt(testing::Site::kUnboundBroadcast, 0);
  const testing::ChildRun run = testing::RunChild(
      {.args = {DRYX_COORDINATOR_BIN, "--console", "--bind", Bind(2), "--broadcast", broadcast}},
      "help\nlists\n", std::chrono::seconds(60));
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.output, HasSubstr("Commands ("));
  EXPECT_THAT(run.output, Not(HasSubstr("dryx>")));
  EXPECT_THAT(run.output, Not(HasSubstr("No slave is known")));
}

}  // namespace
}  // namespace dryx
