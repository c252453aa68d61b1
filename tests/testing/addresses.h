// Addresses for tests and benchmarks, which only ever use loopback ones (127.0.0.0/8), from the
// one table below. ctest runs every test case side by side with the others, and two cases that
// bind the same coordinator or slave address break each other (the coordinator's ports are
// fixed), so every user of real sockets has a block of its own: a test case, or a fixture or
// file whose cases share addresses on purpose (ephemeral ports only), or a benchmark. The table
// is checked when it compiles: a block that overlaps another, lies outside 127.0.0.0/8 or
// stands out of order fails the build.
//
// A user names its entry and lays its addresses out inside its block as it likes: an
// end-to-end test's coordinator is At(site, 1) and its slaves At(site, 4 + k) (see
// e2e/e2e_support.h).
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace dryx::testing {

// a.b.c.d in host order.
constexpr uint32_t Dot(int a, int b, int c, int d) {
  return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) |
         (static_cast<uint32_t>(c) << 8) | static_cast<uint32_t>(d);
}

// a.b.c.d in network byte order.
inline uint32_t Ip(int a, int b, int c, int d) { return htonl(Dot(a, b, c, d)); }

// The users of the table, in its order.
enum class Site {
  // In-process fakes and plain texts: nothing binds an address here, so any test may name one
  // (the suites' stand-in slaves are 127.0.0.(10 + n)).
  kFakes,
  // tests/platform: the socket layer's cases, on ephemeral ports, and the cancel cases.
  kSockets,
  kCancel,
  // tests/slave picks its hosts in 127.0.3.0/24 itself (slave_test_support.h).
  kSlaveTests,
  // tests/ui/console, tests/app: the console front end on the real coordinator, the program.
  kRealCoreListed,
  kRealCoreRefused,
  kRealCoreTwoRequests,
  kRealCorePickOrder,
  kRealCoreLog,
  kRealCoreAdaptive,
  kProgramBanner,
  kProgramExitKill,
  kProgramWebLog,
  kConsoleRender,
  kConsoleFailed,
  kConsoleCancelled,
  kConsoleStatus,
  kConsoleSignal,
  kConsoleTerminal,
  // A broadcast address that nobody binds, for the coordinators above, which never call.
  kUnboundBroadcast,
  // tests/ui/qt: the window front end over the real coordinator, and the screenshots of
  // docs/usage.md.
  kWindowAnnounce,
  kWindowPending,
  kWindowOptions,
  kWindowFullRequest,
  kScreenshots,
  // tests/e2e and tests/jobs: one coordinator and up to four slaves each.
  kRenderByPower,
  kRenderConsoleLife,
  kRenderFailedCaption,
  kProtocolWire,
  kProtocolHaveFiles,
  kProtocolSecondCopy,
  kProtocolThirdCopy,
  kProtocolOversized,
  kProtocolSlaveFailed,
  kPendingOne,
  kPendingTwo,
  kFaultDies,
  kFaultClosesStream,
  kFaultHangs,
  kFaultReportsFailed,
  kRebalance,
  kRowReception,
  kReachNamed,
  kReachAdmission,
  kReachRest,
  kReachSlowName,
  kAdaptive,
  kRecallCopies,
  kRecallFirstRow,
  kStalledStdout,
  kRestartMidStrip,
  kRestartLateAnswer,
  kDetectionKilled,
  kDetectionDiedIdle,
  kRestartCallAnswer,
  kIntakeRefused,
  kIntakeLongLine,
  kIntakeShortened,
  kIntakeRemoved,
  kIntakeFifo,
  kRecallSilence,
  kRecallLostRender,
  kRecallGaveUp,
  kStopAfterCompletion,
  kStopMidRow,
  kStallAfterRows,
  kHungBeforeFirstRow,
  kLostJobWhileStopping,
  kTwoCoordinators,
  kRivalCoordinator,
  kForgedRefusal,
  kRefusalAfterAllRows,
  // tests/http: the web side over a real coordinator and reference slaves (the API, the
  // one-shot client, the browser's page; the browser test's addresses are in its script).
  kHttpApi,
  kHttpLimits,
  kHttpClient,
  kHttpBrowser,
  kHttpWindows,  // tests/ui/qt: the web side beside the windows
  kHttpHistory,
  kHttpCrowd,
  kHttpTrickle,
  // tests/app: the state directory (--state) through the program.
  kStateResume,
  kStateRefusals,
  kStateHistory,
  kStateFullDisk,
  // tests/e2e: sixty-five slaves.
  kFarm,
  // tests/faults: one coordinator and up to sixteen slaves each.
  kBedSoak,
  kBedKilledMidStrip,
  kBedDeadIdle,
  kBedLoss,
  kBedMisbehaving,  // eighteen cases of 32 addresses each
  kBedStopped,      // SIGSTOP mid-strip, before the first row, as a job begins: 32 each
  kBedMixedSoak,
  kBedStateCrashLoop,
  // bench/: a /24 per run (farm, sched, rebalance), the ingest's coordinators and readers.
  kBenchFarm,
  kBenchSched,
  kBenchRebalance,
  kBenchIngest,
  kBenchWebView,  // bench_web_view: its coordinator and 64 stand-in slaves
  kCount
};

