// The console's command words and their arguments: how a command line splits into its word,
// its arguments and its time limits. Pure functions, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dryx {

// `text` without leading and trailing blanks, tabs, carriage returns and line feeds.
[[nodiscard]] std::string_view TrimBlanks(std::string_view text);

// A command line: its first word and what follows it (trimmed).
struct CommandText {
  std::string_view word;
  std::string_view rest;
};
[[nodiscard]] CommandText SplitCommand(std::string_view line);

// Splits arguments at blanks. A token may be quoted with double quotes to hold blanks or to be
// empty (request "" 480); there are no escapes inside quotes. Empty optional: a quote left open.
[[nodiscard]] std::optional<std::vector<std::string>> SplitArguments(std::string_view text);

// A request id: decimal digits only, within 32 bits.
[[nodiscard]] std::optional<uint32_t> ParseId(std::string_view text);
// A count of slaves: decimal digits only, within 32 bits.
inline std::optional<uint32_t> ParseCount(std::string_view text) { return ParseId(text); }

// A time limit in seconds (decimal, fractions allowed, not negative), as milliseconds; the
// optional is empty for anything else. Limits beyond a day are cut to a day.
[[nodiscard]] std::optional<int64_t> ParseSeconds(std::string_view text);

}  // namespace dryx
