/*
 * Turns argv into a CommandLine in three steps: defaults taken from the machine, a CLI11 parse,
 * and a check of what the parser left as text. The Add functions bind options to fields of the
 * CommandLine or of Texts, so both objects have to stay in place until the parse is over. Finish
 * then picks the mode and converts addresses. Errors, help and version come back as a kExit
 * result, and nothing is printed here.
 */
#include "slave/server/command_line.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <sstream>
#include <tuple>

#include "platform/socket.h"
#include "wire/protocol.h"

namespace dryx::slave {

namespace {

constexpr int kUsageExitCode = 2;

// Holds the raw values that Finish has to convert or weigh against other options before they reach
// the CommandLine.
struct Texts {
  std::string address;
  std::string coordinator;
  std::string reply_to;
  std::string scene;
  // Stays negative unless --aa was given, since its range starts at 0; a given 0 thus still turns
  // anti-aliasing on.
  double aa = -1;
  bool version = false;
  const CLI::Option* power = nullptr;  // to tell a given --power from the default
};

// The defaults that depend on the machine are set before parsing, so --help shows them.
void AddServeOptions(CLI::App& app, CommandLine& line, Texts& texts) {
  ServerOptions& s = line.server;
  // Threads come first because the power on the next line is computed from them: 8 usable CPUs
  // give 8 threads and a power of 800.
  s.threads = DefaultThreads(UsableCpus());
  s.power = kPowerPerThread * s.threads;
  s.ping_interval_s = kDefaultPingIntervalS;
  app.add_option("--address", texts.address,
                 "IPv4 address to serve on (default: the first non-loopback one)");
  texts.power = app.add_option("--power", s.power,
                               "rendering power announced in SLAVEHELLO (default: 100 a thread)")
                    ->check(CLI::Range(1u, 1'000'000u))
                    ->capture_default_str();
  app.add_option("--coordinator", texts.coordinator,
                 "announce SLAVEHELLO there at start (default: only answer calls)");
  app.add_option("--reply-to", texts.reply_to,
                 "send every answer there (default: to the source address of the command)");
  app.add_option("--ping-interval", s.ping_interval_s,
                 "send PING every S seconds while a job works (0: never)")
      ->check(CLI::Range(0u, 86'400u))
      ->capture_default_str();
  app.add_option("--cache", s.cache_directory,
                 "directory for uploaded files (default: a fresh temporary one)");
  app.add_option("--cache-requests", s.cache_requests,
                 "keep the files of at most N requests, dropping the least recently used "
                 "(0: no limit)")
      ->check(CLI::Range(0u, 1'000'000u))
      ->capture_default_str();
  app.add_option("--threads", s.threads,
                 "rows rendered in parallel (default: one a CPU this process may use)")
      ->check(CLI::Range(1u, kMaxThreads))
      ->capture_default_str();
  app.add_flag(
      "--no-wildcard", [&s](int64_t) { s.wildcard_socket = false; },
      "do not listen on the wildcard address, so hear no broadcast (default: listen)");
}

void AddFaultOptions(CLI::App& app, FaultOptions& f) {
  app.add_option("--pixel-delay-us", f.pixel_delay_us, "sleep N microseconds per pixel")
      ->capture_default_str();
  app.add_option("--row-delay-ms", f.row_delay_ms, "sleep N milliseconds per row")
      ->capture_default_str();
  app.add_option("--close-after-rows", f.close_after_rows,
                 "close the stream after N rows (default: never)");
  app.add_option("--die-after-rows", f.die_after_rows,
                 "exit at once after N rows (default: never)");
  app.add_option("--hang-after-rows", f.hang_after_rows,
                 "stop sending and answering after N rows (default: never)");
  app.add_option("--report-failed-after-rows", f.report_failed_after_rows,
                 "send SLAVEFAILED after N rows (default: never)");
  app.add_option("--ignore-copies", f.ignore_copies, "ignore the first N copies of each command")
      ->capture_default_str();
  app.add_flag("--request-failed", f.request_failed,
               "answer every RENDER with REQUESTFAILED (default: render)");
}

void AddRenderOptions(CLI::App& app, LocalRenderRequest& render, Texts& texts) {
  app.add_option("--render-to", render.out_png, "render SCENE whole into this PNG file");
  app.add_option("scene", texts.scene, "the scene file for --render-to");
  app.add_option("--width", render.width, "--render-to: picture width")
      ->check(CLI::Range(1u, 16384u))
      ->capture_default_str();
  app.add_option("--height", render.height, "--render-to: picture height")
      ->check(CLI::Range(1u, 16384u))
      ->capture_default_str();
  app.add_option("--aa", texts.aa,
                 "--render-to: anti-aliasing threshold (default: no anti-aliasing)")
      ->check(CLI::Range(0.0, 1e6));
}

// Starts from a fresh CommandLine, so an exit result carries none of the values parsed so far.
CommandLine Exit(int code, std::string message) {
  CommandLine line;
  line.mode = CommandLine::Mode::kExit;
  line.exit_code = code;
  line.message = std::move(message);
  return line;
}

// Checks and fills what CLI11 cannot: addresses, the local render's scene, a power that follows
// the threads.
CommandLine Finish(CommandLine line, const Texts& texts) {
  // Tested before the other checks, so --version works even on a host without a usable address.
  if (texts.version) return Exit(0, "dryx-slave " DRYX_VERSION);
  if (!line.render.out_png.empty()) {
    if (texts.scene.empty()) return Exit(kUsageExitCode, "--render-to needs a SCENE file");
    line.mode = CommandLine::Mode::kRenderTo;
    line.render.scene = texts.scene;
    line.render.aa_enabled = texts.aa >= 0;
    line.render.aa_threshold = line.render.aa_enabled ? texts.aa : 0;
    // A local render returns here, before the address lookup, and so needs no network interface.
    return line;
  }
  if (!texts.scene.empty()) return Exit(kUsageExitCode, "a SCENE is only taken with --render-to");
  if (!texts.address.empty()) {
    if (!ParseDottedAddress(texts.address, line.server.address)) {
      return Exit(kUsageExitCode, "--address: not an IPv4 address: " + texts.address);
    }
  } else if (!FirstNonLoopbackAddress(line.server.address)) {
    return Exit(kUsageExitCode, "this host has no non-loopback IPv4 address: give --address");
  }
  // Parsing may have changed the threads after the default power was set: with 8 CPUs and
  // --threads 2 the field still holds 800 and becomes 200 here. A power given by the user is kept,
  // even one equal to the default, because the option's count is tested and not its value.
  if (texts.power->count() == 0) line.server.power = kPowerPerThread * line.server.threads;
  for (auto [flag, text, field] :
       {std::tuple{"--coordinator", &texts.coordinator, &line.server.coordinator},
        std::tuple{"--reply-to", &texts.reply_to, &line.server.reply_to}}) {
    if (text->empty()) continue;
    uint32_t a = 0;
    if (!ParseDottedAddress(*text, a)) {
      return Exit(kUsageExitCode, std::string(flag) + ": not an IPv4 address: " + *text);
    }
    *field = a;
  }
  return line;
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  Texts texts;
  CLI::App app("dryx-slave: the reference render slave", "dryx-slave");
  AddServeOptions(app, line, texts);
  AddFaultOptions(app, line.server.faults);
  AddRenderOptions(app, line.render, texts);
  app.add_flag("--version", texts.version, "print the name and version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    // CLI11 reports --help as a ParseError too, with code 0 and its text in out; errors go to err,
    // and their various codes become kUsageExitCode.
    const int code = app.exit(e, out, err);
    return Exit(code == 0 ? 0 : kUsageExitCode, code == 0 ? out.str() : err.str());
  }
  return Finish(std::move(line), texts);
}

unsigned UsableCpus() {
  // A mask sized for 1024 CPUs, doubled while the kernel's is larger (EINVAL), up to 2^20.
  for (size_t cpus = 1024; cpus <= (size_t{1} << 20); cpus *= 2) {
    // CPU_FREE is a macro, so a lambda wraps it as the deleter; the mask is released after each
    // pass and on every return.
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus),
                                                               [](cpu_set_t* s) { CPU_FREE(s); });
    if (set == nullptr) return 1;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set.get());
    if (sched_getaffinity(0, size, set.get()) == 0) {
      return static_cast<unsigned>(std::max(1, CPU_COUNT_S(size, set.get())));
    }
    // Only EINVAL says that the mask was too small; another error is not cured by a larger one.
    if (errno != EINVAL) return 1;
  }
  return 1;
}

// 0 becomes 1 and 128 becomes kMaxThreads, so the default stays within the range --threads
// accepts.
unsigned DefaultThreads(unsigned cpus) { return std::clamp(cpus, 1u, kMaxThreads); }

bool FirstNonLoopbackAddress(uint32_t& address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // getifaddrs can list an interface without an address, hence the null test before the family
    // is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const uint32_t a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    // Also skips a 127.x.x.x address set on an interface without the loopback flag; the top byte
    // is the first number only in host order.
    if ((NetworkToHostAddress(a) >> 24) == 127) continue;
    address = a;
    found = true;
  }
  // The loop ends through found and not by a return, so the list is freed whether or not an
  // address was found.
  freeifaddrs(list);
  return found;
}

}  // namespace dryx::slave
