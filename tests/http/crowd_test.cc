// A hundred clients polling the web side at once while a request renders, each on a kept-alive
// connection as a browser is: every call is answered, with the figures or, for the connections
// beyond the concurrent-client limit (48), with the JSON error too_many_clients; none waits
// without an answer, and the request renders to its end meanwhile.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "http/http_fixture.h"

namespace dryx::http_test {
namespace {

constexpr int kClients = 100;

// What one client was told, by path.
struct Told {
  std::map<std::string, int> answered;  // path -> 200 answers
  int busy = 0;                         // 503 too_many_clients
  std::vector<std::string> wrong;       // anything else: the path and what came back
};

TEST_F(WebTest, AHundredClientsPollingWhileARequestRendersAreAllAnswered) {
  StartFarm(Site::kHttpCrowd);
  StartSlave(0, 1, {"--row-delay-ms", "4"});
  StartSlave(1, 1, {"--row-delay-ms", "4"});
  const uint32_t id = SubmitScene(e2e::SpheresScene(), 64, 600);
  ASSERT_NE(id, 0u);
  const std::string request = "/api/v1/requests/" + std::to_string(id);
  const std::vector<std::string> paths = {"/api/v1/farm", "/api/v1/requests", request,
                                          request + "/rows?since=0",
                                          request + "/picture.png?scale=0.5"};
  std::atomic<bool> ended{false};
  std::vector<Told> told(kClients);
  std::vector<std::thread> clients;
  const auto started = std::chrono::steady_clock::now();
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      httplib::Client c(Base());
      c.set_bearer_token_auth(kToken);
      c.set_connection_timeout(10, 0);
      // A connection beyond the server's threads waits in its queue for one (bench_web_view
      // saw 6 s with a hundred); 30 s is still a bound on a hang.
      c.set_read_timeout(30, 0);
      c.set_keep_alive(true);  // as a browser keeps its connection
      // Rounds until the request has ended, at least three, at most 400 (bounded).
      // A round every quarter of a second, as pages poll (a pace, not a wait for anything).
      for (int round = 0; round < 400 && (round < 3 || !ended.load()); ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        for (const std::string& path : paths) {
          const httplib::Result r = c.Get(path);
          if (r && r->status == 200) {
            ++told[k].answered[path];
          } else if (r && r->status == 503 &&
                     json::parse(r->body, nullptr, false).value("error", "") ==
                         "too_many_clients") {
            ++told[k].busy;
          } else {
            told[k].wrong.push_back(
                path + ": " +
                (r ? std::to_string(r->status) + " " + r->body : httplib::to_string(r.error())));
          }
        }
      }
    });
  }
  // Watched through the core: the test's own client would be one more in the crowd.
  const bool finished =
      Eventually([&] { return port_->Outcome(id).outcome == RequestOutcome::kFinished; }, 60'000);
  ended = true;
  for (std::thread& t : clients) t.join();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(finished);
  EXPECT_EQ(RequestView(id)["rows_received"], 600);
  int busy = 0;
  int answered = 0;
  for (int k = 0; k < kClients; ++k) {
    EXPECT_TRUE(told[k].wrong.empty()) << "client " << k << ": " << told[k].wrong.front();
    busy += told[k].busy;
    for (const auto& [path, n] : told[k].answered) answered += n;
  }
  // Every path was answered with its figures, and the connections beyond the limit were told so.
  for (const std::string& path : paths) {
    int n = 0;
    for (const Told& t : told) n += t.answered.count(path) ? t.answered.at(path) : 0;
    EXPECT_GT(n, 0) << path;
  }
  EXPECT_GT(busy, 0) << "a hundred kept-alive connections, and none beyond the limit of 48?";
  std::cout << "crowd: " << answered << " answers, " << busy << " told too_many_clients, in "
            << took << " s\n";
}

}  // namespace
}  // namespace dryx::http_test
