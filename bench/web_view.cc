// bench_web_view: what the web view costs the coordinator. 64 stand-in slaves (in process, on
// their own loopback addresses) stream their strips of one 1920x1080 request; a stand-in web
// view polls the web side as the page does (the chosen request's changed rows every 0.4 s, the
// farm and the requests every second and after each event, with at most one refresh per
// 0.15 s) and follows the event stream.
//
// Figures (the median of a few runs each):
//   serving CPU: with the rows paced so that the request lasts about 5 s, the CPU time of the
//     web side's threads (named kWebThreadName, their schedstat in /proc) over the request's time,
//     in % of one core, with the view open (aim: under 5%) and without it (the publisher alone);
//   ingest: the request's bytes over the time from the hand-over to its end, rows as fast as
//     loopback carries them, without and with the view open (aim: the ratio at least 0.9);
//   a crowd: the same ingest on a request 16 times as tall (1920x17280, so that it lasts long
//     enough to be timed), without clients and with 100 stand-in pages polling at once on
//     kept-alive connections (no event streams), and how their calls were answered: the
//     figures, or, beyond the 48 connections the web side serves at once, too_many_clients
//     (aim: the ratio at least 0.9, and no other answer).
//
// Usage: bench_web_view [--runs K]. Run it inside a network namespace of its own
// (`unshare --net`, lo up): it uses the loopback table's kBenchWebView row.

#include <httplib.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/coordinator.h"
#include "coordinator/shared_port.h"
#include "core/observer.h"
#include "slave/server/commands.h"
#include "testing/addresses.h"
#include "testing/cpu_time.h"
#include "testing/recording_log.h"
#include "testing/sample_requests.h"
#include "testing/scripted_slave.h"
#include "ui/http/http_front_end.h"

namespace dryx::bench {
namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr int kSlaves = 64;
constexpr int kWaitMs = 60'000;
constexpr int kPort = 8080;
constexpr char kToken[] = "bench-web-view-token-0123456789";
using Clock = std::chrono::steady_clock;

using testing::ProcessCpuSeconds;
using testing::ThisThreadCpuSeconds;

// The CPU seconds of this process's threads named `name`: the first field of each one's
// /proc/self/task/TID/schedstat, its time on a CPU in nanoseconds.
double NamedThreadsCpu(const std::string& name) {
  double seconds = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream stat(task.path() / "schedstat");
    double ns = 0;
    if (stat >> ns) seconds += ns / 1e9;
  }
  return seconds;
}

// Adds CPU seconds from many threads.
struct CpuSum {
  std::mutex mu;
  double seconds = 0;
  void Add(double s) {
    std::lock_guard<std::mutex> lock(mu);
    seconds += s;
  }
};

