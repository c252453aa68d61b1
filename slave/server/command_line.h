// The slave's command line.
//
//   dryx-slave [--address ADDR] [--power N] [--coordinator ADDR] [--reply-to ADDR]
//              [--ping-interval S]
//              [--cache DIR] [--cache-requests N] [--threads N] [--no-wildcard]
//              [fault options]
//   dryx-slave --render-to OUT.png SCENE [--width W] [--height H] [--aa T]
//   dryx-slave --help | --version
//
// The first form serves a coordinator (slave/server/server.h); the second renders SCENE whole into
// a PNG file and exits. A slave started with no --threads renders one row a CPU it may run on
// (its affinity mask, so a service's CPUAffinity= or a cluster's allocation counts), and one with
// no --power announces 100 a thread, the power of the stock single-threaded slave; --help prints
// both as this machine gives them. It pings every kDefaultPingIntervalS seconds while it works
// unless --ping-interval says otherwise (0: never). The fault options are those of FaultOptions
// (slave/server/server_options.h):
// --pixel-delay-us, --row-delay-ms, --close-after-rows, --die-after-rows, --hang-after-rows,
// --report-failed-after-rows, --ignore-copies and --request-failed.
#pragma once

#include <cstdint>
#include <string>

#include "slave/server/server_options.h"

namespace dryx::slave {

struct LocalRenderRequest {
  std::string out_png;
  std::string scene;  // a path; its directory is where includes are found
  uint32_t width = 640;
  uint32_t height = 480;
  bool aa_enabled = false;
  double aa_threshold = 0;
};

struct CommandLine {
  enum class Mode { kServe, kRenderTo, kExit };
  Mode mode = Mode::kServe;
  int exit_code = 0;    // kExit: the code to exit with (0 after --help, --version; 2: an error)
  std::string message;  // kExit: what to print (help text or the error)
  ServerOptions server;
  LocalRenderRequest render;
};

// The power announced for each thread rendering rows when --power is not given, and the most
// threads --threads takes.
inline constexpr uint32_t kPowerPerThread = 100;
inline constexpr unsigned kMaxThreads = 64;

// Parses argv. Never exits or prints itself; an unusable line gives Mode::kExit with the
// message. Without --address the host's first non-loopback IPv4 address is taken; without
// --threads, DefaultThreads(UsableCpus()); without --power, kPowerPerThread for each thread.
[[nodiscard]] CommandLine ParseCommandLine(int argc, const char* const* argv);

// The CPUs the calling thread may run on (sched_getaffinity; at program start, the process's
// mask). 1 when the mask cannot be read.
[[nodiscard]] unsigned UsableCpus();

// The default of --threads on `cpus` usable CPUs: one a CPU, from 1 to kMaxThreads.
[[nodiscard]] unsigned DefaultThreads(unsigned cpus);

// The first IPv4 address of an interface that is up and not loopback, network byte order.
// False when there is none.
[[nodiscard]] bool FirstNonLoopbackAddress(uint32_t& address);

}  // namespace dryx::slave
