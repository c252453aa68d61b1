// bench_state: what a state directory costs the coordinator program (run as a child, with
// --state) at start and on disk. Prints two figures:
//   resume: the time from the coordinator's start (the program spawned) to every pending
//     request listed again (its "Request N resumed from the state directory" line), on a
//     directory of 100 ended requests and 16 pending ones (the most a coordinator holds), made
//     here by running them on one reference slave; also to the ready line ("UDP port 14896."),
//     which follows the resumes; set against the start to that line on an empty directory.
//   bytes written per GB of picture: the coordinator's write_bytes (/proc/PID/io: what it sent
//     to the disk, the mapped picture's synced pages among them) and wchar (its write calls)
//     over one large request on four reference slaves, from the hand-over to the request's end
//     and the state's last write, against the picture's bytes (3 a pixel).
// Usage: bench_state [--dir DIR] (DIR on a real disk, not tmpfs; default build/bench-state
// under the working directory; emptied afterwards). Run it in a network namespace of its own
// (`unshare --net`, lo up): it takes the loopback table's kBenchIngest addresses.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/addresses.h"
#include "testing/child_process.h"
#include "testing/slave_process.h"

namespace dryx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr testing::Site kSite = testing::Site::kBenchIngest;

std::unique_ptr<testing::ChildProcess> Coordinator(const std::string& state, std::string& error) {
  return testing::ChildProcess::Start(
      {.args = {DRYX_COORDINATOR_BIN, "--console", "--quiet", "--bind", testing::DottedAt(kSite, 1),
                "--broadcast", testing::DottedAt(testing::Site::kUnboundBroadcast, 0), "--state",
                state},
       .input = true,
       .merge_errors = true},
      error);
}

std::unique_ptr<testing::SlaveProcess> Slave(int k, std::vector<std::string> args,
                                             std::string& error) {
  args.insert(args.begin(), {"--power", "100"});
  return testing::SlaveProcess::Start({.address = testing::DottedAt(kSite, 16 + k), .args = args},
                                      error);
}

struct Io {
  uint64_t write_bytes = 0;
  uint64_t wchar = 0;
};

Io ReadIo(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  Io io;
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "write_bytes:") io.write_bytes = value;
    if (key == "wchar:") io.wchar = value;
  }
  return io;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// 100 ended requests, then 16 left pending (no slave called for them), then a kill.
bool MakeKeptDirectory(const std::string& state, const std::string& scene) {
  std::string error;
  auto slave = Slave(1, {"--threads", "2"}, error);
  auto c = Coordinator(state, error);
  if (!slave || !c || !c->WaitForOutput("UDP port 14896.\n", 30s)) {
    std::fprintf(stderr, "bench_state: %s\n", error.c_str());
    return false;
  }
  std::string script = "call " + slave->address() + "\nwait-slaves 1 30\n";
  for (int id = 1; id <= 100; ++id) {
    script += "add " + scene + "\nrequest 32 24\nwait " + std::to_string(id) + " 60\nclose " +
              std::to_string(id) + "\n";
  }
  if (!c->WriteInput(script + "exit-kill\n") || !c->WaitForOutput("Request 100 finished.", 300s)) {
    std::fprintf(stderr, "bench_state: the kept requests:\n%s\n", c->output().c_str());
    return false;
  }
  if (!c->WaitForExit(90s).has_value()) return false;
  slave.reset();
  auto p = Coordinator(state, error);
  if (!p || !p->WaitForOutput("UDP port 14896.\n", 30s)) return false;
  for (int id = 101; id <= 116; ++id) {
    if (!p->WriteInput("add " + scene + "\nrequest 32 24\n") ||
        !p->WaitForOutput("Request " + std::to_string(id) + " accepted.", 30s)) {
      std::fprintf(stderr, "bench_state: pending %d:\n%s\n", id, p->output().c_str());
      return false;
    }
  }
  p->Signal(SIGKILL);
  return p->WaitForExit(10s).has_value();
}

// From the spawn to `count` resumed lines (0: to the ready line).
std::optional<double> TimeToResumed(const std::string& state, int count) {
  std::string error;
  const Clock::time_point t0 = Clock::now();
  auto c = Coordinator(state, error);
  if (!c) return std::nullopt;
  const bool ok = count == 0 ? c->WaitForOutput("UDP port 14896.\n", 60s)
                             : c->WaitForCount("resumed from the state directory", count, 60s);
  const double s = Seconds(Clock::now() - t0);
  c->Signal(SIGKILL);
  (void)c->WaitForExit(10s);
  if (!ok) std::fprintf(stderr, "bench_state: no resume:\n%s\n", c->output().c_str());
  return ok ? std::optional<double>(s) : std::nullopt;
}

