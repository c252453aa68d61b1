// A console whose reader goes away (`dryx-coordinator --console | head -n 3`): the program is not
// killed by SIGPIPE (status 141) with its slaves left working for it; it stops as `exit` does,
// the slaves told, and ends with status 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include "testing/addresses.h"
#include "testing/slave_process.h"
#include "ui/console/console_front_end.h"

namespace dryx {
namespace {

// The console run's block is shared with the stop-signal case of console_e2e_test.cc, which
// uses its first two addresses.
const std::string kCoordinator = testing::DottedAt(testing::Site::kConsoleSignal, 2);
const std::string kSlave = testing::DottedAt(testing::Site::kConsoleSignal, 3);
constexpr int kWaitMs = 30'000;

// The coordinator with its standard input and output on pipes of the test's own, so that the
// test can close the output's reading end.
class Coordinator {
 public:
  Coordinator() {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl(DRYX_COORDINATOR_BIN, DRYX_COORDINATOR_BIN, "--console", "--bind", kCoordinator.c_str(),
            "--broadcast", testing::DottedAt(testing::Site::kUnboundBroadcast, 0).c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Coordinator() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      (void)Exit(kWaitMs);
    }
    for (int fd : {input_, output_, pidfd_}) {
      if (fd >= 0) close(fd);
    }
  }

  // Reads the output until it holds `text` (false at its end or after `timeout_ms`).
  bool ReadUntil(const std::string& text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (read_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{output_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = read(output_, buf, sizeof buf);
      if (n <= 0) return false;
      read_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  bool Write(const std::string& text) {
    return write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void CloseOutput() {
    close(output_);
    output_ = -1;
  }
  // Its exit status (128 + the signal when one ended it); -1 when it still runs after
  // `timeout_ms`.
  int Exit(int timeout_ms) {
    if (!status_) {
      pollfd p{pidfd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return -1;
      int status = 0;
      if (waitpid(pid_, &status, 0) != pid_) return -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return *status_;
  }
  [[nodiscard]] bool started() const { return pid_ > 0 && pidfd_ >= 0; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int pidfd_ = -1;
  std::string read_;
  std::optional<int> status_;
};

TEST(LostReaderTest, AConsoleWhoseReaderGoesAwayStopsCleanlyAndTellsTheSlaves) {
  Coordinator coordinator;
  ASSERT_TRUE(coordinator.started());
  ASSERT_TRUE(coordinator.ReadUntil("UDP port 14896.\n", kWaitMs));
  std::string error;
  auto slave = testing::SlaveProcess::Start(
      {.address = kSlave, .args = {"--power", "100", "--coordinator", kCoordinator}}, error);
  ASSERT_NE(slave, nullptr) << error;
  ASSERT_TRUE(coordinator.Write("wait-slaves 1 30\n"));
  ASSERT_TRUE(coordinator.ReadUntil("1 slaves.\n", kWaitMs));

  // The reader goes; the input stays open, so only the lost reader can end the run.
  coordinator.CloseOutput();
  EXPECT_EQ(coordinator.Exit(kWaitMs), kLostReaderExitCode) << "not 141: SIGPIPE is ignored";
  EXPECT_TRUE(slave->WaitForOutput("QUIT from ", kWaitMs)) << "the slave was not told";
}

}  // namespace
}  // namespace dryx