// The addresses first, first + 1, ..., first + count - 1 (host order).
struct Block {
  Site site;
  uint32_t first;
  uint32_t count;
};

inline constexpr Block kLoopbackTable[] = {
    {Site::kFakes, Dot(127, 0, 0, 0), 256},
    {Site::kSockets, Dot(127, 0, 4, 0), 16},
    {Site::kCancel, Dot(127, 0, 4, 16), 16},
    {Site::kSlaveTests, Dot(127, 0, 3, 0), 256},
    {Site::kRealCoreListed, Dot(127, 0, 5, 0), 2},
    {Site::kRealCoreRefused, Dot(127, 0, 5, 2), 2},
    {Site::kRealCoreTwoRequests, Dot(127, 0, 5, 4), 2},
    {Site::kRealCorePickOrder, Dot(127, 0, 5, 6), 2},
    {Site::kRealCoreLog, Dot(127, 0, 5, 8), 2},
    {Site::kRealCoreAdaptive, Dot(127, 0, 5, 10), 2},
    {Site::kProgramBanner, Dot(127, 0, 5, 20), 2},
    {Site::kProgramExitKill, Dot(127, 0, 5, 22), 2},
    {Site::kProgramWebLog, Dot(127, 0, 5, 24), 2},
    {Site::kConsoleRender, Dot(127, 0, 5, 40), 8},
    {Site::kConsoleFailed, Dot(127, 0, 5, 48), 8},
    {Site::kConsoleCancelled, Dot(127, 0, 5, 56), 8},
    {Site::kConsoleStatus, Dot(127, 0, 5, 64), 8},
    {Site::kConsoleSignal, Dot(127, 0, 5, 72), 8},
    {Site::kConsoleTerminal, Dot(127, 0, 5, 80), 8},
    {Site::kUnboundBroadcast, Dot(127, 0, 5, 255), 1},
    {Site::kWindowAnnounce, Dot(127, 0, 6, 0), 4},
    {Site::kWindowPending, Dot(127, 0, 6, 4), 4},
    {Site::kWindowOptions, Dot(127, 0, 6, 8), 4},
    {Site::kWindowFullRequest, Dot(127, 0, 6, 16), 8},
    {Site::kScreenshots, Dot(127, 0, 6, 30), 4},
    {Site::kRenderByPower, Dot(127, 0, 7, 0), 8},
    {Site::kRenderConsoleLife, Dot(127, 0, 7, 8), 8},
    {Site::kRenderFailedCaption, Dot(127, 0, 7, 16), 8},
    {Site::kProtocolWire, Dot(127, 0, 7, 24), 8},
    {Site::kProtocolHaveFiles, Dot(127, 0, 7, 32), 8},
    {Site::kProtocolSecondCopy, Dot(127, 0, 7, 40), 8},
    {Site::kProtocolThirdCopy, Dot(127, 0, 7, 48), 8},
    {Site::kProtocolOversized, Dot(127, 0, 7, 56), 8},
    {Site::kProtocolSlaveFailed, Dot(127, 0, 7, 64), 8},
    {Site::kPendingOne, Dot(127, 0, 7, 72), 8},
    {Site::kPendingTwo, Dot(127, 0, 7, 80), 8},
    {Site::kFaultDies, Dot(127, 0, 7, 88), 8},
    {Site::kFaultClosesStream, Dot(127, 0, 7, 96), 8},
    {Site::kFaultHangs, Dot(127, 0, 7, 104), 8},
    {Site::kFaultReportsFailed, Dot(127, 0, 7, 112), 8},
    {Site::kRebalance, Dot(127, 0, 7, 120), 8},
    {Site::kRowReception, Dot(127, 0, 7, 128), 8},
    {Site::kReachNamed, Dot(127, 0, 7, 136), 8},
    {Site::kReachAdmission, Dot(127, 0, 7, 144), 8},
    {Site::kReachRest, Dot(127, 0, 7, 152), 8},
    {Site::kReachSlowName, Dot(127, 0, 7, 160), 8},
    {Site::kAdaptive, Dot(127, 0, 7, 168), 8},
    {Site::kRecallCopies, Dot(127, 0, 7, 176), 8},
    {Site::kRecallFirstRow, Dot(127, 0, 7, 184), 8},
    {Site::kStalledStdout, Dot(127, 0, 7, 192), 8},
    {Site::kRestartMidStrip, Dot(127, 0, 7, 200), 8},
    {Site::kRestartLateAnswer, Dot(127, 0, 7, 208), 8},
    {Site::kDetectionKilled, Dot(127, 0, 7, 216), 8},
    {Site::kDetectionDiedIdle, Dot(127, 0, 7, 224), 8},
    {Site::kRestartCallAnswer, Dot(127, 0, 7, 232), 8},
    {Site::kIntakeRefused, Dot(127, 0, 7, 240), 8},
    {Site::kIntakeLongLine, Dot(127, 0, 8, 0), 8},
    {Site::kIntakeShortened, Dot(127, 0, 8, 8), 8},
    {Site::kIntakeRemoved, Dot(127, 0, 8, 16), 8},
    {Site::kIntakeFifo, Dot(127, 0, 8, 24), 8},
    {Site::kRecallSilence, Dot(127, 0, 8, 32), 8},
    {Site::kRecallLostRender, Dot(127, 0, 8, 40), 8},
    {Site::kRecallGaveUp, Dot(127, 0, 8, 48), 8},
    {Site::kStopAfterCompletion, Dot(127, 0, 8, 56), 8},
    {Site::kStopMidRow, Dot(127, 0, 8, 64), 8},
    {Site::kStallAfterRows, Dot(127, 0, 8, 72), 8},
    {Site::kHungBeforeFirstRow, Dot(127, 0, 8, 80), 8},
    {Site::kLostJobWhileStopping, Dot(127, 0, 8, 88), 8},
    {Site::kTwoCoordinators, Dot(127, 0, 8, 96), 8},
    {Site::kRivalCoordinator, Dot(127, 0, 8, 136), 8},
    {Site::kForgedRefusal, Dot(127, 0, 8, 144), 8},
    {Site::kRefusalAfterAllRows, Dot(127, 0, 8, 160), 8},
    {Site::kHttpApi, Dot(127, 0, 8, 200), 8},
    {Site::kHttpLimits, Dot(127, 0, 8, 208), 8},
    {Site::kHttpClient, Dot(127, 0, 8, 216), 8},
    {Site::kHttpBrowser, Dot(127, 0, 8, 224), 8},
    {Site::kHttpWindows, Dot(127, 0, 8, 232), 8},
    {Site::kHttpHistory, Dot(127, 0, 8, 240), 8},
    {Site::kHttpCrowd, Dot(127, 0, 8, 248), 8},
    {Site::kHttpTrickle, Dot(127, 0, 8, 152), 8},
    {Site::kStateResume, Dot(127, 0, 8, 104), 8},
    {Site::kStateRefusals, Dot(127, 0, 8, 112), 8},
    {Site::kStateHistory, Dot(127, 0, 8, 120), 8},
    {Site::kStateFullDisk, Dot(127, 0, 8, 128), 8},
    {Site::kFarm, Dot(127, 0, 11, 0), 256},
    {Site::kBedSoak, Dot(127, 0, 9, 0), 64},
    {Site::kBedKilledMidStrip, Dot(127, 0, 9, 64), 64},
    {Site::kBedDeadIdle, Dot(127, 0, 9, 128), 64},
    {Site::kBedLoss, Dot(127, 0, 9, 192), 64},
    {Site::kBedMisbehaving, Dot(127, 0, 12, 0), 1024},
    {Site::kBedStopped, Dot(127, 0, 16, 0), 96},
    {Site::kBedMixedSoak, Dot(127, 0, 16, 128), 64},
    {Site::kBedStateCrashLoop, Dot(127, 0, 10, 0), 64},
    {Site::kBenchFarm, Dot(127, 20, 0, 0), 256 * 256},
    {Site::kBenchSched, Dot(127, 21, 0, 0), 256 * 256},
    {Site::kBenchRebalance, Dot(127, 22, 0, 0), 256 * 256},
    {Site::kBenchIngest, Dot(127, 0, 44, 0), 512},
    {Site::kBenchWebView, Dot(127, 0, 46, 0), 256},
};

