// bench_ingest: how fast the coordinator takes in rows. N fast stand-in slaves (in process, on
// their own loopback addresses) stream their strips of one 8192x4096 request as fast as loopback
// TCP carries them; in the same run N plain readers receive the same bytes from N senders over
// loopback and throw them away, which is the limit the coordinator is measured against.
//
// Figures, for N = 1, 4 and 16 (the median of a few runs each):
//   ingest while streaming: bytes over the time from the first row sent to the last row taken
//     (the coordinator closes a job's connection once its last row is in the picture); the
//     stand-ins start streaming together, once every one has its RENDER;
//   request to finished: bytes over the time from the hand-over to the request's end;
//   CPU per GB: the process's CPU time over the run, less the stand-in slaves' own (every
//     thread of theirs: the job's, which answers and sends, its stream's watchdog and the
//     datagram receiver), per GB; the plain readers' is their own threads' only.
// Each is set against the plain readers' figure (streaming GB/s, or CPU per GB), measured just
// before each run of the coordinator. The ratio printed is the median of the runs' own ratios,
// so it need not equal the printed medians' quotient. A row's label names the aim of its ratio
// (at least 0.8 while streaming, 0.7 request to finished, at most 1.5 for CPU per GB) and whether
// this run met it.
//
// Two more references, without an aim. Readers landing the bytes in memory: the same plain
// readers, but each receives its strip into the strip's rows of one picture-sized buffer (its
// pages in place, huge where the system gives them, as a picture's), which is what writing a
// picture of vertical strips costs beyond throwing the bytes away; the coordinator's streaming
// and CPU figures are set against them too. And fresh pages: each run
// takes over the pages of the picture before (as a farm's run of frames of one size does), so
// one more run, after the kept pages are handed back, shows a picture on fresh pages apart. A
// first run, not counted, warms the process up.
//
// Usage: bench_ingest [--table] [--runs K] [--slaves N] [--coordinator-only] [--state DIR].
// --state keeps each coordinated run's state in a fresh directory under DIR (the picture a
// mapped file there, the journal beside it), to set ingest with a state directory against
// ingest without; DIR is emptied afterwards. With --table it
// prints only markdown rows "| figure | ours | limit | ratio |"; without, a line per run as
// well. --coordinator-only leaves the plain readers out (their figures read 0), for a profile;
// DRYX_INGEST_TRACE set in the environment prints when each strip's stream began and ended. Run it
// inside a network namespace of its own (`unshare --net`, lo up): it uses the loopback table's
// kBenchIngest row (the coordinated runs in its first /24, the plain readers in its second).
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "coordinator/coordinator.h"
#include "platform/page_block.h"
#include "slave/server/commands.h"
#include "testing/addresses.h"
#include "testing/cpu_time.h"
#include "testing/recording_log.h"
#include "testing/recording_observer.h"
#include "testing/sample_requests.h"
#include "testing/scripted_slave.h"

