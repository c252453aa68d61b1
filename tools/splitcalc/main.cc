// dryx-splitcalc: runs the column split search on cases read from standard input.
//
// Input, one case per line:   H p0 p1 ... p(S-1) / T0 T1 ... T(R-1)
//   H the rows used, p the slave powers in slave order, T the piece widths. Blank lines and
//   lines whose first non-blank character is # are skipped.
// Output, one line per case:  cost / shares of piece 0 / ... / shares of piece R-1
//   the cost with %.9g, each piece's shares for slaves 0 .. S-1; or `none` when no candidate is
//   accepted. Example: "20 100 100 200 / 30 50" gives "5 / 10 20 0 / 0 0 50".
// A malformed line (or one the search does not accept: a power of 0 or above 2147483647, more
// slaves or pieces than the search holds) is reported on standard error with its line number,
// and the tool exits with status 2. Otherwise it exits with 0.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/slave_record.h"
#include "sched/split_search.h"

namespace dryx {
namespace {

struct Case {
  int32_t rows = 0;
  std::vector<SlaveRecord> slaves;
  std::vector<int32_t> widths;
};

template <typename Int>
std::optional<Int> ParseInt(std::string_view token) {
  Int value{};
  const char* end = token.data() + token.size();
  const auto [ptr, ec] = std::from_chars(token.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Parses one case; on failure returns false with the reason in `error`.
bool ParseCase(const std::string& line, Case& c, std::string& error) {
  std::string spaced;  // a slash is a token of its own, with or without blanks around it
  for (char ch : line) spaced += ch == '/' ? std::string(" / ") : std::string(1, ch);
  std::istringstream in(spaced);
  std::vector<std::string> head, tail;
  bool slash = false;
  for (std::string token; in >> token;) {
    if (token == "/") {
      if (slash) return error = "more than one '/'", false;
      slash = true;
    } else {
      (slash ? tail : head).push_back(token);
    }
  }
  if (!slash) return error = "no '/' between the powers and the widths", false;
  if (head.size() < 2) return error = "expected the rows and at least one power before '/'", false;
  if (tail.empty()) return error = "expected at least one width after '/'", false;
  const auto rows = ParseInt<int32_t>(head[0]);
  if (!rows) return error = "rows '" + head[0] + "' is not a 32-bit integer", false;
  c.rows = *rows;
  for (size_t i = 1; i < head.size(); ++i) {
    const auto power = ParseInt<uint32_t>(head[i]);
    if (!power || *power == 0 || *power > uint32_t{std::numeric_limits<int32_t>::max()}) {
      return error = "power '" + head[i] + "' is not from 1 to 2147483647", false;
    }
    c.slaves.push_back(SlaveRecord{static_cast<uint32_t>(i), *power, SlaveState::kIdle, 0});
  }
  for (const std::string& token : tail) {
    const auto width = ParseInt<int32_t>(token);
    if (!width) return error = "width '" + token + "' is not a 32-bit integer", false;
    c.widths.push_back(*width);
  }
  if (!SplitWithinLimits(static_cast<int>(c.widths.size()), static_cast<int>(c.slaves.size()))) {
    return error = "too many slaves or pieces (one piece: 64 slaves; several: 8 and 8)", false;
  }
  return true;
}

// The answer line for one case.
std::string Solve(const Case& c) {
  SplitWorkspace ws;
  // Rows 1 .. rows: y1 - y0 + 1 is the count for every 32-bit value, 0 and negatives included.
  const SplitRect rect{0, 1, 0, c.rows};
  if (!RunSplitSearch(ws, c.widths, c.slaves, rect)) return "none";
  char cost[32];
  std::snprintf(cost, sizeof cost, "%.9g", static_cast<double>(ws.best_cost));
  std::string out = cost;
  for (size_t r = 0; r < c.widths.size(); ++r) {
    out += " /";
    for (size_t k = 0; k < c.slaves.size(); ++k) {
      out += ' ';
      out += std::to_string(ws.share(static_cast<int>(r), static_cast<int>(k)));
    }
  }
  return out;
}

bool Skipped(const std::string& line) {
  const size_t first = line.find_first_not_of(" \t\r");
  return first == std::string::npos || line[first] == '#';
}

int Run() {
  std::string line;
  for (long number = 1; std::getline(std::cin, line); ++number) {
    if (Skipped(line)) continue;
    Case c;
    std::string error;
    if (!ParseCase(line, c, error)) {
      std::cout.flush();
      std::fprintf(stderr, "dryx-splitcalc: line %ld: %s\n", number, error.c_str());
      return 2;
    }
    std::cout << Solve(c) << '\n';
  }
  return 0;
}

}  // namespace
}  // namespace dryx

int main() { return dryx::Run(); }
