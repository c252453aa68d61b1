// dryx-slave: the reference render slave (slave/server/server.h), or a local render with
// --render-to.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/event.h"
#include "slave/server/command_line.h"
#include "slave/server/server.h"
#include "slave/server/slave_output.h"
#include "slave/tracer/local_render.h"

namespace {

using dryx::slave::CommandLine;

int RenderLocally(const dryx::slave::LocalRenderRequest& r) {
  const std::filesystem::path scene(r.scene);
  const std::string directory = scene.has_parent_path() ? scene.parent_path().string() : ".";
  const dryx::slave::RenderSettings settings{r.width, r.height, r.aa_enabled, r.aa_threshold};
  std::string error;
  if (!dryx::slave::RenderToPng(r.out_png, directory, scene.filename().string(), settings, error)) {
    std::fprintf(stderr, "dryx-slave: %s\n", error.c_str());
    return 1;
  }
  std::printf("Wrote %s (%ux%u)\n", r.out_png.c_str(), r.width, r.height);
  return 0;
}

// SIGINT and SIGTERM end the slave cleanly (its temporary cache is removed). They are blocked
// in every thread and taken by one thread with sigwait, which notes the signal and sets
// `g_signalled`. The event is never freed (the signal thread may still be inside Set() when
// main returns); the global keeps it reachable.
dryx::Event* g_signalled = nullptr;
std::atomic<int> g_signal_number{0};

void WatchSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_signalled = new dryx::Event(dryx::ResetMode::kManual);
  std::thread([set] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) {
      g_signal_number.store(sig);
      g_signalled->Set();
    }
  }).detach();
}

int Serve(const dryx::slave::ServerOptions& options) {
  WatchSignals();
  dryx::slave::StdoutSlaveOutput output;
  std::string error;
  auto server =
      dryx::slave::SlaveServer::Start(options, output, dryx::slave::ServerHooks::Real(), error);
  if (server == nullptr) {
    std::fprintf(stderr, "dryx-slave: %s\n", error.c_str());
    return 1;
  }
  (void)server->Wait(dryx::kInfinite, g_signalled);
  if (g_signalled->IsSet()) {
    output.Print("Stopped by signal " + std::to_string(g_signal_number.load()));
  }
  server->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine line = dryx::slave::ParseCommandLine(argc, argv);
  switch (line.mode) {
    case CommandLine::Mode::kExit:
      if (line.exit_code != 0) std::fputs("dryx-slave: ", stderr);
      std::fputs(line.message.c_str(), line.exit_code == 0 ? stdout : stderr);
      if (!line.message.empty() && line.message.back() != '\n') {
        std::fputc('\n', line.exit_code == 0 ? stdout : stderr);
      }
      return line.exit_code;
    case CommandLine::Mode::kRenderTo:
      return RenderLocally(line.render);
    case CommandLine::Mode::kServe:
      break;
  }
  return Serve(line.server);
}
