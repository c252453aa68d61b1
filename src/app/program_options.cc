/*
 * Turns the command line into checked settings, or into an exit code when the program should end
 * at once. ParseProgramOptions declares the options, lets CLI11 fill local variables, then
 * converts them group by group into the result. The first problem ends the work through BadOption,
 * with one line on `err` and code 2; help and version end with code 0. Files named by --slaves and
 * --allow are read along the way, so a bad one is reported before the coordinator starts.
 */
#include "app/program_options.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cmath>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "coordinator/address_list.h"
#include "ui/console/console_front_end.h"
#include "ui/http/http_settings.h"
#include "wire/protocol.h"

namespace dryx {
namespace {

// The options in this result are plain defaults, so a caller has to test `run` before using them.
ParsedProgramOptions EndWith(int exit_code) {
  ParsedProgramOptions parsed;
  parsed.run = false;
  parsed.exit_code = exit_code;
  return parsed;
}

ParsedProgramOptions BadOption(Log& err, const std::string& why) {
  // The name is a view with no promised terminating NUL, hence the explicit length in the format.
  err.Printf("%.*s: %s (try --help)\n", static_cast<int>(kProgramName.size()), kProgramName.data(),
             why.c_str());
  return EndWith(2);
}

// One day. In milliseconds that is 86400000, which still fits the int that holds the rest time.
constexpr double kMaxRestSeconds = 86400;

// --picture-memory: bytes, or a number with K, M, G or T (powers of 1024; "KiB", "MB" and the
// like read the same). nullopt when it is none of these or not above 0.
std::optional<uint64_t> ParseMemorySize(const std::string& value) {
  size_t used = 0;
  double number = 0;
  try {
    // stod throws when there is no number or it is out of range; otherwise `used` is where the
    // suffix begins, so "512M" gives 512 and "M".
    number = std::stod(value, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string unit = value.substr(used);
  for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The order matters: "GIB" loses its B, then its I, and ends as "G". The size tests keep a lone
  // "B", which means bytes.
  if (unit.size() > 1 && unit.back() == 'B') unit.pop_back();
  if (unit.size() > 1 && unit.back() == 'I') unit.pop_back();
  double scale = 1;
  if (unit == "K") {
    scale = 1024.0;
  } else if (unit == "M") {
    scale = 1024.0 * 1024;
  } else if (unit == "G") {
    scale = 1024.0 * 1024 * 1024;
  } else if (unit == "T") {
    scale = 1024.0 * 1024 * 1024 * 1024;
  } else if (!unit.empty() && unit != "B") {
    return std::nullopt;
  }
  const double bytes = number * scale;
  // The negated test also refuses NaN, which fails every comparison. The upper bound refuses
  // infinity and keeps the value well inside uint64_t, so the cast is defined. "1.5G" gives
  // 1610612736, while "0.5" is refused as less than one byte.
  if (!(bytes >= 1) || bytes > 9.0e18) return std::nullopt;
  return static_cast<uint64_t>(bytes);
}

// Half the machine's memory: the default cap on the live pictures.
uint64_t HalfTheMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;  // unknown: no cap
  // Both factors are widened before multiplying, so the product is formed in 64 bits even where
  // long is narrower. With 4194304 pages of 4096 bytes the result is 8589934592.
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 2;
}

// The whole of a file, or empty optional when it cannot be opened.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) return std::nullopt;
  std::stringstream text;
  // An empty file inserts nothing and sets the fail bit on `text`, but str() still returns an
  // empty string, so empty and unopenable files stay distinct.
  text << in.rdbuf();
  return text.str();
}

// --slaves: the file must be readable and hold only entries that can be called; its names are
// resolved at each call, not here.
std::string CheckSlavesFile(const std::string& path) {
  const std::optional<std::string> text = ReadWholeFile(path);
  if (!text) return "--slaves: cannot read " + path;
  const AddressListText list = ParseAddressList(*text, path, kMaxCalledBlock);
  // One refusal is one line, so just the first problem is passed on.
  if (!list.problems.empty()) return "--slaves: " + list.problems.front();
  return "";
}

// --allow: a list of blocks, else a file of entries (host names resolved now). Returns the
// refusal, or "" with `blocks` filled.
std::string ParseAllow(const std::string& value, std::vector<AddressBlock>& blocks) {
  AddressListText list = ParseAddressWords(value, "--allow", 0);
  bool all_blocks = list.problems.empty() && !list.entries.empty();
  // One entry without a block, such as a host name, makes the whole value a file path; the list is
  // never used in part.
  for (const AddressEntry& e : list.entries) all_blocks = all_blocks && e.block.has_value();
  if (!all_blocks) {
    const std::optional<std::string> text = ReadWholeFile(value);
    if (!text) return "--allow: neither address blocks nor a readable file: " + value;
    list = ParseAddressList(*text, value, 0);
    if (!list.problems.empty()) return "--allow: " + list.problems.front();
  }
  for (const AddressEntry& e : list.entries) {
    std::string why;
    const std::optional<AddressBlock> block = ResolveEntry(e, ResolveHostIPv4, why);
    if (!block) return "--allow: " + why;
    // Blocks are appended as they resolve, so after a refusal `blocks` may hold the earlier ones
    // and should not be used.
    blocks.push_back(*block);
  }
  // Reached when the file parsed without problems but held no entries.
  if (blocks.empty()) return "--allow: " + value + " names no address";
  return "";
}

std::string Footer() {
  return "\nWith --console:\n" + ConsoleFrontEnd::CommandSummary() +
         "\nWithout --console the window front end runs (when it is built).\n";
}

}  // namespace

ParsedProgramOptions ParseProgramOptions(int argc, const char* const* argv, Log& out, Log& err) {
  CLI::App app("The dRyx coordinator: finds slaves, takes render requests and shares them out.",
               std::string(kProgramName));
  // CLI11 keeps references to these locals and those declared between the options below, and
  // writes them during parse(), so they must stay alive until then.
  bool console = false;
  bool version = false;
  bool adaptive = false;
  std::string bind;
  std::string broadcast;
  std::string slaves;
  std::string allow;
  double rest_s = 0;
  app.add_flag("--console", console, "Run the console front end: commands on standard input");
  app.add_option("--bind", bind, "Address of the listening socket (default: the host's own)")
      ->type_name("ADDR");
  app.add_option("--broadcast", broadcast, "Destination of CALLSLAVES (default: 255.255.255.255)")
      ->type_name("ADDR");
  bool quiet = false;
  std::string log_path;
  app.add_flag("--quiet", quiet,
               "With --console: hide the trace of locks, events and protocol steps");
  app.add_option("--log", log_path, "With --console: append every line, timestamped, to FILE")
      ->type_name("FILE");
  app.add_option("--slaves", slaves,
                 "Named slaves to call besides the broadcast: one host, address or block (CIDR, "
                 "at most 256 addresses) a line, # comments; read again on every call")
      ->type_name("FILE");
  app.add_option("--allow", allow,
                 "Admit only slaves in these address blocks (CIDR[,CIDR...], or a file like "
                 "--slaves); without it every slave is admitted")
      ->type_name("LIST");
  // The option handle is kept so that count() can tell "--rest 0" from no --rest at all; the value
  // alone is 0 in both cases.
  CLI::Option* rest_given =
      app.add_option(
             "--rest", rest_s,
             "Seconds a slave whose jobs failed 3 times in a row gets no work (default 300; "
             "0: never)")
          ->type_name("SECONDS");
  app.add_flag("--adaptive", adaptive,
               "Split by the slaves' measured speeds and rebalance while it pays off (default: "
               "announced powers and the plain rules)");
  std::string picture_memory;
  CLI::Option* picture_memory_given =
      app.add_option("--picture-memory", picture_memory,
                     "Most bytes the open pictures may hold together; a request over it is refused "
                     "(K, M, G suffixes; default: half the machine's memory)")
          ->type_name("SIZE");
  std::string http;
  std::string http_token_file;
  app.add_option("--http", http,
                 "Serve the web view and the HTTP API on [ADDR:]PORT (ADDR defaults to "
                 "127.0.0.1), beside the console or the windows")
      ->type_name("[ADDR:]PORT");
  app.add_option("--http-token-file", http_token_file,
                 "With --http: the access token is this file's first line (default: a new "
                 "random token, printed at start)")
      ->type_name("FILE");
  std::string state_dir;
  int keep = 100;
  app.add_option("--state", state_dir,
                 "Keep requests, their outcomes, scene files and slaves in DIR between runs "
                 "(one coordinator per directory)")
      ->type_name("DIR");
  app.add_option("--keep", keep, "With --state: how many ended requests are kept (default 100)")
      ->type_name("N")
      ->check(CLI::Range(1, 1000000));
  app.add_flag("--version", version, "Print the version and end");
  app.footer(Footer());
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out.Write(app.help());
    return EndWith(0);
  } catch (const CLI::ParseError& e) {
    return BadOption(err, e.what());
  }
  // This comes after parsing but before the checks below: an unknown option beside --version still
  // fails, while a malformed --bind address goes unnoticed.
  if (version) {
    out.Printf("%.*s %.*s\n", static_cast<int>(kProgramName.size()), kProgramName.data(),
               static_cast<int>(kProgramVersion.size()), kProgramVersion.data());
    return EndWith(0);
  }
  ParsedProgramOptions parsed;
  parsed.options.console = console;
  parsed.options.quiet = quiet;
  parsed.options.log_path = log_path;
  CoordinatorOptions& core = parsed.options.coordinator;
  core.adaptive = adaptive;
  core.state_dir = state_dir;
  core.keep = keep;
  // Without the option the default address in `core` stays as it is.
  if (!bind.empty() && !ParseDottedAddress(bind, core.bind_address)) {
    return BadOption(err, "--bind: not an IPv4 address: " + bind);
  }
  if (!broadcast.empty() && !ParseDottedAddress(broadcast, core.broadcast_address)) {
    return BadOption(err, "--broadcast: not an IPv4 address: " + broadcast);
  }
  if (!slaves.empty()) {
    if (const std::string why = CheckSlavesFile(slaves); !why.empty()) return BadOption(err, why);
    // The path is stored, not the parsed list, because the file is read again at each call.
    core.slaves_file = slaves;
  }
  if (!allow.empty()) {
    if (const std::string why = ParseAllow(allow, core.allowed); !why.empty()) {
      return BadOption(err, why);
    }
    // Set only once ParseAllow has succeeded, so admission is never restricted with an empty list
    // of blocks.
    core.admission_restricted = true;
  }
  if (rest_given->count() > 0) {
    // Written as a negation so that NaN is refused as well.
    if (!(rest_s >= 0 && rest_s <= kMaxRestSeconds)) {
      return BadOption(err, "--rest: not a number of seconds from 0 to 86400");
    }
    // Rounding up keeps a tiny rest from becoming 0, which would mean never: 0.0001 seconds is 0.1
    // ms and becomes 1.
    core.timeouts.rest_ms = static_cast<int>(std::ceil(rest_s * 1000.0));
  }
  // The default goes in first and a given size replaces it, so 0 (no cap) can come only from an
  // unknown memory size; ParseMemorySize never returns it.
  core.picture_memory = HalfTheMemory();
  if (picture_memory_given->count() > 0) {
    const std::optional<uint64_t> cap = ParseMemorySize(picture_memory);
    if (!cap) {
      return BadOption(
          err, "--picture-memory: not a size such as 8G, 512M or 1048576: " + picture_memory);
    }
    core.picture_memory = *cap;
  }
  if (!http.empty()) {
    if (const std::string why = ParseHttpListen(http, parsed.options.http); !why.empty()) {
      return BadOption(err, "--http: " + why);
    }
    parsed.options.http_token_file = http_token_file;
  } else if (!http_token_file.empty()) {
    // A token file without --http would have no effect, so it is refused rather than silently
    // ignored.
    return BadOption(err, "--http-token-file needs --http");
  }
  return parsed;
}

}  // namespace dryx