namespace dryx::bench {
namespace {

constexpr uint32_t kWidth = 8192;
constexpr uint32_t kHeight = 4096;
constexpr size_t kSendChunk = 256 * 1024;   // what one send of a sender hands to the system
constexpr size_t kReadBuffer = 256 * 1024;  // what one receive of a plain reader takes
constexpr int kWaitMs = 60'000;
constexpr int kAcceptSliceMs = 100;  // how often a stand-in slave looks for a GETFILES copy

using SteadyTime = std::chrono::steady_clock::time_point;

double Seconds(SteadyTime from, SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

using testing::ProcessCpuSeconds;
using testing::ThisThreadCpuSeconds;

// The bytes a sender streams: `size` bytes of a pattern from the offset that `salt` picks, so
// that a reader that drops, repeats or misplaces bytes leaves a picture that differs from it.
// Built once, before anything is timed.
std::span<const uint8_t> StripBytes(size_t size, uint32_t salt) {
  static const std::vector<uint8_t> pattern = [] {
    std::vector<uint8_t> out(3 * size_t{kWidth} * kHeight + 256);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((i * 7) & 0xFF);
    return out;
  }();
  return std::span<const uint8_t>(pattern).subspan(salt % 256, size);
}

bool SendInChunks(StreamSocket& s, std::span<const uint8_t> bytes) {
  for (size_t at = 0; at < bytes.size(); at += kSendChunk) {
    const size_t n = std::min(kSendChunk, bytes.size() - at);
    if (s.SendAll(bytes.subspan(at, n)).error != 0) return false;
  }
  return true;
}

// One run's figures; ok false (with why) when it did not complete.
struct Run {
  bool ok = false;
  std::string error;
  size_t bytes = 0;
  double stream_s = 0;   // first row sent to the last row taken
  double request_s = 0;  // hand-over to the request's end (the coordinator only)
  double cpu_s = 0;      // the receiving side's CPU time
};

// Every strip's byte count when the width is split into `n` equal strips of whole columns (the
// plain readers only need the same total and about the same shares).
std::vector<size_t> EqualStrips(int n) {
  std::vector<size_t> out;
  for (int i = 0; i < n; ++i) {
    const uint32_t x0 = kWidth * i / n;
    const uint32_t x1 = kWidth * (i + 1) / n;
    out.push_back(3 * static_cast<size_t>(x1 - x0) * kHeight);
  }
  return out;
}

// A buffer the size of the request's picture, of the pages a picture has (huge ones where the
// system gives them), brought in once before anything is timed, as a picture's are when it
// takes over the pages of the one before.
std::span<uint8_t> LandingBuffer() {
  static const std::unique_ptr<PageBlock> block = [] {
    std::unique_ptr<PageBlock> b = PageBlock::Allocate(3 * size_t{kWidth} * kHeight);
    if (b) std::memset(b->data(), 1, b->size());
    return b;
  }();
  return block ? block->bytes() : std::span<uint8_t>();
}

// Where the next receive of plain reader `i` of `n` puts its bytes when they land in `land`: the
// rest of the row it is in and the rows after it, of strip i of the width split in n equal
// strips, at most kReadBuffer bytes and kMaxScatterBuffers rows, as a job's rows land in its
// picture. `have`: the bytes of the strip received so far.
std::vector<std::span<uint8_t>> StripRows(std::span<uint8_t> land, int n, int i, size_t have) {
  const size_t x0 = kWidth * static_cast<size_t>(i) / n;
  const size_t row_bytes = 3 * (kWidth * static_cast<size_t>(i + 1) / n - x0);
  const size_t stride = 3 * size_t{kWidth};
  std::vector<std::span<uint8_t>> rows;
  size_t asked = 0;
  for (size_t y = have / row_bytes, in_row = have % row_bytes;
       y < kHeight && rows.size() < kMaxScatterBuffers && asked < kReadBuffer; ++y, in_row = 0) {
    rows.push_back(land.subspan(y * stride + 3 * x0 + in_row, row_bytes - in_row));
    asked += row_bytes - in_row;
  }
  return rows;
}

// N senders and N plain readers over loopback TCP. The readers throw the bytes away, receiving
// each time into one small buffer of their own; or, with `land`, each receives its strip into
// the strip's rows in `land`, a picture-sized buffer, as a job's rows land in its picture.
Run PlainReaders(int n, std::span<uint8_t> land = {}) {
  const std::vector<size_t> sizes = EqualStrips(n);
  std::vector<std::unique_ptr<StreamListener>> listeners;
  for (int i = 0; i < n; ++i) {
    int error = 0;
    listeners.push_back(StreamListener::Listen(
        {testing::At(testing::Site::kBenchIngest, 256 + static_cast<uint32_t>(i) + 1), 0}, error));
    if (!listeners.back()) return {false, "cannot listen: error " + std::to_string(error)};
  }
  std::vector<std::unique_ptr<StreamSocket>> readers;
  std::vector<std::unique_ptr<StreamSocket>> senders;
  for (int i = 0; i < n; ++i) {
    int error = 0;
    const Endpoint to{testing::At(testing::Site::kBenchIngest, 256 + static_cast<uint32_t>(i) + 1),
                      listeners[i]->port()};
    readers.push_back(PosixNet().ConnectTcp(to, kWaitMs, KeepAlive{}, error));
    senders.push_back(listeners[i]->Accept(kWaitMs, error));
    if (!readers.back() || !senders.back()) return {false, "cannot connect the plain readers"};
  }
  std::vector<std::span<const uint8_t>> strips;
  for (int i = 0; i < n; ++i) strips.push_back(StripBytes(sizes[i], i));

  std::barrier start(2 * n + 1);
  std::vector<double> cpu(n, 0);
  std::vector<SteadyTime> done(n);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (!SendInChunks(*senders[i], strips[i])) failed = true;
    });
    threads.emplace_back([&, i] {
      std::vector<uint8_t> buffer(kReadBuffer);
      start.arrive_and_wait();
      const double cpu0 = ThisThreadCpuSeconds();
      size_t have = 0;
      while (have < sizes[i]) {
        const IoResult r = land.empty() ? readers[i]->Receive(buffer)
                                        : readers[i]->ReceiveScattered(StripRows(land, n, i, have));
        if (r.error != 0 || r.bytes == 0) break;
        have += r.bytes;
      }
      done[i] = std::chrono::steady_clock::now();
      cpu[i] = ThisThreadCpuSeconds() - cpu0;
      if (have != sizes[i]) failed = true;
    });
  }
  start.arrive_and_wait();
  const SteadyTime t0 = std::chrono::steady_clock::now();
  for (std::thread& t : threads) t.join();
  if (failed) return {false, "a plain reader did not get its bytes"};
  Run out;
  out.ok = true;
  for (size_t s : sizes) out.bytes += s;
  out.stream_s = Seconds(t0, *std::max_element(done.begin(), done.end()));
  for (double c : cpu) out.cpu_s += c;
  return out;
}

