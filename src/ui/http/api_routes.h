// The API's handlers, installed on the web side's server (http_front_end.h). Each reads the
// core through the SharedPort and the web side's records through WebState; none holds a lock of
// its own while it calls the core.
#pragma once

#include <atomic>

#include "coordinator/shared_port.h"
#include "ui/http/connection_watchdog.h"
#include "ui/http/http_settings.h"
#include "ui/http/web_state.h"

namespace httplib {
class Server;
}

namespace dryx {

struct ApiContext {
  const HttpSettings& settings;
  WebState& state;
  SharedPort& port;
  std::atomic<int>& connections;  // open or waiting, counted by the server's task queue
  ConnectionWatchdog& watchdog;   // told which connections are event streams
};

// The token check, the limits' errors, the page's files and every /api/v1 path.
void InstallRoutes(httplib::Server& server, ApiContext& context);

// The submit (POST /api/v1/requests), in submit_handler.cc.
void InstallSubmit(httplib::Server& server, ApiContext& context);

}  // namespace dryx
