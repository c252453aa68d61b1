// The program's command line, read by main for both front ends. The program needs no option:
// without any it runs the window front end on the host's own address, as the operator expects.
//   --console          the console front end (commands on standard input)
//   --bind ADDR        the listening socket's address (default: the host's own address)
//   --broadcast ADDR   where CALLSLAVES goes (default: 255.255.255.255)
//   --quiet            (console) the trace lines of locks, events and protocol steps hidden
//   --log FILE         (console) every line also appended to FILE, after a timestamp
//   --slaves FILE      named slaves, called one by one besides the broadcast on every call; the
//                      file (one host, address or block of at most 256 addresses a line, "#"
//                      comments) is checked here and read again on every call
//   --allow LIST       admit only slaves in these blocks: "CIDR[,CIDR...]", or a file of the
//                      same format as --slaves (host names resolved once, here)
//   --rest SECONDS     how long a slave whose jobs failed 3 times in a row gets no work
//                      (default 300; 0: never)
//   --adaptive         the adaptive scheduler (measured speeds; off: the plain rules)
//   --picture-memory SIZE  the most the open pictures may hold together (K, M, G, T; default
//                      half the machine's memory); a request over it is refused
//   --http [ADDR:]PORT the web view and the HTTP API beside the front end (ui/http)
//   --http-token-file FILE  the API's token from FILE instead of a new random one
//   --state DIR        requests, outcomes, scene files and slaves kept in DIR between runs
//   --keep N           with --state: the ended requests kept (default 100)
//   --help, --version
#pragma once

#include <string>
#include <string_view>

#include "coordinator/coordinator.h"
#include "platform/log.h"
#include "ui/http/http_settings.h"

namespace dryx {

inline constexpr std::string_view kProgramName = "dryx-coordinator";
// The project's version, from the build (CMake's project(VERSION)).
inline constexpr std::string_view kProgramVersion = DRYX_VERSION;

struct ProgramOptions {
  bool console = false;
  bool quiet = false;
  std::string log_path;            // "" : no log
  CoordinatorOptions coordinator;  // bind_address, broadcast_address, adaptive from the options
  HttpListen http;                 // port 0: no --http
  std::string http_token_file;     // "" : a random token
};

struct ParsedProgramOptions {
  bool run = true;    // false: the program ends at once with `exit_code`
  int exit_code = 0;  // 0 after --help or --version, 2 after a bad option
  ProgramOptions options;
};

// Parses argv (argv[0] is the program). --help and --version print on `out`; a bad option, a
// stray argument or an address that is not dotted IPv4 prints one line on `err`.
[[nodiscard]] ParsedProgramOptions ParseProgramOptions(int argc, const char* const* argv, Log& out,
                                                       Log& err);

}  // namespace dryx
