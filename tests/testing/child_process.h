// ChildProcess: one program run by a test or a benchmark, with its output captured and every
// wait bounded.
//
//   std::string error;
//   auto child = dryx::testing::ChildProcess::Start(
//       {.args = {DRYX_COORDINATOR_BIN, "--console", ...}, .input = true,
//        .ready_text = "UDP port 14896.\n"}, error);
//   ASSERT_NE(child, nullptr) << error;
//   child->WriteInput("lists\n");
//
// Standard output and standard error go to pipes that a reader thread of the ChildProcess drains
// as the child writes them (so a child that prints a lot never blocks on a full pipe); output()
// and errors() return what came so far, and the Wait* calls wake on each chunk. Standard input
// is /dev/null, or a pipe the test writes to when `input` is set. With `ready_text` set, Start
// returns only once the output holds it (the program's own "I am up" line), within
// `ready_timeout`.
//
// The child's end is watched through a pidfd, so WaitForExit blocks on the exit itself with a
// time limit and no polling. The destructor ends a child that still runs (SIGTERM, a bounded
// wait, then SIGKILL) and always reaps it, so no zombie is left; only this child is ever
// signalled, by its own process id. Every pipe is close-on-exec, so children started at the same
// time never hold each other's pipes open.
//
// Threads: the reader thread is the ChildProcess's own; every other member may be called from
// any thread, but WriteInput and CloseInput from one at a time.
//
// Header-only: every .cc in a tests/ directory becomes a test program.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace dryx::testing {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> args{};       // args[0] is the program's path
    bool input = false;                    // standard input on a pipe (WriteInput, CloseInput)
    bool merge_errors = false;             // standard error into output() rather than errors()
    std::vector<std::string> unset_env{};  // names left out of this process's environment
    std::vector<std::string> set_env{};    // "NAME=value" entries added to it
    std::string ready_text{};              // when set, Start waits until the output holds it
    std::chrono::milliseconds ready_timeout{10'000};
  };

  // Starts the program (and waits for its ready text). Null with `error` set, including what the
  // program printed, when it cannot be started or does not get ready in time.
  [[nodiscard]] static std::unique_ptr<ChildProcess> Start(const Options& options,
                                                           std::string& error) {
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    if (!child->Spawn(options, error)) return nullptr;
    if (!options.ready_text.empty() &&
        !child->WaitForOutput(options.ready_text, options.ready_timeout)) {
      error = options.args[0] + " did not print \"" + options.ready_text + "\" within " +
              std::to_string(options.ready_timeout.count()) + " ms; it printed:\n" +
              child->output() + child->errors();
      return nullptr;
    }
    return child;
  }

  ~ChildProcess() {
    CloseInput();
    Stop();
    StopReader();
    if (pidfd_ >= 0) close(pidfd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Writes all of `text` to standard input. False when it is closed (or was never a pipe), also
  // when the child closed its end: SIGPIPE is held back for this thread meanwhile, so a child
  // that ended early cannot end the test.
  [[nodiscard]] bool WriteInput(std::string_view text) {
    sigset_t pipe_signal;
    sigset_t before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    bool ok = true;
    while (ok && !text.empty()) {
      const ssize_t n = in_fd_ < 0 ? -1 : write(in_fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) text.remove_prefix(static_cast<size_t>(n));
    }
    if (!ok && errno == EPIPE) {
      const timespec now{};
      (void)sigtimedwait(&pipe_signal, nullptr, &now);  // the write's own SIGPIPE, now pending
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return ok;
  }
  // The child reads the end of its input.
  void CloseInput() {
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
  }

  // What the child wrote so far to standard output (with standard error when merged), and to
  // standard error.
  [[nodiscard]] std::string output() const {
    std::lock_guard<std::mutex> lock(mu_);
    return output_;
  }
  [[nodiscard]] std::string errors() const {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }
  // How often `text` stands in the output so far.
  [[nodiscard]] int CountOutput(std::string_view text) const {
    std::lock_guard<std::mutex> lock(mu_);
    return CountLocked(text);
  }

  // Waits until the output holds `text` (true), the output has ended without it, or `timeout`
  // passed.
  [[nodiscard]] bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, timeout,
                      [&] { return output_.find(text) != std::string::npos || ended_; });
    return output_.find(text) != std::string::npos;
  }
  // Waits until the output holds `text` at least `count` times (true), the output has ended
  // short of that, or `timeout` passed.
  [[nodiscard]] bool WaitForCount(std::string_view text, int count,
                                  std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return CountLocked(text) >= count || ended_; });
    return CountLocked(text) >= count;
  }
  // Waits until both outputs have ended (the child and everything it started closed them).
  [[nodiscard]] bool WaitForOutputEnd(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
  }

  // Waits at most `timeout` for the child to end: its exit code, or 128 + the signal that ended
  // it; nothing while it still runs. Once it has ended, this also waits (a few seconds at most)
  // until its output is read to the end, so output() is then complete.
  [[nodiscard]] std::optional<int> WaitForExit(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(exit_mu_);
    if (!exit_code_) {
      pollfd p{pidfd_, POLLIN, 0};
      const int ms = static_cast<int>(std::max<int64_t>(0, timeout.count()));
      int ready = 0;
      do {
        ready = poll(&p, 1, ms);
      } while (ready < 0 && errno == EINTR);
      if (ready <= 0) return std::nullopt;
      int status = 0;
      if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
      by_signal_ = WIFSIGNALED(status);
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    (void)WaitForOutputEnd(kDrainBound);
    return exit_code_;
  }
  // After WaitForExit gave a code: whether a signal ended the child.
  [[nodiscard]] bool EndedBySignal() const {
    std::lock_guard<std::mutex> lock(exit_mu_);
    return by_signal_;
  }

  // Sends `signal_number` to the child unless it has been reaped.
  void Signal(int signal_number) {
    std::lock_guard<std::mutex> lock(exit_mu_);
    if (!exit_code_ && pid_ > 0) kill(pid_, signal_number);
  }
  // Ends the child if it still runs: SIGTERM, at most `grace` for it to end, then SIGKILL; and
  // reaps it. Idempotent.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    if (WaitForExit(std::chrono::milliseconds(0))) return;
    Signal(SIGTERM);
    if (WaitForExit(grace)) return;
    Signal(SIGKILL);
    (void)WaitForExit(kKillBound);
  }

 private:
  // How long the output may lag behind the exit, and a killed child behind SIGKILL.
  static constexpr std::chrono::seconds kDrainBound{5};
  static constexpr std::chrono::seconds kKillBound{60};

  ChildProcess() = default;

  [[nodiscard]] int CountLocked(std::string_view text) const {
    int n = 0;
    for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) {
      ++n;
    }
    return n;
  }

  // This process's environment with the options' changes.
  static std::vector<std::string> Environment(const Options& options) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      bool keep = true;
      for (const std::string& name : options.unset_env) {
        keep = keep && entry.rfind(name + "=", 0) != 0;
      }
      if (keep) env.push_back(entry);
    }
    env.insert(env.end(), options.set_env.begin(), options.set_env.end());
    return env;
  }

  // posix_spawn with the three standard streams on the given descriptors (-1 for input: none).
  // The child starts as a program started by a shell would: no signal blocked, SIGPIPE at its
  // default even when the test ignores it. 0 or the error number.
  int SpawnWith(const Options& options, int in_fd, int out_fd, int err_fd) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t pipe_signal;
    sigemptyset(&none);
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    std::vector<std::string> env = Environment(options);
    std::vector<char*> argv;
    for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return rc;
  }

  // Pipes for the standard streams, the spawn, the pidfd and the reader thread.
  bool Spawn(const Options& options, std::string& error) {
    // Until the spawn succeeds there is nothing to wait for, signal or reap.
    exit_code_ = -1;
    ended_ = true;
    if (options.args.empty()) {
      error = "no program to start";
      return false;
    }
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if ((options.input && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 ||
        (!options.merge_errors && pipe2(err, O_CLOEXEC) != 0) || pipe2(wake_, O_CLOEXEC) != 0) {
      error = std::string("cannot make a pipe: ") + std::strerror(errno);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
        if (fd >= 0) close(fd);
      }
      return false;
    }
    const int rc = SpawnWith(options, in[0], out[1], options.merge_errors ? out[1] : err[1]);
    for (int fd : {in[0], out[1], err[1]}) {
      if (fd >= 0) close(fd);
    }
    in_fd_ = in[1];
    if (rc != 0) {
      error = "cannot start " + options.args[0] + ": " + std::strerror(rc);
      for (int fd : {in[1], out[0], err[0], wake_[0], wake_[1]}) {
        if (fd >= 0) close(fd);
      }
      in_fd_ = wake_[0] = wake_[1] = -1;
      pid_ = -1;
      return false;
    }
    exit_code_.reset();
    ended_ = false;
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) {
      // Without a pidfd no wait could be bounded: end the child at once.
      error = std::string("pidfd_open: ") + std::strerror(errno);
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      exit_code_ = -1;
    }
    reader_ = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
    return pidfd_ >= 0;
  }

  // The reader thread: drains both outputs until they end or StopReader wakes it.
  void Read(int out_fd, int err_fd) {
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;  // poll skips negative descriptors
          continue;
        }
        std::lock_guard<std::mutex> lock(mu_);
        (i == 0 ? output_ : errors_).append(buf, static_cast<size_t>(n));
        changed_.notify_all();
      }
    }
    for (const pollfd& p : {fds[0], fds[1]}) {
      if (p.fd >= 0) close(p.fd);
    }
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }

  void StopReader() {
    if (wake_[1] >= 0) {
      const char stop = 1;
      (void)!write(wake_[1], &stop, 1);
    }
    if (reader_.joinable()) reader_.join();
    for (int& fd : wake_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread reader_;

  mutable std::mutex mu_;  // guards the outputs and ended_
  std::condition_variable changed_;
  std::string output_;
  std::string errors_;
  bool ended_ = false;

  mutable std::mutex exit_mu_;  // guards the reaping: exit_code_, by_signal_
  std::optional<int> exit_code_;
  bool by_signal_ = false;
};

// A program run to its end: its exit code (nothing when it did not end in time; it is then
// killed) and what it printed.
struct ChildRun {
  std::optional<int> exit_code;
  std::string output;
  std::string errors;
  std::string error;  // why it could not be started, if it could not
};

// Runs a program with `input` on its standard input (then closed) and waits at most `timeout`
// for its end.
[[nodiscard]] inline ChildRun RunChild(ChildProcess::Options options, std::string_view input,
                                       std::chrono::milliseconds timeout) {
  ChildRun run;
  options.input = true;
  options.ready_text.clear();
  std::unique_ptr<ChildProcess> child = ChildProcess::Start(options, run.error);
  if (child == nullptr) return run;
  (void)child->WriteInput(input);  // a child that does not read its input may close it early
  child->CloseInput();
  run.exit_code = child->WaitForExit(timeout);
  if (!run.exit_code) child->Stop(std::chrono::milliseconds(0));
  run.output = child->output();
  run.errors = child->errors();
  return run;
}

}  // namespace dryx::testing
