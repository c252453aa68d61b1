#include "ui/http/http_front_end.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <pthread.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "ui/http/api_routes.h"
#include "ui/http/json_views.h"

namespace dryx {
namespace {

// httplib's pool, counting the connections that are open or waiting for a thread, so that the
// handlers can refuse a client beyond the limit while a thread is still free to say so.
class CountingPool final : public httplib::TaskQueue {
 public:
  CountingPool(size_t threads, std::atomic<int>& count) : pool_(threads), count_(count) {}
  void enqueue(std::function<void()> fn) override {
    count_.fetch_add(1);
    pool_.enqueue([this, fn = std::move(fn)] {
      NameThisThread();
      fn();
      count_.fetch_sub(1);
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<int>& count_;
};

constexpr int kPublishEveryMs = 250;  // progress events at most 4 times a second

}  // namespace

void NameThisThread() { pthread_setname_np(pthread_self(), kWebThreadName); }

namespace {}  // namespace

HttpFrontEnd::HttpFrontEnd(HttpSettings settings) : settings_(std::move(settings)) {}

HttpFrontEnd::~HttpFrontEnd() { Stop(); }

bool HttpFrontEnd::Start(SharedPort& port, Log& out) {
  port_ = &port;
  server_ = std::make_unique<httplib::Server>();
  const HttpLimits& limits = settings_.limits;
  const size_t threads = static_cast<size_t>(limits.max_clients) + 4;
  server_->new_task_queue = [this, threads] { return new CountingPool(threads, connections_); };
  server_->set_read_timeout(limits.read_timeout_s, 0);
  server_->set_write_timeout(limits.write_timeout_s, 0);
  server_->set_keep_alive_timeout(2);
  server_->set_payload_max_length(limits.max_body_bytes);
  in_addr address{};
  (void)inet_pton(AF_INET, settings_.listen.address.c_str(), &address);
  // An event stream ends itself after stream_max_s; the watchdog's margin is for a stuck one.
  watchdog_ = std::make_unique<ConnectionWatchdog>(
      address.s_addr, settings_.listen.port, limits.connection_max_s, limits.stream_max_s + 10);
  context_ =
      std::make_unique<ApiContext>(ApiContext{settings_, state_, port, connections_, *watchdog_});
  InstallRoutes(*server_, *context_);
  InstallSubmit(*server_, *context_);
  const HttpListen& where = settings_.listen;
  if (!server_->bind_to_port(where.address, where.port)) {
    out.Printf("Web view: cannot listen on %s:%d (taken, or not an address of this host).\n",
               where.address.c_str(), where.port);
    server_.reset();
    return false;
  }
  bound_port_ = where.port;
  listen_thread_ = Thread::Start(
      [this](CancelToken&) -> uint32_t { return server_->listen_after_bind() ? 0 : 1; });
  publisher_ = Thread::Start([this](CancelToken& cancel) { return Publish(cancel); });
  if (listen_thread_ == nullptr || publisher_ == nullptr || !watchdog_->Start()) {
    out.Write("Web view: cannot start its threads.\n");
    Stop();
    return false;
  }
  out.Printf("Web view: http://%s:%d/?token=%s\n", where.address.c_str(), bound_port_,
             settings_.token.c_str());
  return true;
}

void HttpFrontEnd::Stop() {
  state_.Close();
  if (watchdog_ != nullptr) watchdog_->Stop();
  if (server_ != nullptr) server_->stop();
  if (listen_thread_ != nullptr) (void)listen_thread_->Join();
  if (publisher_ != nullptr) {
    publisher_->RequestCancel();
    publisher_wake_.Set();
    (void)publisher_->Join();
  }
  listen_thread_.reset();
  publisher_.reset();
  server_.reset();
  std::error_code ignored;
  for (const std::string& dir : state_.AllDirectories()) std::filesystem::remove_all(dir, ignored);
}

// The publisher: every quarter of a second, the events since the last look, from the core's
// figures and lists (read without the Global lock) and the web side's own records.
uint32_t HttpFrontEnd::Publish(CancelToken& cancel) {
  using nlohmann::json;
  std::map<std::string, SlaveLineParts> slaves;
  std::map<uint32_t, std::pair<int, std::string>> published;  // rows, state
  NameThisThread();
  while (!cancel.cancelled()) {
    for (uint32_t id : state_.TakeAccepted()) {
      const std::optional<WebRequest> r = state_.Request(id);
      state_.Publish(
          "request-accepted",
          json{{"id", id}, {"width", r ? r->width : 0}, {"height", r ? r->height : 0}}.dump());
    }
    const FarmProgress progress = port_->Progress();
    for (const RequestProgress& r : progress.requests) {
      auto& last = published[r.request_id];
      if (last.first == r.rows_received && last.second == r.state) continue;
      last = {r.rows_received, r.state};
      state_.Publish("request-progress",
                     json{{"id", r.request_id},
                          {"state", r.state},
                          {"rows_received", r.rows_received},
                          {"rows_total", r.rows_total},
                          {"percent", r.percent},
                          {"eta_s", r.eta_s < 0 ? json(nullptr) : json(r.eta_s)}}
                         .dump());
    }
    for (uint32_t id : state_.TakeEnded()) {
      published.erase(id);
      // The web side keeps its own handle on the picture: the core's finished slot is freed,
      // as a preview window's close would (the console's requests are the console's to close).
      if (const std::optional<WebRequest> r = state_.Request(id); r && r->from_api) {
        port_->ClosePreview(id);
      }
      const OutcomeReport outcome = port_->Outcome(id);
      state_.Publish(
          "request-ended",
          json{{"id", id}, {"outcome", OutcomeName(outcome.outcome)}, {"reason", outcome.text}}
              .dump());
    }
    std::map<std::string, SlaveLineParts> now;
    for (const std::string& line : port_->Lines(ListId::kSlaves)) {
      if (std::optional<SlaveLineParts> p = ParseSlaveLine(line)) now[p->address] = *p;
    }
    for (const auto& [address, p] : now) {
      auto was = slaves.find(address);
      if (was == slaves.end()) {
        state_.Publish("slave-arrived",
                       json{{"address", address}, {"power", p.power}, {"state", p.state}}.dump());
      } else if (was->second.state != p.state) {
        state_.Publish(p.state == "RESTING" ? "slave-resting" : "slave-state",
                       json{{"address", address}, {"state", p.state}}.dump());
      }
    }
    for (const auto& [address, p] : slaves) {
      if (now.count(address) == 0) {
        state_.Publish("slave-failed", json{{"address", address}}.dump());
      }
    }
    slaves = std::move(now);
    std::error_code ignored;
    for (const std::string& dir : state_.TakeDirectoriesToRemove()) {
      std::filesystem::remove_all(dir, ignored);
    }
    (void)publisher_wake_.Wait(kPublishEveryMs);
  }
  return 0;
}

}  // namespace dryx
