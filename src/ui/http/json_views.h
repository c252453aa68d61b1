// The API's JSON bodies, built from what the core reports (the figures, the outcomes, the Slaves
// list) and what the web side recorded (web_state.h). docs/api.md describes every field.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/front_end_port.h"
#include "core/progress.h"
#include "ui/http/web_state.h"

namespace dryx {

// One line of the Slaves list: "ADDR, power = N [STATE]" or "ADDR power = N [STATE]".
struct SlaveLineParts {
  std::string address;
  long long power = 0;
  std::string state;
};
[[nodiscard]] std::optional<SlaveLineParts> ParseSlaveLine(std::string_view line);

// {"mode", "slaves": [...]}: each listed slave with its power and state, and its figures.
[[nodiscard]] nlohmann::json FarmJson(const std::vector<std::string>& slave_lines,
                                      const FarmProgress& progress, bool adaptive);

// One request: the live figures when it is live, else what its outcome kept.
[[nodiscard]] nlohmann::json RequestJson(const WebRequest& request, const RequestProgress* live,
                                         const OutcomeReport& outcome, int64_t now_ns);

// {"history": [...]}: the ended requests a state directory keeps, newest first.
[[nodiscard]] nlohmann::json HistoryJson(const std::vector<HistoryEntry>& entries);

// Outcome names: "unknown", "working", "finished", "failed", "cancelled".
[[nodiscard]] std::string_view OutcomeName(RequestOutcome outcome);

// {"error": code, "message": text}.
[[nodiscard]] std::string ErrorBody(std::string_view code, std::string_view message);

}  // namespace dryx
