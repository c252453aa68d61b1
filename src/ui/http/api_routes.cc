/*
 * Answers the HTTP API and serves the web page's files. A request first passes the pre-routing
 * handler, which applies the client limit and, for paths under /api/, the token check; then a
 * route's handler reads the core through the port and the web side's records through the state,
 * and answers with JSON, a PNG, binary rows or an event stream. Errors share one JSON form, made
 * by Fail, and ErrorAsJson gives that form to errors that arrive without a body. The handlers keep
 * nothing of their own between requests: what they share is in ApiContext.
 */
#include "ui/http/api_routes.h"

#include <httplib.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "ui/http/json_views.h"
#include "ui/http/png_encode.h"
#include "ui/http/token.h"
#include "ui/http/web_page.h"

namespace dryx {
namespace {

using nlohmann::json;

constexpr char kJson[] = "application/json";
constexpr char kCookie[] = "dryx_token";
constexpr int kHistoryShown = 100;  // /api/v1/history without ?n=
constexpr int kHistoryMost = 1000;

// Returns nothing, so that a handler can write "return Fail(...)" and leave in one statement. The
// body set here is also what makes ErrorAsJson leave the answer alone.
void Fail(httplib::Response& res, int status, std::string_view code, const std::string& message) {
  res.status = status;
  res.set_content(ErrorBody(code, message), kJson);
}

void Reply(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), kJson);
}

