// bench_sched: the scheduling figures, printed as markdown table rows
// "| figure | ours | limit or ideal | ratio |" for scripts/bench. One part per call, so that
// each runs in a network namespace of its own:
//
//   --part farms   makespan over the ideal on 4, 8, 16, 32 and 64 reference slaves whose speeds
//                  differ 8x, their powers announced accurately or all 100, in both modes, for
//                  one 1280x960 request and for 8 concurrent 640x480 ones (8 requests on up to
//                  16 slaves only: on 32 or more, the jobs of 8 requests handed over at once do
//                  not fit the 64 job slots, and a hand-over is refused, in both modes)
//   --part big     64 slaves: one 1920x1080 request in both modes, the slaves all alike or
//                  one of them 10x slower than the others (its power announced like theirs)
//   --part second  64 slaves: whether a second request is accepted while the first runs
//   --part tiny    a 64x64 request's latency on 1, 8 and 64 slaves without a pixel delay
//   --part split   how long a split search takes, one at step 20 and the adaptive mode's
//                  series of steps
//   --slaves N     with --part farms: only the farms of N slaves
//   --mode M       plain or adaptive: only that mode's figures (farms, big and second)
//
// The ideal is the total pixel work over the farm's real speed: a slave's pixel costs its sleep
// plus what one slave timed alone on wide strips spends on a pixel beyond its sleep (rendering,
// sending, taking in), and the ideal is the picture's pixels over the sum of the speeds. --quick
// runs a smaller table (for a first look).
//
// Every run has loopback addresses of its own (a /24 of the loopback table's kBenchSched row: the
// coordinator at 1, its slaves from 2 up, the broadcast at 255), and every wait is bounded by the
// harness.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "farm_harness.h"
#include "sched/split_search.h"
#include "testing/addresses.h"