// The observer of the coordinator run: only the request's end matters (a front end that counts
// repaints does no more per row than this).
class EndObserver final : public CoordinatorObserver {
 public:
  void OnListChange(const ListChange&) override { changes_.Notify(); }
  void OnPreviewOpen(uint32_t, uint32_t, uint32_t, std::shared_ptr<const Picture> p) override {
    std::lock_guard<std::mutex> lock(mu_);
    picture_ = std::move(p);
  }
  void OnPictureChanged(uint32_t) override { rows_.fetch_add(1, std::memory_order_relaxed); }
  void OnCaption(uint32_t, const std::string&) override {}
  void OnRequestFinished(uint32_t) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished_ = true;
    }
    changes_.Notify();
  }
  // True once `condition` holds, false after `timeout_ms`.
  bool Until(const std::function<bool()>& condition, int timeout_ms) {
    return changes_.Until(condition, timeout_ms);
  }
  bool finished() {
    std::lock_guard<std::mutex> lock(mu_);
    return finished_;
  }
  std::shared_ptr<const Picture> picture() {
    std::lock_guard<std::mutex> lock(mu_);
    return picture_;
  }

 private:
  testing::Changes changes_;
  std::mutex mu_;
  bool finished_ = false;
  std::shared_ptr<const Picture> picture_;
  std::atomic<uint64_t> rows_{0};
};