class EndObserver : public NullObserver {
 public:
  void OnRequestFinished(uint32_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  bool AwaitFinished(int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return finished_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
};

// A stand-in slave's job: every row of its strip, one row each `pace` (none: at once).
bool ServeJob(testing::ScriptedSlave& s, std::chrono::microseconds pace, CpuSum& cpu) {
  const double cpu0 = ThisThreadCpuSeconds();
  if (!s.WaitFor(kGetFiles, 1, kWaitMs)) return false;
  std::unique_ptr<testing::JobStream> job;
  size_t answered = 0;
  const auto give_up = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!job && Clock::now() < give_up) {
    if (const size_t asked = s.CountOf(kGetFiles); asked > answered) {
      s.Reply(kHaveFiles);
      answered = asked;
    }
    job = s.Accept(100);
  }
  if (!job) return false;
  const std::optional<testing::ReceivedDatagram> render = s.WaitFor(kRender, 1, kWaitMs);
  slave::RenderCommand command;
  std::string error;
  if (!render || !slave::ParseRenderDatagram(render->datagram(), command, error)) return false;
  std::vector<uint8_t> row(command.row_bytes(), 0x5A);
  auto next = Clock::now();
  for (uint32_t r = 0; r < command.rows(); ++r) {
    if (pace.count() > 0) {
      next += pace;
      std::this_thread::sleep_until(next);
    }
    if (!job->Send(row, kWaitMs)) return false;
  }
  const bool ended = job->EndsWithin(kWaitMs);
  s.Reply(kCompletion, command.last_row, render->datagram().serial());
  cpu.Add(ThisThreadCpuSeconds() - cpu0);
  return ended;
}

// How the stand-in pages' calls were answered.
struct Answers {
  std::atomic<int> figures{0};  // 200
  std::atomic<int> busy{0};     // 503 (too_many_clients)
  std::atomic<int> early{0};    // 404: the rows of a request not handed over yet
  std::atomic<int> other{0};    // anything else, or no answer
  std::atomic<int64_t> slowest_us{0};
  // A call's answer, and how long it took from `sent`.
  void Count(const httplib::Result& r, Clock::time_point sent) {
    const int64_t us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
    int64_t was = slowest_us.load();
    while (us > was && !slowest_us.compare_exchange_weak(was, us)) {
    }
    if (r && r->status == 200) {
      ++figures;
    } else if (r && r->status == 503) {
      ++busy;
    } else if (r && r->status == 404) {
      ++early;
    } else {
      ++other;
    }
  }
};

// The page's load on the web side, from threads of its own (the event stream's only when
// `events`), until it is destroyed.
class WebViewLoad {
 public:
  WebViewLoad(const std::string& base, CpuSum& cpu, Answers& answers, bool events = true)
      : base_(base), cpu_(cpu), answers_(answers) {
    if (events) events_ = std::thread([this] { Events(); });
    polls_ = std::thread([this] { Polls(); });
  }
  ~WebViewLoad() {
    stop_ = true;
    polls_.join();
    if (events_.joinable()) events_.join();
  }

