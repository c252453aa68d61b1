// The web side's API through a real HTTP client, against a real coordinator and reference
// slaves: a submit renders byte for byte what the slave renders alone, through the PNG, the
// rows and the event stream; cancel; and every refusal and limit with its JSON error.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/http_fixture.h"

namespace dryx::http_test {
namespace {

// The picture from the rows endpoint: each record is a row number (4 bytes, little-endian)
// and the row's RGB; painted into a black BGR picture as the web view paints its canvas.
void PaintRows(const std::string& body, uint32_t width, std::vector<uint8_t>& bgr) {
  const size_t record = 4 + 3 * size_t{width};
  for (size_t at = 0; at + record <= body.size(); at += record) {
    uint32_t y = 0;
    for (int b = 0; b < 4; ++b) y |= uint32_t{static_cast<uint8_t>(body[at + b])} << (8 * b);
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        bgr[(size_t{y} * width + x) * 3 + c] = static_cast<uint8_t>(body[at + 4 + 3 * x + 2 - c]);
      }
    }
  }
}

// The event stream from its first kept event, read on a thread of its own until `until`
// appears in it or the stream ends.
class EventReader {
 public:
  EventReader(const std::string& base, std::string until) : until_(std::move(until)) {
    thread_ = std::thread([this, base] {
      httplib::Client c(base);
      c.set_bearer_token_auth(kToken);
      c.set_read_timeout(60, 0);
      (void)c.Get("/api/v1/events", httplib::Headers{{"Last-Event-ID", "0"}},
                  [this](const char* data, size_t n) {
                    std::lock_guard<std::mutex> lock(mu_);
                    text_.append(data, n);
                    return text_.find(until_) == std::string::npos;
                  });
      done_ = true;
    });
  }
  ~EventReader() { thread_.join(); }
  [[nodiscard]] std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  [[nodiscard]] bool done() const { return done_; }

 private:
  std::string until_;
  std::mutex mu_;
  std::string text_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(WebTest, SubmitRendersExactlyThroughPngRowsAndEventsAndCancelEndsARequest) {
  StartFarm(Site::kHttpApi);
  StartSlave(0, 1, {"--row-delay-ms", "10"});
  StartSlave(1, 2, {"--row-delay-ms", "10"});
  const json farm = Farm();
  EXPECT_EQ(farm["mode"], "plain");
  ASSERT_EQ(farm["slaves"].size(), 2u);
  EXPECT_EQ(farm["slaves"][0]["state"], "IDLE");
  EXPECT_TRUE(farm["slaves"][0]["power"] == 1 || farm["slaves"][0]["power"] == 2);

  EventReader events(Base(), "event: request-ended");
  const e2e::SampleScene scene = e2e::RoomScene();
  constexpr uint32_t kW = 96;
  constexpr uint32_t kH = 72;
  const uint32_t id = SubmitScene(scene, kW, kH, "0.3");
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WaitOutcome(id, "finished"));
  std::string error;
  const std::vector<uint8_t> reference = e2e::ReferencePicture(scene, kW, kH, "0.3", error);
  ASSERT_EQ(error, "");

  // The whole picture as PNG, and a half-sized copy.
  const httplib::Result png =
      Client()->Get("/api/v1/requests/" + std::to_string(id) + "/picture.png");
  ASSERT_TRUE(png);
  ASSERT_EQ(png->status, 200);
  EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
  uint32_t w = 0;
  uint32_t h = 0;
  EXPECT_TRUE(DecodePngToBgr(png->body, w, h) == reference) << "the PNG differs from the render";
  EXPECT_EQ(w, kW);
  EXPECT_EQ(h, kH);
  const httplib::Result half =
      Client()->Get("/api/v1/requests/" + std::to_string(id) + "/picture.png?scale=0.5");
  ASSERT_TRUE(half);
  (void)DecodePngToBgr(half->body, w, h);
  EXPECT_EQ(w, kW / 2);
  EXPECT_EQ(h, kH / 2);