namespace table_check {

constexpr size_t kEntries = sizeof kLoopbackTable / sizeof kLoopbackTable[0];

constexpr bool Overlap(const Block& a, const Block& b) {
  return a.first < b.first + b.count && b.first < a.first + a.count;
}

// Not constexpr: reached only when two blocks overlap, it stops the compile-time check here, and
// the compiler's notes show the call below with the numbers of the two rows.
inline bool TwoBlocksShareAnAddress(Site, Site) { return false; }

constexpr bool Apart(Site a, Site b) {
  return !Overlap(kLoopbackTable[static_cast<size_t>(a)], kLoopbackTable[static_cast<size_t>(b)]) ||
         TwoBlocksShareAnAddress(a, b);
}

constexpr bool AllApart() {
  for (size_t i = 0; i < kEntries; ++i) {
    for (size_t j = i + 1; j < kEntries; ++j) {
      if (!Apart(kLoopbackTable[i].site, kLoopbackTable[j].site)) return false;
    }
  }
  return true;
}

constexpr bool AllInOrderOnLoopback() {
  for (size_t i = 0; i < kEntries; ++i) {
    const Block& b = kLoopbackTable[i];
    if (static_cast<size_t>(b.site) != i || b.count == 0) return false;
    if (b.first >> 24 != 127 || (b.first + b.count - 1) >> 24 != 127) return false;
  }
  return true;
}

}  // namespace table_check

static_assert(table_check::kEntries == static_cast<size_t>(Site::kCount),
              "every Site has one row in kLoopbackTable");
static_assert(table_check::AllInOrderOnLoopback(),
              "kLoopbackTable's rows follow Site's order and lie in 127.0.0.0/8");
static_assert(table_check::AllApart(), "two rows of kLoopbackTable share an address");

// The i-th address of `site`'s block, in network order. A user that runs past its block has
// outgrown its row: it stops at once rather than meet another test's address.
inline uint32_t At(Site site, uint32_t i) {
  const Block& b = kLoopbackTable[static_cast<size_t>(site)];
  if (i >= b.count) {
    std::fprintf(stderr, "address %u is past the %u of loopback table row %zu\n", i, b.count,
                 static_cast<size_t>(site));
    std::abort();
  }
  return htonl(b.first + i);
}

// The same, dotted ("127.0.7.1").
inline std::string DottedAt(Site site, uint32_t i) {
  const uint32_t a = ntohl(At(site, i));
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

}  // namespace dryx::testing