// Where the stand-in slaves wait for one another once each has its RENDER, so that the N
// streams run at the same time, as the plain readers' do: the streaming figure then measures
// the rows' way in, and the request's figure the set-up before it as well. Every stand-in
// arrives exactly once, at the line or on its way out after a failure.
class StartLine {
 public:
  explicit StartLine(int n) : left_(n) {}
  void Arrive() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--left_ <= 0) cv_.notify_all();
  }
  // Arrives and waits (at most `timeout_ms`) until every stand-in has arrived.
  bool ArriveAndWait(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    if (--left_ <= 0) cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

// What one stand-in slave did.
struct Streamed {
  bool ok = false;
  std::string error;
  size_t bytes = 0;
  SteadyTime asked{};      // GETFILES came
  SteadyTime rendering{};  // RENDER came
  SteadyTime first_sent{};
  SteadyTime all_taken{};  // when the coordinator closed the connection after the last row
  double cpu_s = 0;        // the stand-in's job thread and its stream's watchdog, all their life
  slave::RenderCommand command;
};

Streamed Failed(std::string why) {
  Streamed out;
  out.error = std::move(why);
  return out;
}

// A stand-in slave's job: HAVEFILES, the connection, RENDER, every row as fast as it goes, the
// completion reply once the coordinator has taken them all.
Streamed ServeJob(testing::ScriptedSlave& s, StartLine& line) {
  const double cpu0 = ThisThreadCpuSeconds();
  Streamed out;
  struct Arrival {
    StartLine& line;
    bool arrived = false;
    ~Arrival() {
      if (!arrived) line.Arrive();
    }
  } arrival{line};
  if (!s.WaitFor(kGetFiles, 1, kWaitMs)) return Failed("no GETFILES");
  out.asked = std::chrono::steady_clock::now();
  // Every copy of GETFILES is answered, as a slave does, until the job connects.
  std::unique_ptr<testing::JobStream> job;
  size_t answered = 0;
  const SteadyTime give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!job && std::chrono::steady_clock::now() < give_up) {
    if (const size_t asked = s.CountOf(kGetFiles); asked > answered) {
      s.Reply(kHaveFiles);
      answered = asked;
    }
    job = s.Accept(kAcceptSliceMs);
  }
  if (!job) return Failed("no connection");
  const std::optional<testing::ReceivedDatagram> render = s.WaitFor(kRender, 1, kWaitMs);
  if (!render) return Failed("no RENDER");
  out.rendering = std::chrono::steady_clock::now();
  std::string error;
  if (!slave::ParseRenderDatagram(render->datagram(), out.command, error)) return Failed(error);
  const std::span<const uint8_t> strip =
      StripBytes(out.command.row_bytes() * out.command.rows(), out.command.first_column);
  arrival.arrived = true;
  if (!line.ArriveAndWait(kWaitMs)) return Failed("another stand-in slave never got its RENDER");
  out.first_sent = std::chrono::steady_clock::now();
  // In the plain senders' chunks, with the stand-in's watchdog armed once for the strip (armed
  // for each chunk, it would wake a thread of this process for every one).
  if (!job->Send(strip, kWaitMs, kSendChunk)) return Failed("a send of the strip failed");
  if (!job->EndsWithin(kWaitMs)) return Failed("the coordinator did not close the stream");
  out.all_taken = std::chrono::steady_clock::now();
  s.Reply(kCompletion, out.command.last_row, render->datagram().serial());
  out.cpu_s = ThisThreadCpuSeconds() - cpu0 + job->watchdog_cpu_seconds();
  out.bytes = strip.size();
  out.ok = true;
  return out;
}

// True when every strip landed in the picture unchanged.
bool PictureHoldsStrips(const Picture& picture, const std::vector<Streamed>& jobs) {
  const std::vector<uint8_t> rows = picture.Snapshot();
  for (const Streamed& j : jobs) {
    const std::span<const uint8_t> strip =
        StripBytes(j.command.row_bytes() * j.command.rows(), j.command.first_column);
    for (uint32_t r = 0; r < j.command.rows(); ++r) {
      const size_t y = j.command.first_row - 1 + r;
      const uint8_t* at = rows.data() + y * picture.stride() + 3 * (j.command.first_column - 1);
      if (std::memcmp(at, strip.data() + r * j.command.row_bytes(), j.command.row_bytes()) != 0) {
        return false;
      }
    }
  }
  return true;
}

