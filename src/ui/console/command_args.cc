/*
 * Cuts a console line into its command word and the text after it, and turns argument text into
 * strings, ids and milliseconds. SplitCommand comes first; its rest can then be used as typed, for
 * a path, or go through SplitArguments and on to ParseId and ParseSeconds. TrimBlanks and
 * SplitCommand return views into the caller's text, which must outlive them. The parsers answer
 * malformed input with an empty optional, not with the part that could be read.
 */
#include "ui/console/command_args.h"

#include <charconv>
#include <cmath>

namespace dryx {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr int64_t kOneDayMs = 24LL * 60 * 60 * 1000;

}  // namespace

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// For "  save 7 my pic.png " the word is "save" and the rest "7 my pic.png": blanks inside the
// rest stay. A blank line gives two empty views.
CommandText SplitCommand(std::string_view line) {
  line = TrimBlanks(line);
  size_t end = 0;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  return {line.substr(0, end), TrimBlanks(line.substr(end))};
}

std::optional<std::vector<std::string>> SplitArguments(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i == text.size()) return out;
    // A quote counts only where a token starts: a"b c" gives the tokens a"b and c". No blank is
    // needed after a closing quote, so "a"b gives a and b.
    if (text[i] == '"') {
      const size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      // For "" the length is 0 and an empty string is added, so the argument still counts and
      // keeps its position.
      out.emplace_back(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      const size_t start = i;
      while (i < text.size() && !IsBlank(text[i])) ++i;
      out.emplace_back(text.substr(start, i - start));
    }
  }
}

std::optional<uint32_t> ParseId(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: 4294967296 is out of range and sets ec, while 12a reads 12 and leaves
  // end at the a. Leading zeros pass, so 007 is 7.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> ParseSeconds(std::string_view text) {
  // Keeps out a minus sign and the words inf and nan, which from_chars would read; .5 passes.
  if (text.empty() || !((text.front() >= '0' && text.front() <= '9') || text.front() == '.')) {
    return std::nullopt;
  }
  double seconds = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  // The fixed format reads no exponent, so 1e3 stops at the e and is refused here.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds)) {
    return std::nullopt;
  }
  // Rounded up so that a tiny positive limit does not become zero: 0.0001 gives 1 ms, 1.5 gives
  // 1500. The cap is compared as a double before the cast, because converting a value too large
  // for int64_t is undefined; 100000 seconds give 86400000.
  const double ms = std::ceil(seconds * 1000.0);
  return ms >= static_cast<double>(kOneDayMs) ? kOneDayMs : static_cast<int64_t>(ms);
}

std::string CommandSummary() {
  return "Commands (one per line on standard input; replies on standard output):\n"
         "  call [HOST|ADDR|CIDR...]        call for slaves: one CALLSLAVES broadcast, and one\n"
         "                                  to each address named here or in --slaves FILE\n"
         "  add PATH                        add a scene file to the next request\n"
         "  request WIDTH HEIGHT [THRESHOLD]\n"
         "                                  hand a request over; a threshold turns\n"
         "                                  anti-aliasing on (quote an empty text: \"\")\n"
         "  lists                           print the Requests, Jobs and Slaves lists\n"
         "  wait-slaves N [SECONDS]         wait until at least N slaves are known\n"
         "  wait ID [SECONDS]               wait until request ID has ended (Ctrl-C\n"
         "                                  interrupts the wait only)\n"
         "  save ID PATH                    write request ID's picture as a PNG file, once\n"
         "                                  the request has finished whole\n"
         "  save --partial ID PATH          the same for an incomplete picture\n"
         "  close ID                        close request ID's preview\n"
         "  cancel ID                       stop request ID; its picture stays as it is\n"
         "  status                          rows, percent, elapsed time and ETA of each\n"
         "                                  request; rows/s and strip of each slave\n"
         "  files                           the pending files, the main scene marked\n"
         "  remove PATH                     take a pending file back\n"
         "  history [N]                     (--state) the last N ended requests (default 10)\n"
         "  resubmit ID                     (--state) render ended request ID again from its\n"
         "                                  kept files\n"
         "  help                            print this list\n"
         "  exit                            tell every slave QUIT and end (also at end of input)\n"
         "  exit-kill                       tell every slave QUITANDKILL and end\n"
         "Without SECONDS a wait has no time limit: it lasts until its condition holds or the\n"
         "operator interrupts it with Ctrl-C.\n"
         "The main scene of a request is the last added file whose name ends in .ryx; the\n"
         "files it includes must be added too. The exit status is 1 when a request failed.\n";
}

}  // namespace dryx