namespace dryx::bench {
namespace {

using testing::Ip;
using testing::RoomScene;

constexpr int kRunLimitMs = 180'000;
constexpr int kAdmitMs = 60'000;
constexpr int kQuitMs = 20'000;

void Row(const std::string& figure, const std::string& ours, const std::string& limit,
         double ratio) {
  std::printf("| %s | %s | %s | %.2f |\n", figure.c_str(), ours.c_str(), limit.c_str(), ratio);
  std::fflush(stdout);
}

void Failed(const std::string& figure, const std::string& why) {
  std::printf("| %s | failed: %s | | |\n", figure.c_str(), why.c_str());
  std::fflush(stdout);
}

std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", s);
  return buf;
}

std::string Millis(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ms", s * 1e3);
  return buf;
}

FarmSetup NewSetup(int slaves, bool adaptive) {
  const int run = NextRunNumber();
  FarmSetup setup;
  setup.coordinator = RunAddress(testing::Site::kBenchSched, run, 1);
  setup.broadcast = RunAddress(testing::Site::kBenchSched, run, 255);
  setup.adaptive = adaptive;
  setup.admit_in_order = slaves <= 16;  // the split follows the farm's order
  setup.admit_ms = kAdmitMs;
  setup.run_limit_ms = kRunLimitMs;
  setup.quit_ms = kQuitMs;
  for (int k = 0; k < slaves; ++k)
    setup.slaves.push_back({RunAddress(testing::Site::kBenchSched, run, 2 + k), 100, 0});
  return setup;
}

// ---- The real speed of a slave ------------------------------------------------------------

// What a pixel costs a reference slave beyond its sleep (its rendering, and its share of a
// row's sending and taking in), in microseconds: one slave sleeping kProbeDelayUs per pixel is
// timed alone on 640-column strips of the sample scene, the difference between a strip of
// kTall rows and one of kShort, so that a request's fixed costs drop out. Measured once.
double PixelOverheadUs() {
  static const double overhead = [] {
    constexpr uint32_t kProbeDelayUs = 10;
    constexpr uint32_t kColumns = 640;
    constexpr uint32_t kShort = 25;
    constexpr uint32_t kTall = 225;
    FarmSetup setup = NewSetup(1, false);
    setup.slaves[0].pixel_delay_us = kProbeDelayUs;
    FarmRunner farm(setup);
    double us = -1;
    if (farm.Open().empty()) {
      // A first request pays for the upload and the slave's first start.
      const FarmResult warm = farm.Batch(RoomScene(), kColumns, kShort, 1);
      const FarmResult short_strip = warm.ok ? farm.Batch(RoomScene(), kColumns, kShort, 1) : warm;
      const FarmResult tall = short_strip.ok ? farm.Batch(RoomScene(), kColumns, kTall, 1) : warm;
      if (tall.ok && tall.seconds > short_strip.seconds) {
        us = (tall.seconds - short_strip.seconds) * 1e6 / (double{kColumns} * (kTall - kShort)) -
             kProbeDelayUs;
      }
      farm.End();
    }
    return std::max(us, 0.0);
  }();
  return overhead;
}

// The real speed of a slave sleeping `delay_us` per pixel, in pixels per second.
double RealSpeed(uint32_t delay_us) { return 1e6 / (delay_us + PixelOverheadUs()); }

// ---- Farms whose speeds differ 8x ---------------------------------------------------------

struct Farm {
  std::vector<uint32_t> delays_us;  // fastest first
  std::vector<uint32_t> powers;     // as announced
};

// n slaves whose delays rise geometrically from d to 8d; powers in proportion to the speed the
// delay gives (the slowest 100), or all 100.
Farm EightTimesSpread(int n, uint32_t d, bool accurate) {
  Farm f;
  for (int k = 0; k < n; ++k) {
    const double g = std::pow(8.0, n > 1 ? static_cast<double>(k) / (n - 1) : 0.0);
    const auto delay = static_cast<uint32_t>(std::lround(d * g));
    f.delays_us.push_back(delay);
    f.powers.push_back(accurate ? static_cast<uint32_t>(std::lround(100.0 * 8 * d / delay)) : 100);
  }
  return f;
}

double IdealSeconds(const Farm& f, double pixels) {
  double speed = 0;
  for (uint32_t d : f.delays_us) speed += RealSpeed(d);
  return speed > 0 ? pixels / speed : 0;
}

void FarmFigure(int n, bool accurate, bool adaptive, int requests, uint32_t d) {
  const uint32_t width = requests == 1 ? 1280 : 640;
  const uint32_t height = requests == 1 ? 960 : 480;
  const std::string figure = "makespan / ideal, " + std::to_string(n) + " slaves, " +
                             (accurate ? "accurate" : "all 100") + " powers, " +
                             std::to_string(requests) + (requests == 1 ? " request" : " requests") +
                             ", " + (adaptive ? "adaptive" : "plain");
  const Farm farm = EightTimesSpread(n, d, accurate);
  FarmSetup setup = NewSetup(n, adaptive);
  for (int k = 0; k < n; ++k) {
    setup.slaves[k].power = farm.powers[k];
    setup.slaves[k].pixel_delay_us = farm.delays_us[k];
  }
  setup.width = width;
  setup.height = height;
  setup.requests = requests;
  const FarmResult r = RunFarm(setup, RoomScene());
  const double ideal = IdealSeconds(farm, static_cast<double>(width) * height * requests);
  if (!r.ok || ideal <= 0) return Failed(figure, r.ok ? "no real speed" : r.error);
  Row(figure, Seconds(r.seconds), Seconds(ideal) + " ideal", r.seconds / ideal);
}

// The fastest delay that makes each farm's ideal about 2.5 s for 1280x960.
uint32_t FastestDelay(int n) {
  double sum = 0;  // the sum of 1 / g over the spread
  for (int k = 0; k < n; ++k) sum += std::pow(8.0, -(n > 1 ? static_cast<double>(k) / (n - 1) : 0));
  return static_cast<uint32_t>(std::max(1.0, std::round(2.5e6 * sum / (1280.0 * 960.0))));
}

// Which modes a call measures.
struct Modes {
  bool plain = true;
  bool adaptive = true;
  [[nodiscard]] std::vector<bool> List() const {
    std::vector<bool> out;
    if (plain) out.push_back(false);
    if (adaptive) out.push_back(true);
    return out;
  }
};

// Every farm, or with `only` > 0 the farms of that many slaves.
void Farms(bool quick, int only, Modes modes) {
  std::vector<int> sizes = quick ? std::vector<int>{8} : std::vector<int>{4, 8, 16, 32, 64};
  if (only > 0) sizes = {only};
  for (int n : sizes) {
    for (int requests : {1, 8}) {
      if (requests > 1 && n > 16) continue;
      for (bool accurate : {true, false}) {
        for (bool adaptive : modes.List())
          FarmFigure(n, accurate, adaptive, requests, FastestDelay(n));
      }
    }
  }
}

// ---- 64 slaves ----------------------------------------------------------------------------

constexpr uint32_t kBigDelayUs = 80;  // 1920 x 1080 x 80 us / 64 = 2.6 s of work each

constexpr uint32_t kSlowFactor = 10;  // the slow slave's delay over the others'

// 64 slaves of the same announced power, all of them sleeping kBigDelayUs per pixel, or with
// `slow` the first one kSlowFactor times as long. The ideal counts the slow slave at its real
// speed: it may cost the farm its share of the work, no more.
void Big(bool adaptive, bool slow) {
  const std::string figure = std::string("makespan / ideal, 64 ") +
                             (slow ? "slaves, one 10x slower" : "equal slaves") + ", 1920x1080, " +
                             (adaptive ? "adaptive" : "plain");
  FarmSetup setup = NewSetup(64, adaptive);
  for (FarmSlave& s : setup.slaves) s.pixel_delay_us = kBigDelayUs;
  if (slow) setup.slaves[0].pixel_delay_us = kBigDelayUs * kSlowFactor;
  setup.width = 1920;
  setup.height = 1080;
  const FarmResult r = RunFarm(setup, RoomScene());
  double speed = 0;
  for (const FarmSlave& s : setup.slaves) speed += RealSpeed(s.pixel_delay_us);
  const double ideal = 1920.0 * 1080.0 / speed;
  if (!r.ok) return Failed(figure, r.error);
  Row(figure, Seconds(r.seconds), Seconds(ideal) + " ideal", r.seconds / ideal);
}

// A second request while a first one keeps the 64 slaves busy: accepted (1) or refused (0).
void SecondRequest(bool adaptive) {
  const std::string figure = std::string("second request accepted while 64 slaves work, ") +
                             (adaptive ? "adaptive" : "plain");
  FarmSetup setup = NewSetup(64, adaptive);
  for (FarmSlave& s : setup.slaves) s.pixel_delay_us = 20;
  FarmRunner farm(setup);
  if (std::string error = farm.Open(); !error.empty()) return Failed(figure, error);
  std::string refused;
  const uint32_t first = farm.HandOver(RoomScene(), 1920, 1080, refused);
  if (first == 0) return Failed(figure, refused);
  const uint32_t second = farm.HandOver(RoomScene(), 64, 64, refused);
  const bool finished = farm.AwaitFinished(first) && (second == 0 || farm.AwaitFinished(second));
  farm.End();
  if (!finished) return Failed(figure, "the requests did not finish");
  Row(figure, second != 0 ? "accepted" : "refused: " + refused, "accepted", second != 0 ? 1 : 0);
}

// ---- Tiny requests ------------------------------------------------------------------------

// The median time of a 64x64 request on n slaves, over a few requests one after another (the
// first, which uploads the scene, not counted).
double TinyLatency(int n, bool adaptive, std::string& error) {
  constexpr int kTimed = 7;
  FarmSetup setup = NewSetup(n, adaptive);
  FarmRunner farm(setup);
  if (error = farm.Open(); !error.empty()) return 0;
  std::vector<double> times;
  for (int i = 0; i <= kTimed; ++i) {
    const FarmResult r = farm.Batch(RoomScene(), 64, 64, 1);
    if (!r.ok) {
      error = r.error;
      return 0;
    }
    if (i > 0) times.push_back(r.seconds);
  }
  farm.End();
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void Tiny() {
  for (bool adaptive : {false, true}) {
    const std::string mode = adaptive ? "adaptive" : "plain";
    std::string error;
    const double one = TinyLatency(1, adaptive, error);
    if (!error.empty()) return Failed("64x64 request, 1 slave, " + mode, error);
    Row("64x64 request, 1 slave, " + mode, Millis(one), "", 1.0);
    for (int n : {8, 64}) {
      const std::string figure = "64x64 request, " + std::to_string(n) + " slaves, " + mode;
      const double t = TinyLatency(n, adaptive, error);
      if (!error.empty()) return Failed(figure, error);
      Row(figure, Millis(t), Millis(3 * one) + " (3x one slave)", t / (3 * one));
    }
  }
}

// ---- The split search ---------------------------------------------------------------------

// The median of `runs` timings of `f`, in seconds.
double Median(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void SplitFigures() {
  constexpr double kLimit = 2e-3;  // under the Global lock: no longer than a slow row
  std::vector<SlaveRecord> slaves;
  for (int k = 0; k < 64; ++k)
    slaves.push_back({uint32_t(k + 1), uint32_t(1000 + 37 * k), SlaveState::kIdle, 0});
  const std::vector<int32_t> one{1920};
  const SplitRect rows{0, 0, 1919, 1079};
  const SplitRect thousandths{0, 0, 1919, 1080 * 1000 - 1};
  SplitWorkspace ws;
  auto search = [&](SplitRect r, int32_t step) { (void)RunSplitSearch(ws, one, slaves, r, step); };
  const double plain = Median(101, [&] { search(rows, kSplitStep); });
  Row("split search, 64 slaves, 1920 columns, step 20", Millis(plain), Millis(kLimit),
      plain / kLimit);
  const double series = Median(101, [&] {
    search(thousandths, kSplitStep);
    for (int32_t step : {10, 5, 2, 1}) search(thousandths, step);
  });
  Row("split search, 64 slaves, 1920 columns, steps 20, 10, 5, 2, 1 by speed", Millis(series),
      Millis(kLimit), series / kLimit);
  std::vector<SlaveRecord> eight(slaves.begin(), slaves.begin() + 8);
  const std::vector<int32_t> pieces{160, 320, 80, 640, 200, 100, 400, 60};
  const double multi = Median(21, [&] { (void)RunSplitSearch(ws, pieces, eight, rows); });
  Row("split search, 8 pieces, 8 slaves, step 20", Millis(multi), Millis(kLimit), multi / kLimit);
}

int Main(int argc, char** argv) {
  std::string part;
  bool quick = false;
  int only = 0;
  Modes modes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--part") == 0 && i + 1 < argc) part = argv[++i];
    if (std::strcmp(argv[i], "--slaves") == 0 && i + 1 < argc) only = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--mode") == 0 && i + 1 < argc) {
      const std::string m = argv[++i];
      modes = {m == "plain", m == "adaptive"};
    }
  }
  if (part != "split" && !testing::SlaveBinaryBuilt()) {
    std::fprintf(stderr, "bench_sched: the reference slave " DRYX_SLAVE_BIN " is not built\n");
    return 1;
  }
  if (part == "farms") {
    Farms(quick, only, modes);
  } else if (part == "big") {
    for (bool slow : {false, true}) {
      for (bool adaptive : modes.List()) Big(adaptive, slow);
    }
  } else if (part == "second") {
    for (bool adaptive : modes.List()) SecondRequest(adaptive);
  } else if (part == "tiny") {
    Tiny();
  } else if (part == "split") {
    SplitFigures();
  } else {
    std::fprintf(
        stderr,
        "usage: bench_sched --part farms|big|second|tiny|split [--quick] [--slaves N] [--mode "
        "plain|adaptive]\n");
    return 2;
  }
  return 0;
}

}  // namespace
}  // namespace dryx::bench

int main(int argc, char** argv) { return dryx::bench::Main(argc, argv); }
