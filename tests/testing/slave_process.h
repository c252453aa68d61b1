// SlaveProcess: the reference slave (dryx-slave) run as a child process on a loopback address,
// for end-to-end tests of the coordinator, the slave's own process tests and the benchmarks.
//
//   std::string error;
//   auto slave = dryx::testing::SlaveProcess::Start({.address = "127.0.0.11",
//                                                    .args = {"--power", "200"}}, error);
//   ASSERT_NE(slave, nullptr) << error;
//   ... the coordinator under test calls, uploads, renders ...
//   EXPECT_TRUE(slave->WaitForOutput("Sent rows up to 480", 10'000));
//
// Start() returns once the slave printed its ready line ("Slave ready on ADDR"), so its sockets
// are bound; it waits at most `ready_timeout_ms`. Launch() does not wait, for tests of the
// start-up itself and for farms whose slaves start together. Everything the slave prints
// (standard output and error, in the order written) is captured by its ChildProcess; Output(),
// WaitForOutput() and CountOutput() read it. Unless the options say otherwise the slave gets
// --no-wildcard (so broadcasts of other tests do not reach it), a cache directory inside the
// fixture's own temporary directory, and --power 100 --threads 1: the program's own defaults
// follow the CPUs of the machine, and the tests' powers, list lines and timings are those of
// one thread of power 100. The destructor ends a slave still running (SIGTERM, then
// SIGKILL after 5 s) and reaps it, prints the slave's output when the test failed, and removes
// the directory.
//
// Ports are fixed (UDP 14640, TCP 15152): tests that run at the same time must give their
// slaves different addresses. A second slave on an address already served fails to start.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/child_process.h"
#include "wire/protocol.h"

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
    if (!p->WaitForOutput(kReadyLine, options.ready_timeout_ms)) {
      error =
          "dryx-slave on " + options.address + " did not get ready; it printed:\n" + p->Output();
      return nullptr;
    }
    return p;
  }

  // Launches the slave without waiting for it (with an empty `address` none of the arguments
  // above is added, for tests of its other modes and of its own defaults).
  [[nodiscard]] static std::unique_ptr<SlaveProcess> Launch(const Options& options,
                                                            std::string& error) {
    std::unique_ptr<SlaveProcess> p(new SlaveProcess());
    char dir[] = "/tmp/dryx-slave-process-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      error = "cannot make a directory for the slave's cache";
      return nullptr;
    }
    p->dir_ = dir;
    p->address_ = options.address;
    std::vector<std::string> args = {options.binary};
    if (!options.address.empty()) {
      args.insert(args.end(), {"--address", options.address});
      if (!options.wildcard) args.push_back("--no-wildcard");
      if (!Has(options.args, "--cache")) args.insert(args.end(), {"--cache", p->dir_ + "/cache"});
      if (!Has(options.args, "--power")) args.insert(args.end(), {"--power", "100"});
      if (!Has(options.args, "--threads")) args.insert(args.end(), {"--threads", "1"});
    }
    args.insert(args.end(), options.args.begin(), options.args.end());
    p->child_ = ChildProcess::Start({.args = args, .merge_errors = true}, error);
    if (p->child_ == nullptr) return nullptr;
    return p;
  }

  ~SlaveProcess() {
    if (child_ != nullptr) {
      child_->Stop();
      if (::testing::Test::HasFailure()) {
        std::printf("---- dryx-slave %s printed:\n%s----\n", address_.c_str(), Output().c_str());
      }
      child_.reset();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  SlaveProcess(const SlaveProcess&) = delete;
  SlaveProcess& operator=(const SlaveProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return child_->pid(); }
  // The --address given, dotted ("" when none was).
  [[nodiscard]] const std::string& address() const { return address_; }
  // The fixture's own directory (the slave's cache is its "cache" subdirectory).
  [[nodiscard]] const std::string& directory() const { return dir_; }

  // Everything the slave printed so far.
  [[nodiscard]] std::string Output() const { return child_->output(); }
  [[nodiscard]] int CountOutput(std::string_view text) const { return child_->CountOutput(text); }
  // Waits until the output holds `text`, at most `timeout_ms`. False also when the slave ended
  // without printing it.
  [[nodiscard]] bool WaitForOutput(std::string_view text, int timeout_ms) {
    return child_->WaitForOutput(text, std::chrono::milliseconds(timeout_ms));
  }

  // Waits until the output holds `text` at least `count` times, at most `timeout_ms`.
  [[nodiscard]] bool WaitForCount(std::string_view text, int count, int timeout_ms) {
    return child_->WaitForCount(text, count, std::chrono::milliseconds(timeout_ms));
  }

  // Waits at most `timeout_ms` for the slave to end. Its exit code, or 128 + the signal that
  // ended it; nothing when it still runs.
  [[nodiscard]] std::optional<int> WaitForExit(int timeout_ms) {
    return child_->WaitForExit(std::chrono::milliseconds(timeout_ms));
  }
  // After WaitForExit gave a code: whether a signal ended the slave.
  [[nodiscard]] bool EndedBySignal() const { return child_->EndedBySignal(); }
  void Signal(int signal_number) { child_->Signal(signal_number); }

 private:
  static constexpr std::string_view kReadyLine = "Slave ready on ";

  SlaveProcess() = default;

  static bool Has(const std::vector<std::string>& args, std::string_view flag) {
    for (const std::string& a : args) {
      if (a == flag) return true;
    }
    return false;
  }

  std::string dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> child_;
};

// The options of a slave on `address` that announces itself with `power` to the coordinator on
// `coordinator` (both in network order), with `extra` arguments after.
[[nodiscard]] inline SlaveProcess::Options AnnouncingSlave(
    uint32_t address, uint32_t power, uint32_t coordinator,
    const std::vector<std::string>& extra = {}) {
  SlaveProcess::Options o;
  o.address = DottedAddress(address);
  o.args = {"--power", std::to_string(power), "--coordinator", DottedAddress(coordinator)};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  return o;
}

// Whether the reference slave has been built (tests that need it skip without it).
[[nodiscard]] inline bool SlaveBinaryBuilt() { return access(DRYX_SLAVE_BIN, X_OK) == 0; }

}  // namespace dryx::testing