  // The rows since revision 0 paint the same picture; since the answer's revision, nothing.
  const std::string rows_path = "/api/v1/requests/" + std::to_string(id) + "/rows?since=";
  const httplib::Result rows = Client()->Get(rows_path + "0");
  ASSERT_TRUE(rows);
  std::vector<uint8_t> painted(reference.size(), 0);
  PaintRows(rows->body, kW, painted);
  EXPECT_TRUE(painted == reference) << "the rows differ from the render";
  const std::string revision = rows->get_header_value("X-Dryx-Revision");
  EXPECT_NE(revision, "0");
  const httplib::Result again = Client()->Get(rows_path + revision);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.size(), 0u);

  // The request's view, in the list too.
  const json view = RequestView(id);
  EXPECT_EQ(view["files"], json({"room-materials.inc", "room.ryx"}));
  EXPECT_EQ(view["threshold"], "0.3");
  EXPECT_EQ(view["rows_received"], kH);
  EXPECT_DOUBLE_EQ(view["percent"].get<double>(), 100.0);
  EXPECT_EQ(view["state"], "FINISHED");
  EXPECT_FALSE(view["parts"].empty());
  EXPECT_EQ(GetJson("/api/v1/requests")["requests"][0]["id"], id);

  // The event stream told the slaves' arrival and the request's whole life.
  ASSERT_TRUE(Eventually([&] { return events.done(); }, 10'000));
  const std::string told = events.text();
  EXPECT_NE(told.find("event: slave-arrived"), std::string::npos) << told;
  EXPECT_NE(told.find("event: request-accepted\ndata: {\"height\":72,\"id\":1,\"width\":96}"),
            std::string::npos)
      << told;
  EXPECT_NE(told.find("\"outcome\":\"finished\""), std::string::npos) << told;

  // The uploaded files' private directory went with the request.
  std::string dir;
  for (const std::string& l : console_.Lines()) {
    if (l.rfind("Selected file: ", 0) == 0) dir = std::filesystem::path(l.substr(15)).parent_path();
  }
  ASSERT_NE(dir.find("dryx-web-"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(dir); }, 5000)) << dir;

  // A slow request cancelled once it renders: it ends cancelled; a second cancel is refused.
  const uint32_t slow = SubmitScene(e2e::SpheresScene(), 64, 4000);
  ASSERT_NE(slow, 0u);
  ASSERT_TRUE(Eventually([&] { return RequestView(slow).value("rows_received", 0) > 0; }, 30'000));
  const std::string cancel = "/api/v1/requests/" + std::to_string(slow) + "/cancel";
  const httplib::Result cancelled = Client()->Post(cancel);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, 202);
  ASSERT_TRUE(WaitOutcome(slow, "cancelled", 30'000));
  EXPECT_LT(RequestView(slow)["rows_received"].get<int>(), 4000);
  const httplib::Result refused = Client()->Post(cancel);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(json::parse(refused->body)["error"], "not_working");
}

// A raw connection to the web side, for clients that do not speak HTTP properly.
int RawConnect(uint32_t address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kWebPort);
  to.sin_addr.s_addr = address;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closes the connection within `timeout_ms` (reads until the end).
bool ClosedWithin(int fd, int timeout_ms) {
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buffer[4096];
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
  return false;
}

TEST_F(WebTest, EveryRefusalAndLimitHasItsStatusAndJsonError) {
  HttpLimits limits;
  limits.max_body_bytes = 64 << 10;
  limits.read_timeout_s = 1;
  limits.max_clients = 4;
  StartFarm(Site::kHttpLimits, limits);
  const auto scene = SceneFiles(e2e::RoomScene());
  std::vector<std::pair<std::string, std::string>> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.emplace_back("f" + std::to_string(i) + ".ryx", "x");
  struct Case {
    const char* what;
    std::function<httplib::Result()> send;
    int status;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no token", [&] { return Client("")->Get("/api/v1/farm"); }, 401, "unauthorized"},
      {"a wrong token",
       [&] { return Client("0123456789abcdef0123456789abcdee")->Get("/api/v1/farm"); }, 401,
       "unauthorized"},
      {"a wrong cookie",
       [&] {
         return Client("")->Get("/api/v1/requests", {{"Cookie", "dryx_token=nothing"}});
       },
       401, "unauthorized"},
      {"a submit without the token", [&] { return Submit(scene, "64", "48", "", ""); }, 401,
       "unauthorized"},
      {"not multipart",
       [&] {
         return Client()->Post("/api/v1/requests", "width=1", "application/x-www-form-urlencoded");
       },
       400, "not_multipart"},
      {"a broken multipart body",
       [&] {
         return Client()->Post("/api/v1/requests",
                               "--zz\r\nContent-Disposition: form-data\r\n\r\nx",
                               "multipart/form-data; boundary=zz");
       },
       400, "bad_request"},
      {"a name with /",
       [&] {
         return Submit({{"a/room.ryx", "x"}}, "64", "48");
       },
       400, "bad_file_name"},
      {"a name with ..",
       [&] {
         return Submit({{"..", "x"}}, "64", "48");
       },
       400, "bad_file_name"},
      {"a name ..x.ryx",
       [&] {
         return Submit({{"..x.ryx", "x"}}, "64", "48");
       },
       400, "bad_file_name"},
      {"too many files", [&] { return Submit(seventeen, "64", "48"); }, 400, "too_many_files"},
      {"no files", [&] { return Submit({}, "64", "48"); }, 400, "no_files"},
      {"a width that is no number", [&] { return Submit(scene, "six", "48"); }, 400, "bad_form"},
      {"a bad threshold", [&] { return Submit(scene, "64", "48", "5"); }, 400, "bad_form"},
      {"no main scene",
       [&] {
         return Submit({{"room-materials.inc", "x"}}, "64", "48");
       },
       400, "request_refused"},
      {"the same name twice",
       [&] {
         return Submit({{"a.ryx", "x"}, {"a.ryx", "y"}}, "64", "48");
       },
       400, "file_refused"},
      {"an oversized body",
       [&] {
         return Submit({{"big.ryx", std::string(100 << 10, 'x')}}, "64", "48");
       },
       413, "body_too_large"},
      {"an unknown request", [&] { return Client()->Get("/api/v1/requests/99"); }, 404,
       "no_such_request"},
      {"the picture of an unknown request",
       [&] { return Client()->Get("/api/v1/requests/99/picture.png"); }, 404, "no_picture"},
      {"cancel of an unknown request", [&] { return Client()->Post("/api/v1/requests/99/cancel"); },
       409, "not_working"},
      {"an unknown path", [&] { return Client()->Get("/api/v1/nothing"); }, 404, "not_found"},
      {"a kept picture without --state",
       [&] { return Client()->Get("/api/v1/history/1/picture.png"); }, 404, "no_kept_picture"},
  };
  for (const Case& c : cases) {
    const httplib::Result r = c.send();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
    const json body = json::parse(r->body, nullptr, false);
    EXPECT_EQ(body.value("error", ""), c.error) << c.what << ": " << r->body;
    EXPECT_FALSE(body.value("message", "").empty()) << c.what;
  }
  // Nothing refused stayed among the pending files.
  EXPECT_TRUE(port_->PendingFiles().empty());

  // The page needs no token; its ?token= address sets the cookie, which the API then takes.
  const httplib::Result page = Client("")->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("needs the farm's token"), std::string::npos);
  const httplib::Result entry = Client("")->Get(std::string("/?token=") + kToken);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, 303);
  const std::string cookie = entry->get_header_value("Set-Cookie");
  EXPECT_EQ(cookie.rfind(std::string("dryx_token=") + kToken + ";", 0), 0u) << cookie;
  const httplib::Result with_cookie =
      Client("")->Get("/api/v1/farm", {{"Cookie", std::string("dryx_token=") + kToken}});
  ASSERT_TRUE(with_cookie);
  EXPECT_EQ(with_cookie->status, 200);

  // A slow client that sends half a request line is dropped after the read limit, and the
  // others are served meanwhile.
  const uint32_t address = CoordinatorAddress(Site::kHttpLimits);
  const int slow = RawConnect(address);
  ASSERT_GE(slow, 0);
  ASSERT_EQ(send(slow, "GET /api/v1/farm HT", 19, 0), 19);
  const httplib::Result meanwhile = Client()->Get("/api/v1/farm");
  ASSERT_TRUE(meanwhile);
  EXPECT_EQ(meanwhile->status, 200);
  EXPECT_TRUE(ClosedWithin(slow, 5000));
  close(slow);

  // Beyond four clients at once, the next is told to come back.
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(RawConnect(address));
  ASSERT_TRUE(Eventually([&] { return web_->connections() >= 4; }, 5000));
  const httplib::Result crowded = Client()->Get("/api/v1/farm");
  ASSERT_TRUE(crowded);
  EXPECT_EQ(crowded->status, 503);
  EXPECT_EQ(json::parse(crowded->body).value("error", ""), "too_many_clients");
  for (int fd : idle) close(fd);
  EXPECT_TRUE(Eventually(
      [&] {
        const httplib::Result r = Client()->Get("/api/v1/farm");
        return r && r->status == 200;
      },
      5000));
}

// A client trickling its request a byte at a time, each within the read limit, is cut once its
// connection is older than the connection limit; an event stream, which lives longer by design,
// is not, and ends itself at the stream limit.
TEST_F(WebTest, AConnectionIsCutAfterItsTimeLimitButAnEventStreamIsNot) {
  HttpLimits limits;
  limits.read_timeout_s = 2;
  limits.connection_max_s = 2;
  limits.stream_max_s = 5;
  StartFarm(Site::kHttpTrickle, limits);
  using Clock = std::chrono::steady_clock;
  std::string streamed;
  double stream_s = 0;
  std::thread stream([&] {
    httplib::Client c(Base());
    c.set_bearer_token_auth(kToken);
    c.set_read_timeout(20, 0);
    const auto t0 = Clock::now();
    (void)c.Get("/api/v1/events", [&](const char* data, size_t n) {
      streamed.append(data, n);
      return true;
    });
    stream_s = std::chrono::duration<double>(Clock::now() - t0).count();
  });

  const int fd = RawConnect(CoordinatorAddress(Site::kHttpTrickle));
  ASSERT_GE(fd, 0);
  const auto t0 = Clock::now();
  ASSERT_EQ(send(fd, "GET /api/v1/farm HTTP/1.1\r\nX-Slow: ", 36, MSG_NOSIGNAL), 36);
  bool cut = false;
  for (int i = 0; i < 40 && !cut; ++i) {  // a byte every 0.25 s, for at most 10 s
    if (send(fd, "a", 1, MSG_NOSIGNAL) != 1) {
      cut = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 250) > 0) {
      char buffer[512];
      cut = recv(fd, buffer, sizeof buffer, 0) <= 0;
    }
  }
  const double held_s = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  EXPECT_TRUE(cut) << "a trickling client held its connection for " << held_s << " s";
  EXPECT_GE(held_s, 1.5);
  EXPECT_LE(held_s, 6.0);
  stream.join();
  EXPECT_GE(stream_s, 4.5) << "the event stream was cut: " << streamed;
  EXPECT_NE(streamed.find(": still here"), std::string::npos) << streamed;
}

}  // namespace
}  // namespace dryx::http_test
