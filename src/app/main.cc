// dryx-coordinator: parses the command line, prints the console title and the banner, and runs
// the chosen front end, which brings the coordinator up and down.
#include <csignal>
#include <iostream>
#include <memory>
#include <string_view>

#include "app/program_options.h"
#include "coordinator/startup.h"
#include "platform/log.h"
#include "platform/stop_signals.h"
#include "ui/console/console_front_end.h"
#include "ui/http/http_front_end.h"
#include "ui/http/submit_client.h"
#include "ui/http/token.h"
#ifdef DRYX_HAVE_QT
#include "ui/qt/window_front_end.h"
#endif

namespace {

// --http: the web side's settings, its token new or from --http-token-file; false (after one
// line on `err`) when the file cannot give one.
bool WebSettings(const dryx::ProgramOptions& options, dryx::HttpSettings& web, dryx::Log& err) {
  web.listen = options.http;
  web.adaptive = options.coordinator.adaptive;
  std::string error = "no random source";
  web.token = options.http_token_file.empty() ? dryx::NewToken()
                                              : dryx::ReadTokenFile(options.http_token_file, error);
  if (web.token.empty()) err.Printf("dryx-coordinator: --http: %s\n", error.c_str());
  return !web.token.empty();
}

int Run(int argc, char** argv, dryx::Log& out, dryx::Log& err) {
  // The one-shot client: `dryx-coordinator submit URL ...` (ui/http/submit_client.h).
  if (argc >= 2 && std::string_view(argv[1]) == "submit") {
    return dryx::RunSubmitClient(argc - 1, argv + 1, out, err);
  }
  const dryx::ParsedProgramOptions parsed = dryx::ParseProgramOptions(argc, argv, out, err);
  if (!parsed.run) return parsed.exit_code;
#ifndef DRYX_HAVE_QT
  if (!parsed.options.console) {
    err.Write("dryx-coordinator: the window front end is not built; run with --console\n");
    return 2;
  }
#endif
  // --http: the web side, beside whichever front end runs.
  std::unique_ptr<dryx::HttpFrontEnd> web;
  if (parsed.options.http.port != 0) {
    dryx::HttpSettings web_settings;
    if (!WebSettings(parsed.options, web_settings, err)) return 2;
    web = std::make_unique<dryx::HttpFrontEnd>(web_settings);
  }
  dryx::PrintStartupHeader(out, dryx::StandardOutputIsTerminal(), dryx::kProgramVersion);
  if (parsed.options.console) {
    dryx::ConsoleSettings settings;
    settings.quiet = parsed.options.quiet;
    settings.log_path = parsed.options.log_path;
    settings.stop_signals = true;
    settings.terminal = true;      // a prompt and line editing when standard input is a terminal
    settings.watch_reader_fd = 1;  // standard output: a reader that goes away stops it cleanly
    settings.beside = web.get();
    return dryx::RunConsoleFrontEnd(parsed.options.coordinator, settings, std::cin, out);
  }
#ifdef DRYX_HAVE_QT
  return dryx::RunWindowFrontEnd(parsed.options.coordinator, argc, argv, web.get());
#else
  return 2;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts (threads inherit the mask): both front ends read SIGINT and SIGTERM
  // from a signalfd instead of dying on the spot.
  dryx::BlockStopSignals();
  // A write to a pipe whose reader went away fails with EPIPE instead of killing the program:
  // the console's writer then discards, and the console front end stops cleanly.
  std::signal(SIGPIPE, SIG_IGN);
  const int code = Run(argc, argv, dryx::StdoutLog(), dryx::StderrLog());
  // Standard output is queued: let the last lines out, but never wait on a stdout nobody reads.
  (void)dryx::FlushBeforeExit();
  return code;
}
