#include "ui/console/program_options.h"

#include <CLI/CLI.hpp>
#include <string>

#include "ui/console/command_args.h"
#include "wire/protocol.h"

namespace dryx {
namespace {

ParsedProgramOptions EndWith(int exit_code) {
  ParsedProgramOptions parsed;
  parsed.run = false;
  parsed.exit_code = exit_code;
  return parsed;
}

ParsedProgramOptions BadOption(Console& err, const std::string& why) {
  err.Printf("%.*s: %s (try --help)\n", static_cast<int>(kProgramName.size()), kProgramName.data(),
             why.c_str());
  return EndWith(2);
}

std::string Footer() {
  return "\nWith --console:\n" + CommandSummary() +
         "\nWithout --console the window front end runs (when it is built).\n";
}

}  // namespace

ParsedProgramOptions ParseProgramOptions(int argc, const char* const* argv, Console& out,
                                         Console& err) {
  CLI::App app("The dRyx coordinator: finds slaves, takes render requests and shares them out.",
               std::string(kProgramName));
  bool console = false;
  bool version = false;
  bool adaptive = false;
  std::string bind;
  std::string broadcast;
  app.add_flag("--console", console, "Run the console front end: commands on standard input");
  app.add_option("--bind", bind, "Address of the listening socket (default: the host's own)")
      ->type_name("ADDR");
  app.add_option("--broadcast", broadcast, "Destination of CALLSLAVES (default: 255.255.255.255)")
      ->type_name("ADDR");
  app.add_flag("--adaptive", adaptive,
               "Split by the slaves' measured speeds and rebalance while it pays off (default: "
               "announced powers and the plain rules)");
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
  if (version) {
    out.Printf("%.*s %.*s\n", static_cast<int>(kProgramName.size()), kProgramName.data(),
               static_cast<int>(kProgramVersion.size()), kProgramVersion.data());
    return EndWith(0);
  }
  ParsedProgramOptions parsed;
  parsed.options.console = console;
  CoordinatorOptions& core = parsed.options.coordinator;
  core.adaptive = adaptive;
  if (!bind.empty() && !ParseDottedAddress(bind, core.bind_address)) {
    return BadOption(err, "--bind: not an IPv4 address: " + bind);
  }
  if (!broadcast.empty() && !ParseDottedAddress(broadcast, core.broadcast_address)) {
    return BadOption(err, "--broadcast: not an IPv4 address: " + broadcast);
  }
  return parsed;
}

}  // namespace dryx