 private:
  std::unique_ptr<httplib::Client> Client() {
    auto c = std::make_unique<httplib::Client>(base_);
    c->set_bearer_token_auth(kToken);
    c->set_keep_alive(true);
    // A connection beyond the web side's threads waits in its queue until one is free, which
    // under the crowd can take longer than the client's default 5 s (see the slowest answer).
    c->set_read_timeout(30, 0);
    return c;
  }
  void Events() {
    const double cpu0 = ThisThreadCpuSeconds();
    auto c = Client();
    c->set_read_timeout(3, 0);
    while (!stop_) {
      (void)c->Get("/api/v1/events", [this](const char*, size_t) {
        news_ = true;
        return !stop_.load();
      });
    }
    cpu_.Add(ThisThreadCpuSeconds() - cpu0);
  }
  void Polls() {
    const double cpu0 = ThisThreadCpuSeconds();
    auto c = Client();
    uint64_t revision = 0;
    auto next_rows = Clock::now();
    auto next_refresh = Clock::now();
    auto last_refresh = Clock::now() - std::chrono::seconds(1);
    while (!stop_) {
      const auto now = Clock::now();
      if (now >= next_rows) {
        const httplib::Result r =
            c->Get("/api/v1/requests/1/rows?since=" + std::to_string(revision));
        answers_.Count(r, now);
        if (r && r->status == 200) {
          revision = std::strtoull(r->get_header_value("X-Dryx-Revision").c_str(), nullptr, 10);
        }
        next_rows = now + std::chrono::milliseconds(400);
      }
      const bool news =
          news_.exchange(false) && now - last_refresh > std::chrono::milliseconds(150);
      if (news || now >= next_refresh) {
        const auto sent = Clock::now();
        answers_.Count(c->Get("/api/v1/farm"), sent);
        const auto again = Clock::now();
        answers_.Count(c->Get("/api/v1/requests"), again);
        last_refresh = now;
        next_refresh = now + std::chrono::seconds(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    cpu_.Add(ThisThreadCpuSeconds() - cpu0);
  }

  std::string base_;
  CpuSum& cpu_;
  Answers& answers_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> news_{false};
  std::thread events_;
  std::thread polls_;
};

struct Run {
  bool ok = false;
  double request_s = 0;
  double core_cpu_s = 0;  // the process's CPU less the stand-ins' and the view's
  double web_cpu_s = 0;   // the web side's threads'
};

// One request of kWidth x `height` at 64 stand-in slaves, with `views` stand-in pages open (the
// first with the event stream when `events`, the others polling only).
Run OneRun(int views, std::chrono::microseconds pace, int run_number, uint32_t height,
           Answers& answers, bool events = true) {
  const uint32_t me = testing::At(testing::Site::kBenchWebView, 200 + run_number % 50);
  testing::RecordingLog console;
  EndObserver ended;
  HttpSettings web_settings;
  web_settings.listen = {DottedAddress(me), kPort};
  web_settings.token = kToken;
  HttpFrontEnd web(web_settings);
  FanOutObserver fan({&ended, &web.observer()});
  CoordinatorOptions o;
  o.bind_address = me;
  o.broadcast_address = testing::At(testing::Site::kBenchWebView, 255);
  o.log = &console;
  o.errors = &console;
  o.rebalancing = false;
  Coordinator coordinator(o, fan);
  SharedPort port(coordinator);
  if (!coordinator.Start() || !web.Start(port, console)) return {};
  std::vector<std::unique_ptr<testing::ScriptedSlave>> slaves;
  for (int i = 0; i < kSlaves; ++i) {
    slaves.push_back(std::make_unique<testing::ScriptedSlave>(
        testing::At(testing::Site::kBenchWebView, static_cast<uint32_t>(i) + 1)));
    slaves.back()->Announce(me, 100);
  }
  const auto admit_by = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (coordinator.SlaveCount() < kSlaves && Clock::now() < admit_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (coordinator.SlaveCount() < kSlaves) return {};
  CpuSum standins;
  CpuSum viewer;
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSlaves; ++i) {
    threads.emplace_back([&, i] { served += ServeJob(*slaves[i], pace, standins) ? 1 : 0; });
  }
  std::vector<std::unique_ptr<WebViewLoad>> load;
  for (int v = 0; v < views; ++v) {
    load.push_back(
        std::make_unique<WebViewLoad>("http://" + DottedAddress(me) + ":" + std::to_string(kPort),
                                      viewer, answers, events && v == 0));
  }
  const double cpu0 = ProcessCpuSeconds();
  const double web0 = NamedThreadsCpu(kWebThreadName);
  const auto t0 = Clock::now();
  std::string refused;
  const uint32_t id = testing::HandOverRequest(coordinator, testing::SpheresScene(), kWidth, height,
                                               "", kWaitMs, refused);
  const bool finished = id != 0 && ended.AwaitFinished(kWaitMs);
  const auto t1 = Clock::now();
  const double web_cpu = NamedThreadsCpu(kWebThreadName) - web0;
  for (std::thread& t : threads) t.join();
  load.clear();  // their threads' CPU is counted once they end
  const double cpu = ProcessCpuSeconds() - cpu0;
  web.Stop();
  coordinator.Shutdown();
  if (!finished || served != kSlaves) return {};
  Run out;
  out.ok = true;
  out.request_s = std::chrono::duration<double>(t1 - t0).count();
  out.core_cpu_s = cpu - standins.seconds - viewer.seconds;
  out.web_cpu_s = web_cpu;
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace
}  // namespace dryx::bench

int main(int argc, char** argv) {
  using dryx::bench::Median;
  using namespace std::chrono_literals;
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  int run_number = 0;
  dryx::bench::Answers answers;  // the single view's calls (not reported)
  using dryx::bench::kHeight;
  // Paced: 1080 rows over about 5 s.
  std::vector<double> serving;
  std::vector<double> publishing;
  std::vector<double> paced_s;
  for (int k = 0; k < runs; ++k) {
    const dryx::bench::Run without = dryx::bench::OneRun(0, 4600us, run_number++, kHeight, answers);
    const dryx::bench::Run with = dryx::bench::OneRun(1, 4600us, run_number++, kHeight, answers);
    if (!without.ok || !with.ok) {
      std::fprintf(stderr, "bench_web_view: a paced run did not complete\n");
      return 1;
    }
    serving.push_back(100.0 * with.web_cpu_s / with.request_s);
    publishing.push_back(100.0 * without.web_cpu_s / without.request_s);
    paced_s.push_back(with.request_s);
    std::printf(
        "paced run %d: %.2f s; the web side's CPU %.3f s with the view, %.3f s without; "
        "the rest of the coordinator %.3f s with, %.3f s without\n",
        k, with.request_s, with.web_cpu_s, without.web_cpu_s, with.core_cpu_s - with.web_cpu_s,
        without.core_cpu_s - without.web_cpu_s);
  }
  std::vector<double> ingest_without;
  std::vector<double> ingest_with;
  const double bytes = 3.0 * dryx::bench::kWidth * dryx::bench::kHeight;
  for (int k = 0; k < runs; ++k) {
    const dryx::bench::Run without = dryx::bench::OneRun(0, 0us, run_number++, kHeight, answers);
    const dryx::bench::Run with = dryx::bench::OneRun(1, 0us, run_number++, kHeight, answers);
    if (!without.ok || !with.ok) {
      std::fprintf(stderr, "bench_web_view: a run did not complete\n");
      return 1;
    }
    ingest_without.push_back(bytes / without.request_s / 1e6);
    ingest_with.push_back(bytes / with.request_s / 1e6);
  }
  // The crowd: a hundred pages polling, on a request 16 times as tall.
  constexpr int kCrowd = 100;
  constexpr uint32_t kTall = 16 * kHeight;
  std::vector<double> alone;
  std::vector<double> crowded;
  dryx::bench::Answers crowd;
  for (int k = 0; k < runs; ++k) {
    const dryx::bench::Run without = dryx::bench::OneRun(0, 0us, run_number++, kTall, answers);
    const dryx::bench::Run with =
        dryx::bench::OneRun(kCrowd, 0us, run_number++, kTall, crowd, false);
    if (!without.ok || !with.ok) {
      std::fprintf(stderr, "bench_web_view: a crowd run did not complete\n");
      return 1;
    }
    alone.push_back(3.0 * dryx::bench::kWidth * kTall / without.request_s / 1e6);
    crowded.push_back(3.0 * dryx::bench::kWidth * kTall / with.request_s / 1e6);
    std::printf("crowd run %d: %.2f s alone, %.2f s with %d pages polling\n", k, without.request_s,
                with.request_s, kCrowd);
  }
  const double s = Median(serving);
  const double a = Median(ingest_without);
  const double b = Median(ingest_with);
  std::printf("| figure | value | aim |\n|---|---|---|\n");
  std::printf(
      "| serving the web view, 1920x1080 at 64 slaves, over %.1f s | %.2f%% of one core | "
      "under 5%%: %s |\n",
      Median(paced_s), s, s < 5 ? "met" : "missed");
  std::printf("| the web side with no view open (its publisher) | %.2f%% of one core | |\n",
              Median(publishing));
  std::printf("| ingest, request to finished, without the view | %.0f MB/s | |\n", a);
  std::printf(
      "| ingest, request to finished, with the view open | %.0f MB/s (%.2f of without) | "
      "at least 0.9: %s |\n",
      b, b / a, b / a >= 0.9 ? "met" : "missed");
  const double c = Median(alone);
  const double d = Median(crowded);
  std::printf("| ingest, 1920x%u, no clients | %.0f MB/s | |\n", kTall, c);
  std::printf(
      "| ingest, 1920x%u, %d pages polling at once | %.0f MB/s (%.2f of no clients) | at least "
      "0.9: %s |\n",
      kTall, kCrowd, d, d / c, d / c >= 0.9 ? "met" : "missed");
  std::printf(
      "| the crowd's calls, all runs | %d answered with the figures, %d with too_many_clients "
      "(503), %d not found before the hand-over, %d otherwise; the slowest answer %.2f s | none "
      "otherwise: %s |\n",
      crowd.figures.load(), crowd.busy.load(), crowd.early.load(), crowd.other.load(),
      static_cast<double>(crowd.slowest_us.load()) / 1e6,
      crowd.other.load() == 0 ? "met" : "missed");
  return 0;
}