bool Resume(const fs::path& root, const std::string& scene) {
  const std::string kept = (root / "kept").string();
  const std::string empty = (root / "empty").string();
  if (!MakeKeptDirectory(kept, scene)) return false;
  std::vector<double> resumed;
  std::vector<double> ready;
  std::vector<double> base;
  for (int run = 0; run < 5; ++run) {
    fs::remove_all(empty);
    const auto e = TimeToResumed(empty, 0);
    const auto k = TimeToResumed(kept, 16);
    const auto r = TimeToResumed(kept, 0);
    if (!e || !k || !r) return false;
    base.push_back(*e);
    resumed.push_back(*k);
    ready.push_back(*r);
  }
  for (auto* v : {&resumed, &ready, &base}) std::sort(v->begin(), v->end());
  std::printf(
      "| start to 16 pending requests resumed, 100 ended ones kept (median of 5) | %.3f s "
      "(%.3f s to ready) | %.3f s to ready on an empty directory | %.2f |\n",
      resumed[2], ready[2], base[2], ready[2] / base[2]);
  return true;
}

bool BytesPerGb(const fs::path& root, const std::string& scene) {
  constexpr int kWidth = 8192;
  constexpr int kHeight = 6144;
  const std::string state = (root / "big").string();
  std::string error;
  std::vector<std::unique_ptr<testing::SlaveProcess>> slaves;
  std::string calls = "call";
  for (int k = 1; k <= 4; ++k) {
    auto s = Slave(k, {"--threads", "2"}, error);
    if (!s) {
      std::fprintf(stderr, "bench_state: %s\n", error.c_str());
      return false;
    }
    calls += " " + s->address();
    slaves.push_back(std::move(s));
  }
  auto c = Coordinator(state, error);
  if (!c || !c->WaitForOutput("UDP port 14896.\n", 30s)) return false;
  if (!c->WriteInput(calls + "\nwait-slaves 4 30\nadd " + scene + "\n")) return false;
  const Io before = ReadIo(c->pid());
  const Clock::time_point t0 = Clock::now();
  if (!c->WriteInput("request " + std::to_string(kWidth) + " " + std::to_string(kHeight) +
                     "\nwait 1 600\n") ||
      !c->WaitForOutput("Request 1 finished.", 600s)) {
    std::fprintf(stderr, "bench_state: the request did not finish:\n%s\n", c->output().c_str());
    return false;
  }
  const double took = Seconds(Clock::now() - t0);
  // The journal's writer and the PNG follow the last row: until two seconds pass unchanged.
  Io after = ReadIo(c->pid());
  for (int tries = 0; tries < 30; ++tries) {
    std::this_thread::sleep_for(2s);
    const Io now = ReadIo(c->pid());
    const bool still = now.write_bytes == after.write_bytes && now.wchar == after.wchar;
    after = now;
    if (still) break;
  }
  (void)c->WriteInput("exit-kill\n");
  (void)c->WaitForExit(30s);
  const double picture_gb = 3.0 * kWidth * kHeight / 1e9;
  const double written_gb = static_cast<double>(after.write_bytes - before.write_bytes) / 1e9;
  const double wchar_gb = static_cast<double>(after.wchar - before.wchar) / 1e9;
  std::printf(
      "| bytes written per GB of picture (%dx%d, %.3f GB, %.1f s on 4 slaves) | %.2f GB "
      "to disk (write_bytes), %.2f GB by write calls (wchar) | 1 GB (the picture once) | "
      "%.2f |\n",
      kWidth, kHeight, picture_gb, took, written_gb / picture_gb, wchar_gb / picture_gb,
      written_gb / picture_gb);
  return true;
}

}  // namespace
}  // namespace dryx

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path root = fs::current_path() / "build" / "bench-state";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--dir") root = argv[i + 1];
  }
  root /= "run-" + std::to_string(getpid());
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string scene = (root / "spheres.ryx").string();
  fs::copy_file(std::string(DRYX_SOURCE_DIR) + "/examples/scenes/spheres.ryx", scene);
  std::printf("| figure | ours | limit or ideal | ratio |\n|---|---|---|---|\n");
  const bool ok = dryx::Resume(root, scene) && dryx::BytesPerGb(root, scene);
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
