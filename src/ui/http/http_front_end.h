// HttpFrontEnd: the web side, beside the console or the windows on the same coordinator
// (--http). It serves the
// JSON API of docs/api.md, the event stream and the web view's page on one listening socket,
// from a pool of its own threads, and publishes the farm's events from one more thread.
//
// It talks to the core only through the SharedPort it is started with (the figures and lists
// are read without the Global lock; a submit runs its files and hand-over as one exclusive
// sequence, as the console's add and request commands would) and records the core's reports in
// its WebState, its observer. Every API call must carry the token (a bearer header, or the
// cookie that the page's "?token=" address sets); each limit passed is answered with a JSON
// error.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "coordinator/shared_port.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "ui/http/connection_watchdog.h"
#include "ui/http/http_settings.h"
#include "ui/http/web_state.h"

namespace httplib {
class Server;
}

namespace dryx {

struct ApiContext;

// Every thread of the web side carries this name (as `ps -L` and /proc show it), so that its
// CPU can be told from the core's (bench/web_view.cc).
inline constexpr char kWebThreadName[] = "dryx-web";
void NameThisThread();

class HttpFrontEnd final : public SideFrontEnd {
 public:
  // `settings.token` must be set (NewToken or ReadTokenFile).
  explicit HttpFrontEnd(HttpSettings settings);
  ~HttpFrontEnd() override;  // Stop()
  HttpFrontEnd(const HttpFrontEnd&) = delete;
  HttpFrontEnd& operator=(const HttpFrontEnd&) = delete;

  [[nodiscard]] CoordinatorObserver& observer() override { return state_; }
  // Binds the listening socket (else one line on `out` and false), prints
  // "Web view: http://ADDR:PORT/?token=TOKEN" on `out`, and starts serving.
  [[nodiscard]] bool Start(SharedPort& port, Log& out) override;
  // Ends the streams, stops serving and joins the threads; removes the submits' directories.
  // Idempotent.
  void Stop() override;

  [[nodiscard]] int bound_port() const { return bound_port_; }
  [[nodiscard]] const HttpSettings& settings() const { return settings_; }
  // How many connections are open or waiting for a thread now.
  [[nodiscard]] int connections() const { return connections_.load(); }

 private:
  uint32_t Publish(CancelToken& cancel);

  HttpSettings settings_;
  WebState state_;
  SharedPort* port_ = nullptr;
  std::unique_ptr<ApiContext> context_;
  std::unique_ptr<ConnectionWatchdog> watchdog_;
  std::unique_ptr<httplib::Server> server_;
  std::atomic<int> connections_{0};
  int bound_port_ = 0;
  Event publisher_wake_{ResetMode::kAutomatic};
  std::unique_ptr<Thread> listen_thread_;
  std::unique_ptr<Thread> publisher_;
};

}  // namespace dryx