// The token a request carries: "Authorization: Bearer T", else the cookie.
std::string CarriedToken(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // rfind with position 0 tests the prefix only. A header with another scheme is not an error
  // here: the cookie is tried next.
  if (auth.rfind(kBearer, 0) == 0) return auth.substr(kBearer.size());
  const std::string cookies = req.get_header_value("Cookie");
  const std::string key = std::string(kCookie) + "=";
  // Walks the pairs of the Cookie header. For "a=1; dryx_token=T" the first pair is "a=1", `at`
  // moves to 4, the blank is skipped, and the second pair yields "T". The key includes the "=", so
  // a cookie named dryx_token2 does not match.
  for (size_t at = 0; at < cookies.size();) {
    while (at < cookies.size() && (cookies[at] == ' ' || cookies[at] == ';')) ++at;
    const size_t end = cookies.find(';', at);
    // Without a further ';' the count is npos, which takes the rest of the header.
    const std::string pair = cookies.substr(at, end == std::string::npos ? end : end - at);
    if (pair.rfind(key, 0) == 0) return pair.substr(key.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

// The status texts of errors that httplib answers itself (a body too large, a malformed
// request), as JSON like every other error.
void ErrorAsJson(const httplib::Request&, httplib::Response& res) {
  // A handler that failed through Fail has already written its own code and message; they must not
  // be replaced by the general text for the status.
  if (!res.body.empty()) return;
  switch (res.status) {
    case 413:
      Fail(res, 413, "body_too_large", "The request's body is larger than the server accepts.");
      return;
    case 404:
      Fail(res, 404, "not_found", "No such path; see docs/api.md.");
      return;
    case 400:
      Fail(res, 400, "bad_request", "The request is malformed (a broken multipart body?).");
      return;
    default:
      Fail(res, res.status, "error", "HTTP status " + std::to_string(res.status) + ".");
  }
}

// Only for routes whose pattern captures the number as its first group. The pattern admits digits
// alone, so strtoul has no sign or stray text to deal with.
uint32_t IdOf(const httplib::Request& req) {
  return static_cast<uint32_t>(std::strtoul(req.matches[1].str().c_str(), nullptr, 10));
}

// The request's JSON, or null when neither the web side nor the core knows it.
json RequestView(ApiContext& c, uint32_t id, const FarmProgress& progress) {
  std::optional<WebRequest> known = c.state.Request(id);
  const OutcomeReport outcome = c.port.Outcome(id);
  // A json made from nullptr is the null value that the callers test with is_null().
  if (!known && outcome.outcome == RequestOutcome::kUnknown) return nullptr;
  const RequestProgress* live = nullptr;
  for (const RequestProgress& r : progress.requests) {
    if (r.request_id == id) live = &r;
  }
  // A request that the core knows but the web side has no record of starts from a blank record;
  // its number is set here and its size, while it is still in progress, is taken from the core's
  // figures.
  WebRequest r = known.value_or(WebRequest{});
  r.id = id;
  if (live != nullptr && r.width == 0) {
    r.width = static_cast<uint32_t>(live->width);
    r.height = static_cast<uint32_t>(live->height);
  }
  return RequestJson(r, live, outcome, SteadyNowNs());
}

void Farm(ApiContext& c, httplib::Response& res) {
  Reply(res, FarmJson(c.port.Lines(ListId::kSlaves), c.port.Progress(), c.settings.adaptive));
}

void AllRequests(ApiContext& c, httplib::Response& res) {
  // One progress report serves the whole list, so the entries show the same moment of the farm's
  // progress.
  const FarmProgress progress = c.port.Progress();
  // The set joins both sources: a request known to the web side and to the core is listed once,
  // and the list comes out in ascending order of number.
  std::set<uint32_t> ids;
  for (const WebRequest& r : c.state.Requests()) ids.insert(r.id);
  for (const RequestProgress& r : progress.requests) ids.insert(r.request_id);
  json list = json::array();
  for (uint32_t id : ids) {
    // The record is looked up again here, so a number collected above may be unknown by now; it is
    // then left out.
    if (json j = RequestView(c, id, progress); !j.is_null()) list.push_back(std::move(j));
  }
  Reply(res, json{{"requests", std::move(list)}});
}

void OneRequest(ApiContext& c, const httplib::Request& req, httplib::Response& res) {
  const json j = RequestView(c, IdOf(req), c.port.Progress());
  if (j.is_null()) return Fail(res, 404, "no_such_request", "No request has that number.");
  Reply(res, j);
}

void PicturePng(ApiContext& c, const httplib::Request& req, httplib::Response& res) {
  const std::optional<WebRequest> r = c.state.Request(IdOf(req));
  if (!r || r->picture == nullptr) {
    return Fail(res, 404, "no_picture",
                "That request has no picture here (unknown, or forgotten).");
  }
  uint32_t step = 1;
  if (req.has_param("scale")) {
    const double scale = std::atof(req.get_param_value("scale").c_str());
    // Written as a negated range so that NaN is refused too, since it fails both comparisons. Text
    // that is not a number reads as 0 and is refused as well.
    if (!(scale > 0 && scale <= 1)) {
      return Fail(res, 400, "bad_scale", "scale must be a number above 0 and at most 1.");
    }
    // The scale becomes a whole step, so the result is the nearest such reduction: 0.5 gives 2,
    // and 0.3 gives 3 (from 3.33).
    step = static_cast<uint32_t>(std::lround(1.0 / scale));
  }
  const Picture& p = *r->picture;
  // Checked before encoding, so that an empty picture is answered with 404 and not as a failed
  // PNG.
  if (p.width() == 0 || p.height() == 0) {
    return Fail(res, 404, "no_picture", "A picture of zero size has no PNG.");
  }
  // The encoder works on this handler's own copy of the pixels.
  const std::vector<uint8_t> bytes = p.Snapshot();
  const std::vector<uint8_t> png = EncodePngBgr(p.width(), p.height(), p.stride(), bytes, step);
  if (png.empty()) return Fail(res, 500, "png_failed", "The PNG could not be made.");
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::string(png.begin(), png.end()), "image/png");
}

// Binary: for each changed row, its number (4 bytes, little-endian) and width x 3 bytes of RGB;
// the next revision to ask with in the header X-Dryx-Revision.
void RowsSinceRevision(ApiContext& c, const httplib::Request& req, httplib::Response& res) {
  // A missing or non-numeric "since" reads as 0.
  const uint64_t since = std::strtoull(req.get_param_value("since").c_str(), nullptr, 10);
  const std::optional<RowsSince> rows = c.state.Rows(IdOf(req), since, SteadyNowNs());
  if (!rows) {
    return Fail(res, 404, "no_picture",
                "That request has no picture here (unknown, or forgotten).");
  }
  // The rows lie one after another with equal length, so the length follows by division: 1920
  // bytes for 2 rows make 960 each, a width of 320. No changed rows would mean a division by zero,
  // hence the test; the body is then empty and the revision header is still sent.
  const size_t row_bytes = rows->rows.empty() ? 0 : rows->rgb.size() / rows->rows.size();
  std::string body;
  body.reserve(rows->rows.size() * (4 + row_bytes));
  for (size_t i = 0; i < rows->rows.size(); ++i) {
    const uint32_t y = rows->rows[i];
    // Shifting gives the same byte order on any host: row 300 (0x12C) is sent as 2C 01 00 00.
    for (int b = 0; b < 4; ++b) body += static_cast<char>((y >> (8 * b)) & 0xFF);
    body.append(reinterpret_cast<const char*>(rows->rgb.data() + i * row_bytes), row_bytes);
  }
  res.set_header("X-Dryx-Revision", std::to_string(rows->revision));
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "application/octet-stream");
}

// The ended requests a state directory (--state) keeps, of this run and earlier ones; an empty
// list without one.
void HistoryList(ApiContext& c, const httplib::Request& req, httplib::Response& res) {
  int n = kHistoryShown;
  if (req.has_param("n")) {
    // Text without a leading number gives 0, which the lower bound refuses.
    n = std::atoi(req.get_param_value("n").c_str());
    if (n < 1 || n > kHistoryMost) {
      return Fail(res, 400, "bad_count",
                  "n must be a whole number from 1 to " + std::to_string(kHistoryMost) + ".");
    }
  }
  Reply(res, HistoryJson(c.port.History(n)));
}

// An ended request's kept picture, the PNG file that the state directory holds, as it is.
void KeptPng(ApiContext& c, const httplib::Request& req, httplib::Response& res) {
  const std::string path = c.port.KeptPicture(IdOf(req));
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  // No path, a file that cannot be opened and an empty file all leave `bytes` empty, and so share
  // the 404 below.
  if (!path.empty() && in) bytes << in.rdbuf();
  if (bytes.str().empty()) {
    return Fail(res, 404, "no_kept_picture",
                "No picture of that request is kept (none ended so, or no --state).");
  }
  res.set_header("Cache-Control", "no-store");
  res.set_content(bytes.str(), "image/png");
}

void Cancel(ApiContext& c, const httplib::Request& req, httplib::Response& res) {
  const uint32_t id = IdOf(req);
  // The port answers with the reason for a refusal, or with an empty text when it takes the
  // request. That is why success is 202 with "cancelling": the end itself may come later.
  const std::string refusal = c.port.CancelRequest(id);
  if (!refusal.empty()) return Fail(res, 409, "not_working", refusal);
  Reply(res, json{{"id", id}, {"cancelling", true}}, 202);
}

void Call(ApiContext& c, const httplib::Request& req, httplib::Response& res) {
  const std::string names = req.has_param("names") ? req.get_param_value("names") : "";
  // An empty "names" parameter counts as none and makes the general call.
  if (names.empty()) {
    c.port.CallForSlaves();
  } else {
    c.port.CallForSlavesAt(names);
  }
  Reply(res, json{{"called", true}, {"names", names}}, 202);
}

// Server-Sent Events: each event as "id", "event" and one "data" line; a comment every few
// seconds keeps the connection (and lets the server see a client gone).
void Events(ApiContext& c, const httplib::Request& req, httplib::Response& res) {
  // A new client starts after the latest event and gets no backlog. A browser that reconnects
  // sends the last id it saw in Last-Event-ID, and the stream resumes from there.
  uint64_t after = c.state.LastEvent();
  if (req.has_header("Last-Event-ID")) {
    after = std::strtoull(req.get_header_value("Last-Event-ID").c_str(), nullptr, 10);
  }
  // Multiplied in 64 bits: in nanoseconds, 3 seconds are already more than a 32-bit int holds.
  const int64_t end_ns = SteadyNowNs() + int64_t{c.settings.limits.stream_max_s} * 1'000'000'000;
  res.set_header("Cache-Control", "no-store");
  // Marked before the stream begins, so that the watchdog applies the stream's time limit to it
  // and not the shorter-lived connections' one. The callback given last below takes the mark back.
  c.watchdog.MarkStream(req.remote_addr, req.remote_port);
  res.set_chunked_content_provider(
      "text/event-stream",
      [&c, after, end_ns](size_t, httplib::DataSink& sink) mutable {
        // Ends the chunked body in the regular way; returning false would make httplib abort the
        // connection instead.
        if (c.state.closed() || SteadyNowNs() > end_ns) {
          sink.done();
          return true;
        }
        const std::vector<WebEvent> events = c.state.EventsAfter(after, 2000);
        std::string text;
        for (const WebEvent& e : events) {
          text += "id: " + std::to_string(e.number) + "\nevent: " + e.type + "\ndata: " + e.data +
                  "\n\n";
        }
        if (text.empty()) text = ": still here\n\n";
        return sink.write(text.data(), text.size());
      },
      [&c, ip = req.remote_addr, port = req.remote_port](bool) {
        // Runs after the handler has returned, when `req` can no longer be relied on, so the
        // address and port were copied into the callback.
        c.watchdog.UnmarkStream(ip, port);
      });
}

// The page's files need no token (without one the page says how to get in); "?token=" sets the
// cookie and sends the browser on to the same page without it in the address.
void Page(ApiContext& c, const httplib::Request& req, httplib::Response& res) {
  const WebFile* file = FindWebFile(req.path);
  if (file == nullptr) return Fail(res, 404, "not_found", "No such path; see docs/api.md.");
  if (req.has_param("token")) {
    const std::string token = req.get_param_value("token");
    // A wrong token is no error here: the page is served without a cookie, and its API calls are
    // then refused.
    if (SameToken(token, c.settings.token)) {
      res.set_header("Set-Cookie",
                     std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      // 303 makes the browser fetch the bare path with GET; req.path does not contain the query,
      // so the token leaves the address bar.
      res.set_redirect(req.path, 303);
      return;
    }
  }
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::string(file->body), std::string(file->content_type).c_str());
}

}  // namespace

