/*
 * Sends a scene's files to a coordinator over HTTP, follows the request by polling and saves the
 * finished picture. The options and files are checked and read first, then one POST gives the
 * request's id, and Follow asks for its state until it ends or a stop signal comes. The pause
 * between two polls is itself the wait for that signal, so no signal handler is needed.
 */
#include "ui/http/submit_client.h"

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ui/http/token.h"

namespace dryx {
namespace {

using nlohmann::json;

constexpr int kPollMs = 250;
// Bounds the pauses of CancelAndEnd, 60 of them at 250 ms; the time its HTTP calls take comes on
// top.
constexpr int kCancelWaitMs = 15'000;

struct ClientOptions {
  std::string url;
  std::string token_file;
  std::string size;
  std::string aa;
  std::vector<std::string> files;
  std::string output;
};

// "http://host:port[/...][?token=T]": the base for httplib, and the token when the address has
// one.
void SplitUrl(const std::string& url, std::string& base, std::string& token) {
  base = url;
  if (const size_t q = base.find("?token="); q != std::string::npos) {
    token = base.substr(q + 7);
    base.resize(q);
  }
  const size_t scheme = base.find("://");
  // The search starts behind "://", whose own slashes would otherwise end the base.
  const size_t path = base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (path != std::string::npos) base.resize(path);
}

std::string ReadAll(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  // Tells a file that cannot be opened from an empty one, as both give an empty string.
  ok = in.is_open();
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The message of an API error body, else the status.
std::string ErrorText(const httplib::Result& r) {
  // An empty result means that no HTTP answer came, so there is no status or body to look at.
  if (!r) return "cannot reach the coordinator: " + httplib::to_string(r.error());
  // With exceptions off, a body that is not JSON gives a value that is no object, and the status
  // is reported instead.
  const json body = json::parse(r->body, nullptr, false);
  if (body.is_object() && body.contains("message")) return body["message"].get<std::string>();
  return "HTTP status " + std::to_string(r->status);
}

// On a terminal one line is redrawn in place; elsewhere, as in a log file, a line is added only
// when a further tenth is reached.
class Progress {
 public:
  Progress(Log& out, uint32_t id) : out_(out), id_(id), terminal_(isatty(STDOUT_FILENO) == 1) {}
  void Show(double percent, const json& eta) {
    if (terminal_) {
      // The bar has 30 cells: 50% fills 15, and the resize pads the rest with dots or cuts a bar
      // that is too long.
      const int filled = static_cast<int>(percent / 100.0 * 30.0);
      std::string bar(static_cast<size_t>(filled), '#');
      bar.resize(30, '.');
      const std::string eta_text =
          eta.is_number() ? " ETA " + std::to_string(static_cast<int>(eta.get<double>())) + " s"
                          : "";
      // The return to column 0 overwrites the last line, and the trailing spaces wipe what is left
      // when the ETA loses a digit, as from 100 to 99.
      out_.Printf("\rRequest %u [%s] %5.1f%%%s   ", id_, bar.c_str(), percent, eta_text.c_str());
      (void)out_.Flush(100);
      shown_any_ = true;
      return;
    }
    // 47.3% gives 4 and prints "40%". Starting from -1 lets 0% print once, and a jump over several
    // tenths prints only the last.
    const int tenth = static_cast<int>(percent / 10.0);
    if (tenth > last_tenth_) {
      last_tenth_ = tenth;
      out_.Printf("Request %u: %d%%\n", id_, tenth * 10);
    }
  }
  void End() {
    if (terminal_ && shown_any_) out_.Write("\n");
  }

 private:
  Log& out_;
  uint32_t id_;
  bool terminal_;
  bool shown_any_ = false;
  int last_tenth_ = -1;
};

// A stop signal, waiting at most `ms` for one; 0 when none came.
int AwaitStopSignal(int ms) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // tv_nsec must stay below a full second, hence the split: 250 ms becomes 0 s and 250'000'000 ns.
  timespec wait{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000};
  // Both signals must be blocked in the process's threads before this, or their default action
  // ends it instead. A timeout and an interrupted wait both return -1, which becomes 0.
  const int signo = sigtimedwait(&set, nullptr, &wait);
  return signo > 0 ? signo : 0;
}

int CancelAndEnd(httplib::Client& client, uint32_t id, int signo, Log& out) {
  const std::string path = "/api/v1/requests/" + std::to_string(id);
  (void)client.Post(path + "/cancel");
  // A failed poll is simply tried again until the bound is reached. A further stop signal is taken
  // up by the wait and only shortens that pause.
  for (int waited = 0; waited < kCancelWaitMs; waited += kPollMs) {
    const httplib::Result r = client.Get(path);
    if (r && r->status == 200) {
      const json j = json::parse(r->body, nullptr, false);
      if (j.is_object() && j.value("outcome", "") != "working") break;
    }
    (void)AwaitStopSignal(kPollMs);
  }
  out.Printf("Request %u cancelled.\n", id);
  // The shell's convention of 128 plus the signal's number: 143 for SIGTERM (15), 130 for SIGINT
  // (2).
  return signo == SIGTERM ? 143 : 130;
}

int Follow(httplib::Client& client, uint32_t id, const std::string& output, Log& out, Log& err) {
  const std::string path = "/api/v1/requests/" + std::to_string(id);
  Progress progress(out, id);
  for (;;) {
    const httplib::Result r = client.Get(path);
    if (!r || r->status != 200) {
      progress.End();
      err.Printf("submit: %s\n", ErrorText(r).c_str());
      return 1;
    }
    const json j = json::parse(r->body, nullptr, false);
    const std::string outcome = j.is_object() ? j.value("outcome", "") : "";
    // "unknown" is polled on like "working", so only a definite outcome or a failed call ends the
    // loop.
    if (outcome == "working" || outcome == "unknown") {
      progress.Show(j.value("percent", 0.0), j.value("eta_s", json(nullptr)));
    } else if (outcome == "finished") {
      progress.Show(100.0, json(nullptr));
      progress.End();
      const httplib::Result png = client.Get(path + "/picture.png");
      if (!png || png->status != 200) {
        err.Printf("submit: the picture: %s\n", ErrorText(png).c_str());
        return 1;
      }
      std::ofstream file(output, std::ios::binary | std::ios::trunc);
      file.write(png->body.data(), static_cast<std::streamsize>(png->body.size()));
      // Closing first flushes the buffer, so a full disk shows in the stream's state tested next.
      file.close();
      if (!file) {
        err.Printf("submit: cannot write %s\n", output.c_str());
        return 1;
      }
      out.Printf("Request %u finished: %s\n", id, output.c_str());
      return 0;
    } else {
      progress.End();
      const std::string reason = j.value("reason", "");
      // The temporary string lives until Printf has returned, so its c_str() stays valid for the
      // call.
      err.Printf("%s\n", reason.empty()
                             ? ("Request " + std::to_string(id) + " " + outcome + ".").c_str()
                             : reason.c_str());
      return 1;
    }
    if (const int signo = AwaitStopSignal(kPollMs); signo != 0) {
      progress.End();
      return CancelAndEnd(client, id, signo, out);
    }
  }
}

}  // namespace

// Returns 2 for bad options or input that cannot be read, before anything is sent; 1 for a failure
// from the POST on; 0 for a saved picture or the help text; 130 or 143 after a stop signal.
int RunSubmitClient(int argc, const char* const* argv, Log& out, Log& err) {
  CLI::App app("Submits one request to a coordinator's web side and saves its picture.",
               "dryx-coordinator submit");
  ClientOptions o;
  app.add_option("url", o.url, "The web side's address (http://HOST:PORT)")->required();
  app.add_option("--token-file", o.token_file,
                 "The access token's file (else the address's ?token=)")
      ->type_name("FILE");
  app.add_option("--size", o.size, "The picture's size")->type_name("WxH")->required();
  app.add_option("--aa", o.aa, "Anti-aliasing threshold (as the New Request form takes it)")
      ->type_name("T");
  app.add_option("files", o.files, "The scene's files, the main .ryx among them")->required();
  app.add_option("-o,--output", o.output, "Where the PNG goes")->type_name("OUT.png")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler must come first or --help would end as
    // an error.
    out.Write(app.help());
    return 0;
  } catch (const CLI::ParseError& e) {
    err.Printf("dryx-coordinator submit: %s (try --help)\n", e.what());
    return 2;
  }
  std::string base;
  std::string token;
  SplitUrl(o.url, base, token);
  // A token file wins over a token in the address.
  if (!o.token_file.empty()) {
    std::string error;
    token = ReadTokenFile(o.token_file, error);
    if (token.empty()) {
      err.Printf("dryx-coordinator submit: %s\n", error.c_str());
      return 2;
    }
  }
  const size_t x = o.size.find('x');
  if (x == std::string::npos) {
    err.Write("dryx-coordinator submit: --size must be WIDTHxHEIGHT\n");
    return 2;
  }
  // "640x480" is sent as the texts "640" and "480"; only the "x" is checked here. Without --aa the
  // threshold goes out as an empty field.
  httplib::MultipartFormDataItems items{{"width", o.size.substr(0, x), "", ""},
                                        {"height", o.size.substr(x + 1), "", ""},
                                        {"threshold", o.aa, "", ""}};
  for (const std::string& f : o.files) {
    bool ok = false;
    std::string content = ReadAll(f, ok);
    if (!ok) {
      err.Printf("dryx-coordinator submit: cannot read %s\n", f.c_str());
      return 2;
    }
    // Only the bare file name is sent, without its directories, so two files of the same name in
    // different directories arrive under one name.
    items.push_back({"files", std::move(content), std::filesystem::path(f).filename().string(),
                     "application/octet-stream"});
  }
  httplib::Client client(base);
  if (!client.is_valid()) {
    err.Printf("dryx-coordinator submit: not an http:// address: %s\n", o.url.c_str());
    return 2;
  }
  client.set_bearer_token_auth(token.c_str());
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(30, 0);
  const httplib::Result r = client.Post("/api/v1/requests", items);
  if (!r || r->status != 201) {
    err.Printf("submit: %s\n", ErrorText(r).c_str());
    return 1;
  }
  const json j = json::parse(r->body, nullptr, false);
  const uint32_t id = j.is_object() ? j.value("id", 0u) : 0u;
  out.Printf("Request %u accepted.\n", id);
  return Follow(client, id, o.output, out, err);
}

}  // namespace dryx
