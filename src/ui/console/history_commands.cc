// The console's commands of the state directory (--state): history, resubmit, and save of a
// kept picture.
#include <ctime>
#include <filesystem>
#include <string>

#include "core/scene_files.h"
#include "ui/console/command_args.h"
#include "ui/console/console_front_end.h"
#include "wire/operator_texts.h"

namespace dryx {

namespace {

// Answers the console's questions about ended requests from what the core has kept, with no state
// of its own here. The listing turns each entry into one line of text. A resubmission fills a
// staged request from the kept one and passes it through two checks to the same hand-over a new
// request uses. Saving copies the kept PNG file as it is and reports the result itself.
constexpr std::string_view kUsageHistory = "history [N]";
constexpr std::string_view kUsageResubmit = "resubmit ID";
constexpr int kDefaultHistory = 10;

// "2027-01-01 17:06:22", local time.
std::string LocalTime(int64_t unix_ms) {
  // Integer division drops the milliseconds: 1999 becomes second 1, not 2.
  const std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// One line: "Request 3 (640x480) room.ryx: failed (why); accepted 2027-01-01 17:06:22, took
// 12.3 s; slaves 127.0.0.11 240 rows, 127.0.0.12 240 rows".
std::string HistoryLine(const HistoryEntry& e) {
  std::string line = "Request " + std::to_string(e.request_id) + " (" + std::to_string(e.width) +
                     "x" + std::to_string(e.height) + ") " +
                     (e.main_scene.empty() ? std::string("(no main scene)")
                                           : std::string(BaseName(e.main_scene))) +
                     ": " + e.outcome;
  if (!e.reason.empty()) line += " (" + e.reason + ")";
  char took[32];
  // One decimal is kept, so 12345 ms prints as "12.3 s".
  std::snprintf(took, sizeof took, "%.1f s", static_cast<double>(e.duration_ms) / 1000.0);
  line += "; accepted " + LocalTime(e.accepted_ms) + ", took " + took + "; ";
  if (e.rows_by_slave.empty()) {
    line += "no slave delivered rows";
  } else {
    line += e.rows_by_slave.size() == 1 ? "slave " : "slaves ";
    for (size_t i = 0; i < e.rows_by_slave.size(); ++i) {
      if (i > 0) line += ", ";
      line += e.rows_by_slave[i].first + " " + std::to_string(e.rows_by_slave[i].second) + " rows";
    }
  }
  return line + "\n";
}

}  // namespace

void ConsoleFrontEnd::History(std::string_view rest) {
  int n = kDefaultHistory;
  if (!rest.empty()) {
    // Zero is refused like a malformed number, so a bare `history` is the way to get the default
    // count.
    const std::optional<uint32_t> count = ParseCount(rest);
    if (!count || *count == 0) return PrintUsage(kUsageHistory);
    // Capping before the cast keeps the value within int: 4000000000 becomes 1000000 instead of
    // turning negative.
    n = static_cast<int>(std::min<uint32_t>(*count, 1000000));
  }
  const std::vector<HistoryEntry> entries = core_->History(n);
  if (entries.empty()) {
    out_.Write("No ended request is kept (the history needs --state DIR).\n");
    return;
  }
  for (const HistoryEntry& e : entries) out_.Write(HistoryLine(e));
}

void ConsoleFrontEnd::Resubmit(std::string_view rest) {
  const std::optional<uint32_t> id = ParseId(rest);
  if (!id) return PrintUsage(kUsageResubmit);
  StagedRequest staged;
  // An empty refusal means go on. The text is printed through "%s" so that a percent sign in it is
  // not taken as a format.
  if (const std::string refusal = core_->PrepareResubmit(*id, staged); !refusal.empty()) {
    out_.Printf("%s\n", refusal.c_str());
    return;
  }
  // HandOver expects a request that has already passed this check, so it must come first.
  if (const std::string refusal = core_->CheckRequest(staged); !refusal.empty()) {
    out_.Printf("%s\n", refusal.c_str());
    return;
  }
  HandOver(staged);
}

bool ConsoleFrontEnd::SaveKept(uint32_t id, const std::string& path) {
  const std::string png = core_->KeptPicture(id);
  if (png.empty()) return false;
  std::error_code ec;
  // With `ec` passed, a failed copy is reported below instead of thrown; an existing file at
  // `path` is replaced.
  std::filesystem::copy_file(png, path, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    out_.Printf(text::kCouldNotSave, id, path.c_str(), ec.message().c_str());
  } else {
    out_.Printf(text::kSaved, id, path.c_str());
  }
  // True even after a failed copy: the result says that a kept picture was found and the outcome
  // already printed.
  return true;
}

}  // namespace dryx
