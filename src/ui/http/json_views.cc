/*
 * Turns the core's progress figures, outcomes and text lines, with the web side's own records,
 * into the JSON that clients read. The farm's view joins two sources by address: the parsed lines
 * decide which slaves appear, and the figures only fill in what they know. A request's view takes
 * one of two paths, the live figures or the outcome's parts, and gives the same keys on both. No
 * function here keeps state or takes a lock, so the arguments must not change during a call.
 */
#include "ui/http/json_views.h"

#include <cstdlib>
#include <map>

namespace dryx {

using nlohmann::json;

std::optional<SlaveLineParts> ParseSlaveLine(std::string_view line) {
  const size_t power_at = line.find(" power = ");
  const size_t open = line.rfind('[');
  const size_t close = line.rfind(']');
  // The text " power = " holds no bracket, so a bracket that is not before it lies at least 9
  // characters past its start, and the unsigned lengths below cannot wrap.
  if (power_at == std::string_view::npos || open == std::string_view::npos ||
      close == std::string_view::npos || close < open || open < power_at) {
    return std::nullopt;
  }
  SlaveLineParts parts;
  std::string_view address = line.substr(0, power_at);
  // Both forms of the line must give the same address, since FarmJson and the publisher use it as
  // a key.
  if (!address.empty() && address.back() == ',') address.remove_suffix(1);
  parts.address = std::string(address);
  // 9 is the length of " power = ". From "ADDR, power = 12 [RESTING]" atoll gets "12 " and stops
  // at the space; text without a number gives 0.
  parts.power = std::atoll(std::string(line.substr(power_at + 9, open - power_at - 9)).c_str());
  parts.state = std::string(line.substr(open + 1, close - open - 1));
  return parts;
}

namespace {

json StripJson(const StripProgress& s) {
  return json{{"job", s.job_id},
              {"x_begin", s.x_begin},
              {"x_end", s.x_end},
              {"y_begin", s.y_begin},
              {"rows_received", s.rows_received},
              {"slave", s.slave}};
}

json Strips(const std::vector<StripProgress>& strips) {
  json out = json::array();
  for (const StripProgress& s : strips) out.push_back(StripJson(s));
  return out;
}

// Whole-picture rows that the parts delivered (RequestProgress::rows_received's measure).
int RowsOfParts(const std::vector<StripProgress>& parts, int width) {
  if (width <= 0) return 0;
  // A part may cover only some columns, so pixels are summed and then divided by the width.
  // rows_received is a row position here, not a count: at width 100, a part with x 0 to 50,
  // y_begin 20 and rows_received 60 gives 50 * 40 = 2000 pixels, so 20 rows. A remainder is
  // dropped.
  int64_t pixels = 0;
  for (const StripProgress& p : parts) {
    pixels += static_cast<int64_t>(p.x_end - p.x_begin) * (p.rows_received - p.y_begin);
  }
  return static_cast<int>(pixels / width);
}

}  // namespace

std::string_view OutcomeName(RequestOutcome outcome) {
  switch (outcome) {
    case RequestOutcome::kWorking:
      return "working";
    case RequestOutcome::kFinished:
      return "finished";
    case RequestOutcome::kFailed:
      return "failed";
    case RequestOutcome::kCancelled:
      return "cancelled";
    case RequestOutcome::kUnknown:
      // Leaves the switch for the last return, which also catches a value outside the enum.
      break;
  }
  return "unknown";
}

json FarmJson(const std::vector<std::string>& slave_lines, const FarmProgress& progress,
              bool adaptive) {
  std::map<std::string, const SlaveProgress*> figures;
  // The map points into progress.slaves, which outlives it; of two entries with one address the
  // last wins.
  for (const SlaveProgress& s : progress.slaves) figures[s.slave] = &s;
  json slaves = json::array();
  for (const std::string& line : slave_lines) {
    const std::optional<SlaveLineParts> parts = ParseSlaveLine(line);
    if (!parts) continue;
    // The zero and the nulls stay when the figures do not know this address, so a client finds the
    // same keys for every slave.
    json s{{"address", parts->address}, {"power", parts->power}, {"state", parts->state},
           {"rows_per_s", 0.0},         {"request", nullptr},    {"strip", nullptr}};
    if (auto it = figures.find(parts->address); it != figures.end()) {
      const SlaveProgress& f = *it->second;
      s["rows_per_s"] = f.rows_per_s;
      // Request id 0 means that the slave has no request, and its strip then stays null too.
      if (f.request_id != 0) {
        s["request"] = f.request_id;
        s["strip"] = json{{"x_begin", f.x_begin}, {"x_end", f.x_end}};
      }
    }
    slaves.push_back(std::move(s));
  }
  return json{{"mode", adaptive ? "adaptive" : "plain"}, {"slaves", std::move(slaves)}};
}

json RequestJson(const WebRequest& request, const RequestProgress* live,
                 const OutcomeReport& outcome, int64_t now_ns) {
  json j{{"id", request.id},
         {"width", request.width},
         {"height", request.height},
         {"threshold", request.threshold.empty() ? json(nullptr) : json(request.threshold)},
         {"files", request.from_api ? json(request.files) : json(nullptr)},
         {"outcome", OutcomeName(outcome.outcome)},
         {"reason", outcome.text},
         {"caption", request.caption},
         {"picture", request.picture != nullptr}};
  if (live != nullptr) {
    j["state"] = live->state;
    j["rows_received"] = live->rows_received;
    j["rows_total"] = live->rows_total;
    j["percent"] = live->percent;
    j["elapsed_s"] = live->elapsed_s;
    // A negative eta_s stands for no estimate, which JSON shows as null.
    j["eta_s"] = live->eta_s < 0 ? json(nullptr) : json(live->eta_s);
    j["strips"] = Strips(live->strips);
    j["parts"] = Strips(live->parts);
    return j;
  }
  // An unknown outcome does not count as ended, so it shows as "PENDING" just as a working one
  // without live figures does.
  const bool ended =
      outcome.outcome != RequestOutcome::kWorking && outcome.outcome != RequestOutcome::kUnknown;
  const int rows = RowsOfParts(outcome.parts, static_cast<int>(request.width));
  j["state"] = ended ? std::string(OutcomeName(outcome.outcome)) : std::string("PENDING");
  for (char& c : j["state"].get_ref<std::string&>()) c = static_cast<char>(std::toupper(c));
  j["rows_received"] = rows;
  j["rows_total"] = request.height;
  // Height 0 would divide by zero, so it gives 100 or 0 by whether the request ended; otherwise
  // 100 rows of 400 give 25.
  j["percent"] = request.height == 0 ? (ended ? 100.0 : 0.0) : 100.0 * rows / request.height;
  // Negative times mean "not set": a request without an end is timed up to now_ns, and one without
  // an acceptance shows 0 seconds.
  const int64_t end_ns = request.ended_ns >= 0 ? request.ended_ns : now_ns;
  j["elapsed_s"] =
      request.accepted_ns >= 0 ? static_cast<double>(end_ns - request.accepted_ns) / 1e9 : 0.0;
  j["eta_s"] = ended ? json(0.0) : json(nullptr);
  j["strips"] = json::array();
  j["parts"] = Strips(outcome.parts);
  return j;
}

json HistoryJson(const std::vector<HistoryEntry>& entries) {
  json list = json::array();
  for (const HistoryEntry& e : entries) {
    json slaves = json::array();
    for (const auto& [address, rows] : e.rows_by_slave) {
      slaves.push_back(json{{"address", address}, {"rows", rows}});
    }
    list.push_back(json{{"id", e.request_id},
                        {"width", e.width},
                        {"height", e.height},
                        {"main_scene", e.main_scene},
                        {"outcome", e.outcome},
                        {"reason", e.reason},
                        {"accepted_ms", e.accepted_ms},
                        {"duration_ms", e.duration_ms},
                        {"rows_by_slave", std::move(slaves)}});
  }
  return json{{"history", std::move(list)}};
}

std::string ErrorBody(std::string_view code, std::string_view message) {
  return json{{"error", code}, {"message", message}}.dump();
}

}  // namespace dryx
