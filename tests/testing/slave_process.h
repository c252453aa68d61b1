// SlaveProcess: the reference slave (dryx-slave) run as a child process on a loopback address,
// for end-to-end tests of the coordinator and for the slave's own process tests.
//
//   std::string error;
//   auto slave = dryx::testing::SlaveProcess::Start({.address = "127.0.0.11",
//                                                    .args = {"--power", "200"}}, error);
//   ASSERT_NE(slave, nullptr) << error;
//   ... the coordinator under test calls, uploads, renders ...
//   EXPECT_TRUE(slave->WaitForOutput("Sent rows up to 480", 10'000));
//
// Start() returns once the slave printed its ready line ("Slave ready on ADDR"), so its sockets
// are bound; it waits at most `ready_timeout_ms`, polling the output. Everything the slave
// prints (standard output and error) goes to a log file of the fixture's own; Output(),
// WaitForOutput() and CountOutput() read it. Unless the options say otherwise the slave gets
// --no-wildcard (so broadcasts of other tests do not reach it) and a cache directory inside the
// fixture's directory. The destructor ends a slave still running (SIGTERM, then SIGKILL after
// 5 s), removes the fixture's directory, and prints the slave's output when the test failed.
//
// Ports are fixed (UDP 14640, TCP 15152): tests that run at the same time must give their
// slaves different addresses. A second slave on an address already served fails to start.
//
// Header-only: tests/testing/ holds no .cc, since every .cc in a tests/ directory becomes a test
// program.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace dryx::testing {

class SlaveProcess {
 public:
  struct Options {
    std::string address{};            // the slave's --address, a loopback address
    std::vector<std::string> args{};  // further arguments: --power, --threads, fault options...
    bool wildcard = false;            // false adds --no-wildcard
    std::string binary = DRYX_SLAVE_BIN;
    int ready_timeout_ms = 10'000;
  };

  // Launches the slave and waits for its ready line. Null with `error` set (including what the
  // slave printed) when it cannot be launched or does not get ready in time.
  [[nodiscard]] static std::unique_ptr<SlaveProcess> Start(const Options& options,
                                                           std::string& error) {
    auto p = Launch(options, error);
    if (p == nullptr) return nullptr;
    if (!p->WaitForOutput("Slave ready on ", options.ready_timeout_ms)) {
      error =
          "dryx-slave on " + options.address + " did not get ready; it printed:\n" + p->Output();
      return nullptr;
    }
    return p;
  }

  // Launches the slave without waiting for it (for tests of its start-up or of other modes:
  // with an empty `address` no --address, --no-wildcard or --cache is added).
  [[nodiscard]] static std::unique_ptr<SlaveProcess> Launch(const Options& options,
                                                            std::string& error) {
    std::unique_ptr<SlaveProcess> p(new SlaveProcess());
    char dir[] = "/tmp/dryx-slave-process-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      error = "cannot make a directory for the slave's log";
      return nullptr;
    }
    p->dir_ = dir;
    p->log_ = p->dir_ + "/output.log";
    p->address_ = options.address;
    std::vector<std::string> args = {options.binary};
    if (!options.address.empty()) {
      args.insert(args.end(), {"--address", options.address});
      if (!options.wildcard) args.push_back("--no-wildcard");
      if (!Has(options.args, "--cache")) args.insert(args.end(), {"--cache", p->dir_ + "/cache"});
    }
    args.insert(args.end(), options.args.begin(), options.args.end());
    if (!p->Spawn(args, error)) return nullptr;
    return p;
  }

  ~SlaveProcess() {
    if (!exit_code_) {
      Signal(SIGTERM);
      if (!WaitForExit(5'000)) {
        Signal(SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
      }
    }
    if (::testing::Test::HasFailure()) {
      std::printf("---- dryx-slave %s printed:\n%s----\n", address_.c_str(), Output().c_str());
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  SlaveProcess(const SlaveProcess&) = delete;
  SlaveProcess& operator=(const SlaveProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::string& address() const { return address_; }
  // The fixture's own directory (the slave's cache is its "cache" subdirectory).
  [[nodiscard]] const std::string& directory() const { return dir_; }

  // Everything the slave printed so far.
  [[nodiscard]] std::string Output() const {
    std::ifstream in(log_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  [[nodiscard]] int CountOutput(std::string_view text) const {
    const std::string out = Output();
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  // Polls the output until it holds `text`, at most `timeout_ms`. False also when the slave
  // ended without printing it.
  [[nodiscard]] bool WaitForOutput(std::string_view text, int timeout_ms) {
    bool found = false;
    PollUntil(timeout_ms, [&] {
      const bool ended = Reap();  // before reading: an ended slave has printed all it will
      found = Output().find(text) != std::string::npos;
      return found || ended;
    });
    return found;
  }

  // Waits at most `timeout_ms` for the slave to end. Its exit code, or 128 + the signal that
  // ended it; nothing when it still runs.
  [[nodiscard]] std::optional<int> WaitForExit(int timeout_ms) {
    PollUntil(timeout_ms, [&] { return Reap(); });
    return exit_code_;
  }
  void Signal(int signal_number) {
    if (!exit_code_) kill(pid_, signal_number);
  }

 private:
  SlaveProcess() = default;

  static bool Has(const std::vector<std::string>& args, std::string_view flag) {
    for (const std::string& a : args) {
      if (a == flag) return true;
    }
    return false;
  }

  bool Spawn(const std::vector<std::string>& args, std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int e = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (e != 0) {
      error = "cannot launch " + args[0] + ": " + std::to_string(e);
      return false;
    }
    return true;
  }

  // True once the child has ended (reaping it the first time).
  bool Reap() {
    if (exit_code_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  // Checks `done` every 10 ms until it holds or `timeout_ms` passed; the last check comes
  // after the deadline, so a condition met in time is never missed.
  template <typename F>
  static bool PollUntil(int timeout_ms, F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string dir_;
  std::string log_;
  std::string address_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace dryx::testing
