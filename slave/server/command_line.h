// The slave's command line.
//
//   dryx-slave [--address ADDR] [--power N] [--coordinator ADDR] [--reply-to ADDR]
//              [--ping-interval S]
//              [--cache DIR] [--threads N] [--no-wildcard] [fault options]
//   dryx-slave --render-to OUT.png SCENE [--width W] [--height H] [--aa T]
//
// The first form serves a coordinator (slave/server/server.h); the second renders SCENE whole into
// a PNG file and exits. The fault options are those of FaultOptions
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
  int exit_code = 0;    // kExit: the code to exit with (0 after --help, 2 after an error)
  std::string message;  // kExit: what to print (help text or the error)
  ServerOptions server;
  LocalRenderRequest render;
};

// Parses argv. Never exits or prints itself; an unusable line gives Mode::kExit with the
// message. Without --address the host's first non-loopback IPv4 address is taken.
[[nodiscard]] CommandLine ParseCommandLine(int argc, const char* const* argv);

// The first IPv4 address of an interface that is up and not loopback, network byte order.
// False when there is none.
[[nodiscard]] bool FirstNonLoopbackAddress(uint32_t& address);

}  // namespace dryx::slave