// The coordinator, N stand-in slaves, one request.
Run Coordinated(int n, int run_number, const std::string& state_root) {
  const uint32_t me =
      testing::At(testing::Site::kBenchIngest, 200 + static_cast<uint32_t>(run_number % 50));
  testing::RecordingLog console;
  EndObserver observer;
  CoordinatorOptions o;
  o.bind_address = me;
  o.broadcast_address = testing::At(testing::Site::kBenchIngest, 255);
  o.log = &console;
  o.errors = &console;
  // A strip's first rows wait for the stream to start, so its first estimates run high and a
  // job that ends early would have the longest one stopped and split: this measures the rows'
  // way in, not the scheduler.
  o.rebalancing = false;
  if (!state_root.empty()) o.state_dir = state_root + "/run-" + std::to_string(run_number);
  auto coordinator = std::make_unique<Coordinator>(o, observer);
  if (!coordinator->Start()) return {false, "the coordinator did not start"};
  std::vector<std::unique_ptr<testing::ScriptedSlave>> slaves;
  std::vector<std::string> idle;
  for (int i = 0; i < n; ++i) {
    slaves.push_back(std::make_unique<testing::ScriptedSlave>(
        testing::At(testing::Site::kBenchIngest, static_cast<uint32_t>(i) + 1)));
    if (!slaves.back()->error().empty()) return {false, slaves.back()->error()};
    slaves.back()->Announce(me, 100);
    idle.push_back(DottedAddress(slaves.back()->address()) + ", power = 100 [IDLE]");
  }
  const bool admitted = observer.Until(
      [&] {
        const std::vector<std::string> lines = coordinator->lists().Lines(ListId::kSlaves);
        return std::all_of(idle.begin(), idle.end(), [&](const std::string& w) {
          return std::find(lines.begin(), lines.end(), w) != lines.end();
        });
      },
      kWaitMs);
  if (!admitted) return {false, "not every stand-in slave was admitted"};

  std::vector<Streamed> jobs(n);
  std::vector<std::thread> threads;
  StartLine line(n);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] { jobs[i] = ServeJob(*slaves[i], line); });
  }
  auto receivers_cpu = [&] {
    double sum = 0;
    for (const auto& slave : slaves) sum += slave->receiver_cpu_seconds();
    return sum;
  };
  const double receivers0 = receivers_cpu();
  const double cpu0 = ProcessCpuSeconds();
  const SteadyTime t0 = std::chrono::steady_clock::now();
  std::string refused;
  const uint32_t id = testing::HandOverRequest(*coordinator, testing::SpheresScene(), kWidth,
                                               kHeight, "", kWaitMs, refused);
  const bool finished = id != 0 && observer.Until([&] { return observer.finished(); }, kWaitMs);
  const SteadyTime t1 = std::chrono::steady_clock::now();
  const double cpu = ProcessCpuSeconds() - cpu0;
  const double receivers = receivers_cpu() - receivers0;
  for (std::thread& t : threads) t.join();
  if (id == 0) return {false, "refused: " + refused};
  if (!finished) {
    std::string all;
    for (const Streamed& j : jobs) {
      if (!j.ok) all += "\n  a stand-in slave: " + j.error;
    }
    for (const std::string& line : console.Lines()) all += "\n  " + line;
    return {false, "the request did not finish; the coordinator's console:" + all};
  }
  Run out;
  SteadyTime first = jobs[0].first_sent;
  SteadyTime last = jobs[0].all_taken;
  double stand_in_cpu = receivers;
  for (const Streamed& j : jobs) {
    if (!j.ok) return {false, "a stand-in slave: " + j.error};
    out.bytes += j.bytes;
    first = std::min(first, j.first_sent);
    last = std::max(last, j.all_taken);
    stand_in_cpu += j.cpu_s;
  }
  const std::shared_ptr<const Picture> picture = observer.picture();
  if (!picture || !PictureHoldsStrips(*picture, jobs)) return {false, "the picture is wrong"};
  coordinator->Shutdown();
  if (std::getenv("DRYX_INGEST_TRACE") != nullptr) {
    std::fprintf(stderr, "  request finished at %.1f ms\n", 1e3 * Seconds(t0, t1));
    for (const Streamed& j : jobs) {
      std::fprintf(stderr,
                   "  strip at column %u: GETFILES at %.1f ms, RENDER at %.1f ms, sent from %.1f "
                   "ms, taken by %.1f ms\n",
                   j.command.first_column, 1e3 * Seconds(t0, j.asked),
                   1e3 * Seconds(t0, j.rendering), 1e3 * Seconds(t0, j.first_sent),
                   1e3 * Seconds(t0, j.all_taken));
    }
  }
  out.ok = true;
  out.stream_s = Seconds(first, last);
  out.request_s = Seconds(t0, t1);
  out.cpu_s = cpu - stand_in_cpu;
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Options {
  bool table = false;
  bool coordinator_only = false;  // no plain readers: for a profile of the coordinator alone
  int runs = 5;
  std::vector<int> slaves{1, 4, 16};
  std::string state_root;  // --state: each coordinated run keeps its state under it
};

