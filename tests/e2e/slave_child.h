// SlaveChild: one reference slave (`dryx-slave`, from DRYX_SLAVE_BIN) run as a child process on
// its own loopback address, for the end-to-end tests and the rebalancing benchmark.
//
// The child's standard output and error go to a log file in a temporary directory of its own,
// which also holds its file cache; both are removed when the SlaveChild is destroyed. Waiting
// for the child's end is bounded (a pidfd polled with a time limit). The destructor ends a child
// that still runs: SIGTERM, a bounded wait, then SIGKILL. Only this child is ever signalled, by
// its own process id.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "wire/protocol.h"

extern char** environ;

namespace dryx::e2e {

// The path of the reference slave program.
inline std::string SlaveBinary() { return DRYX_SLAVE_BIN; }
inline bool SlaveBinaryExists() { return access(SlaveBinary().c_str(), X_OK) == 0; }

class SlaveChild {
 public:
  // Starts `dryx-slave --address ADDR --power POWER --coordinator COORD --no-wildcard
  // --cache DIR` and `extra`. Check ok() (and log() for why not).
  SlaveChild(uint32_t address, uint32_t power, uint32_t coordinator,
             const std::vector<std::string>& extra = {})
      : address_(address) {
    char pattern[] = "/tmp/dryx-e2e-slave-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    std::vector<std::string> args = {SlaveBinary(),
                                     "--address",
                                     DottedAddress(address),
                                     "--power",
                                     std::to_string(power),
                                     "--coordinator",
                                     DottedAddress(coordinator),
                                     "--no-wildcard",
                                     "--cache",
                                     dir_ + "/cache"};
    args.insert(args.end(), extra.begin(), extra.end());
    Spawn(args);
  }
  ~SlaveChild() {
    Stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  SlaveChild(const SlaveChild&) = delete;
  SlaveChild& operator=(const SlaveChild&) = delete;

  [[nodiscard]] bool ok() const { return pid_ > 0; }
  [[nodiscard]] uint32_t address() const { return address_; }
  [[nodiscard]] std::string name() const { return DottedAddress(address_); }

  // Waits up to `timeout_ms` for the child to end. True when it has ended (then `status` is
  // its wait status).
  bool WaitExit(int timeout_ms) {
    if (pid_ <= 0) return true;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
    }
    if (waitpid(pid_, &status_, pidfd_ >= 0 ? 0 : WNOHANG) != pid_) return false;
    pid_ = -1;
    if (pidfd_ >= 0) close(pidfd_);
    pidfd_ = -1;
    return true;
  }
  // The wait status after WaitExit returned true.
  [[nodiscard]] int status() const { return status_; }

  // SIGTERM, a bounded wait, then SIGKILL. Idempotent.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (WaitExit(10'000)) return;
    Kill();
  }
  // SIGKILL and reap.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    (void)WaitExit(10'000);
  }

  // What the child printed so far.
  [[nodiscard]] std::string log() const {
    std::ifstream in(dir_ + "/slave.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  void Spawn(const std::vector<std::string>& args) {
    const std::string log = dir_ + "/slave.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) == 0) {
      pid_ = pid;
      pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  const uint32_t address_;
  std::string dir_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int status_ = 0;
};

}  // namespace dryx::e2e