void InstallRoutes(httplib::Server& server, ApiContext& context) {
  // The handlers keep this pointer, so the context must outlive the server's use of them.
  ApiContext* c = &context;
  server.set_error_handler(ErrorAsJson);
  server.set_pre_routing_handler([c](const httplib::Request& req, httplib::Response& res) {
    // Comes first and holds for the page's files too. The count includes the connection being
    // served: with a limit of 8, a count of 8 passes and 9 gets the 503.
    if (c->connections.load() > c->settings.limits.max_clients) {
      res.set_header("Connection", "close");
      Fail(res, 503, "too_many_clients", "Too many clients at once; try again in a moment.");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Works on the path's prefix before a route is chosen, so every /api/ path on this server
    // needs the token, wherever its route is installed.
    if (req.path.rfind("/api/", 0) != 0) return httplib::Server::HandlerResponse::Unhandled;
    if (!SameToken(CarriedToken(req), c->settings.token)) {
      Fail(res, 401, "unauthorized",
           "Give the token: \"Authorization: Bearer TOKEN\", or open the web view's address "
           "printed at start (.../?token=TOKEN).");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get("/", [c](const httplib::Request& req, httplib::Response& res) { Page(*c, req, res); });
  server.Get("/app.js",
             [c](const httplib::Request& req, httplib::Response& res) { Page(*c, req, res); });
  server.Get("/style.css",
             [c](const httplib::Request& req, httplib::Response& res) { Page(*c, req, res); });
  server.Get("/api/v1/farm",
             [c](const httplib::Request&, httplib::Response& res) { Farm(*c, res); });
  server.Get("/api/v1/requests",
             [c](const httplib::Request&, httplib::Response& res) { AllRequests(*c, res); });
  // The number is limited to 10 digits; a longer one, or other text, matches no route and gets the
  // "not_found" answer of ErrorAsJson.
  server.Get(
      R"(/api/v1/requests/(\d{1,10}))",
      [c](const httplib::Request& req, httplib::Response& res) { OneRequest(*c, req, res); });
  server.Get(
      R"(/api/v1/requests/(\d{1,10})/picture\.png)",
      [c](const httplib::Request& req, httplib::Response& res) { PicturePng(*c, req, res); });
  server.Get(R"(/api/v1/requests/(\d{1,10})/rows)",
             [c](const httplib::Request& req, httplib::Response& res) {
               RowsSinceRevision(*c, req, res);
             });
  server.Get("/api/v1/history", [c](const httplib::Request& req, httplib::Response& res) {
    HistoryList(*c, req, res);
  });
  server.Get(R"(/api/v1/history/(\d{1,10})/picture\.png)",
             [c](const httplib::Request& req, httplib::Response& res) { KeptPng(*c, req, res); });
  server.Post(R"(/api/v1/requests/(\d{1,10})/cancel)",
              [c](const httplib::Request& req, httplib::Response& res) { Cancel(*c, req, res); });
  server.Post("/api/v1/call",
              [c](const httplib::Request& req, httplib::Response& res) { Call(*c, req, res); });
  server.Get("/api/v1/events",
             [c](const httplib::Request& req, httplib::Response& res) { Events(*c, req, res); });
}

}  // namespace dryx