void Row(const std::string& figure, double ours, double limit, double ratio) {
  std::printf("| %s | %.3f | %.3f | %.2f |\n", figure.c_str(), ours, limit, ratio);
}

// The aim a ratio is held to, and whether this run met it, for the row's label: a figure outside
// its aim must not read as if the bound in its label held. Judged on the ratio as printed, so
// the label and the number never disagree.
struct Aim {
  bool at_least;  // ratio >= bound, or else ratio <= bound
  double bound;
};

std::string AimText(Aim aim, double ratio) {
  const double shown = std::round(ratio * 100) / 100;
  const bool met = aim.at_least ? shown >= aim.bound : shown <= aim.bound;
  char buf[48];
  std::snprintf(buf, sizeof buf, "(aim: ratio %s %g, %s)", aim.at_least ? ">=" : "<=", aim.bound,
                met ? "met" : "missed");
  return buf;
}

// The figures of N slaves; false when a run failed (the reason on standard error).
bool Measure(int n, const Options& options, int& run_number) {
  std::vector<double> plain_gbps, plain_cpu, stream_gbps, request_gbps, cpu;
  std::vector<double> stream_ratio, request_ratio, cpu_ratio;  // each run against its own plain
  std::vector<double> landed_gbps, landed_cpu, landed_stream_ratio, landed_cpu_ratio;
  // Run -1 warms the process up and is not counted; run `runs` has its picture on fresh pages
  // (the one kept from the run before handed back first) and is shown apart.
  double fresh_request_gbps = 0, fresh_cpu = 0, fresh_plain_gbps = 0, fresh_plain_cpu = 0;
  for (int k = -1; k <= options.runs; ++k) {
    const bool fresh = k == options.runs;
    if (fresh) PageBlock::DropRecycled();
    const Run plain = options.coordinator_only ? Run{true, "", 1, 1, 0, 1} : PlainReaders(n);
    const Run landed =
        options.coordinator_only ? Run{true, "", 1, 1, 0, 1} : PlainReaders(n, LandingBuffer());
    const Run ours = Coordinated(n, ++run_number, options.state_root);
    if (!options.state_root.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(options.state_root + "/run-" + std::to_string(run_number), ec);
    }
    for (const Run* r : {&plain, &landed, &ours}) {
      if (!r->ok) {
        std::fprintf(stderr, "bench_ingest: N=%d: %s\n", n, r->error.c_str());
        return false;
      }
    }
    const double gb = static_cast<double>(ours.bytes) / 1e9;
    const double plain_gb = static_cast<double>(plain.bytes) / 1e9;
    const double landed_gb = static_cast<double>(landed.bytes) / 1e9;
    if (k < 0) continue;
    if (fresh) {
      fresh_request_gbps = gb / ours.request_s;
      fresh_cpu = ours.cpu_s / gb;
      fresh_plain_gbps = plain_gb / plain.stream_s;
      fresh_plain_cpu = plain.cpu_s / plain_gb;
      continue;
    }
    plain_gbps.push_back(plain_gb / plain.stream_s);
    plain_cpu.push_back(plain.cpu_s / plain_gb);
    landed_gbps.push_back(landed_gb / landed.stream_s);
    landed_cpu.push_back(landed.cpu_s / landed_gb);
    stream_gbps.push_back(gb / ours.stream_s);
    request_gbps.push_back(gb / ours.request_s);
    cpu.push_back(ours.cpu_s / gb);
    stream_ratio.push_back(stream_gbps.back() / plain_gbps.back());
    request_ratio.push_back(request_gbps.back() / plain_gbps.back());
    cpu_ratio.push_back(cpu.back() / plain_cpu.back());
    landed_stream_ratio.push_back(stream_gbps.back() / landed_gbps.back());
    landed_cpu_ratio.push_back(cpu.back() / landed_cpu.back());
    if (!options.table) {
      std::printf(
          "N=%d run %d: plain %.3f GB/s %.2f CPU-s/GB; landing %.3f GB/s %.2f CPU-s/GB; "
          "streaming %.3f GB/s, request %.3f s (%.3f GB/s), %.2f CPU-s/GB\n",
          n, k + 1, plain_gbps.back(), plain_cpu.back(), landed_gbps.back(), landed_cpu.back(),
          stream_gbps.back(), ours.request_s, request_gbps.back(), cpu.back());
    }
  }
  // The ratio is the median of the runs' own ratios: on a machine that others load too, a run
  // and the plain readers just before it share the conditions, runs far apart may not.
  const std::string tag = "N=" + std::to_string(n);
  const double stream = Median(stream_ratio);
  const double request = Median(request_ratio);
  const double cpu_per_gb = Median(cpu_ratio);
  // Without the plain readers there is nothing to hold a ratio to.
  auto aim = [&](Aim a, double ratio) {
    return options.coordinator_only ? std::string("(no plain readers)") : AimText(a, ratio);
  };
  Row("ingest while streaming, " + tag + ", GB/s " + aim({true, 0.8}, stream), Median(stream_gbps),
      Median(plain_gbps), stream);
  Row("ingest request to finished, " + tag + ", GB/s " + aim({true, 0.7}, request),
      Median(request_gbps), Median(plain_gbps), request);
  Row("ingest CPU per GB, " + tag + ", s " + aim({false, 1.5}, cpu_per_gb), Median(cpu),
      Median(plain_cpu), cpu_per_gb);
  if (options.coordinator_only) return true;
  // What landing the bytes in memory costs by itself, which the plain readers never pay: the
  // same streams received into a picture-sized buffer. No aim; they say how much of the
  // difference is the picture's memory.
  Row("ingest while streaming against readers landing the bytes in memory, " + tag + ", GB/s",
      Median(stream_gbps), Median(landed_gbps), Median(landed_stream_ratio));
  Row("ingest CPU per GB against readers landing the bytes in memory, " + tag + ", s", Median(cpu),
      Median(landed_cpu), Median(landed_cpu_ratio));
  // One request whose picture has fresh pages (the others take over the pages of the one
  // before), against its own plain readers.
  Row("ingest request to finished, picture on fresh pages, " + tag + ", GB/s (one run)",
      fresh_request_gbps, fresh_plain_gbps, fresh_request_gbps / fresh_plain_gbps);
  Row("ingest CPU per GB, picture on fresh pages, " + tag + ", s (one run)", fresh_cpu,
      fresh_plain_cpu, fresh_cpu / fresh_plain_cpu);
  return true;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--table") {
      o.table = true;
    } else if (a == "--coordinator-only") {
      o.coordinator_only = true;
    } else if (a == "--runs" && i + 1 < argc) {
      o.runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--slaves" && i + 1 < argc) {
      o.slaves = {std::clamp(std::atoi(argv[++i]), 1, 64)};
    } else if (a == "--state" && i + 1 < argc) {
      o.state_root = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: bench_ingest [--table] [--runs K] [--slaves N] [--coordinator-only] "
                   "[--state DIR]\n");
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace dryx::bench

int main(int argc, char** argv) {
  dryx::bench::Options options;
  if (!dryx::bench::ParseOptions(argc, argv, options)) return 2;
  (void)dryx::bench::StripBytes(0, 0);  // the pattern is built before anything is timed
  if (dryx::bench::LandingBuffer().empty()) {
    std::fprintf(stderr, "bench_ingest: no memory for the landing buffer\n");
    return 1;
  }
  int run_number = 0;
  for (int n : options.slaves) {
    if (!dryx::bench::Measure(n, options, run_number)) return 1;
  }
  return 0;
}
