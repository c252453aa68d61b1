/*
 * Cuts a line into tokens and hands them out in order as words, strings, numbers, vectors or
 * colours. TokenizeLine runs first; a StatementReader then keeps a position in its result, which
 * moves past a token only when that token is accepted. A refused token sets the error text and
 * stays next in line. Tokens are views, so both the line and the token storage must outlive the
 * reader.
 */
#include "slave/tracer/scene_reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace dryx::slave {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Formats a number for an error message without the locale.
std::string NumberText(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// A word quoted for an error message, cut so that a huge word cannot make a huge message.
std::string Shown(std::string_view word) {
  constexpr size_t kMaxShown = 40;
  std::string s = "\"";
  s.append(word.substr(0, kMaxShown));
  if (word.size() > kMaxShown) s += "...";
  s += "\"";
  return s;
}

}  // namespace

bool TokenizeLine(std::string_view line, std::vector<Token>& tokens, std::string& error) {
  tokens.clear();
  size_t i = 0;
  while (i < line.size()) {
    if (IsBlank(line[i])) {
      ++i;
      continue;
    }
    if (line[i] == '#') break;
    // Tested before each new token, so 256 are accepted and the 257th fails; a comment after the
    // 256th does no harm.
    if (tokens.size() >= kMaxTokensPerLine) {
      error = "too many words on one line";
      return false;
    }
    if (line[i] == '"') {
      size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos) {
        error = "unterminated string";
        return false;
      }
      // An empty pair of quotes still yields a token, with empty text. No blank is needed around a
      // string: a"b"c gives three tokens.
      tokens.push_back({line.substr(i + 1, close - i - 1), true});
      i = close + 1;
      continue;
    }
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i]) && line[i] != '#' && line[i] != '"') ++i;
    tokens.push_back({line.substr(start, i - start), false});
  }
  return true;
}

bool ParseNumber(std::string_view word, double& value) {
  if (!word.empty() && word[0] == '+') word.remove_prefix(1);
  if (word.empty() || word[0] == '+') return false;
  double v = 0;
  auto [end, ec] =
      std::from_chars(word.data(), word.data() + word.size(), v, std::chars_format::general);
  // from_chars stops at the first character it cannot use, so "1x" is caught by the end test; it
  // does accept "inf" and "nan", which the isfinite test turns away.
  if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(v)) return false;
  value = v;
  return true;
}

bool StatementReader::Fail(std::string reason) {
  error_ = std::move(reason);
  return false;
}

bool StatementReader::Word(std::string_view what, std::string_view& word) {
  if (AtEnd()) return Fail("missing " + std::string(what));
  const Token& t = tokens_[next_];
  if (t.quoted) return Fail("expected " + std::string(what) + ", found a quoted string");
  word = t.text;
  ++next_;
  return true;
}

bool StatementReader::Quoted(std::string_view what, std::string_view& text) {
  if (AtEnd()) return Fail("missing " + std::string(what));
  const Token& t = tokens_[next_];
  if (!t.quoted) return Fail(std::string(what) + " must be in double quotes");
  text = t.text;
  ++next_;
  return true;
}

bool StatementReader::Number(std::string_view what, double min, double max, double& value) {
  if (AtEnd()) return Fail("missing number for " + std::string(what));
  const Token& t = tokens_[next_];
  double v = 0;
  if (t.quoted || !ParseNumber(t.text, v)) {
    return Fail("bad number " + Shown(t.text) + " for " + std::string(what));
  }
  if (v < min || v > max) {
    return Fail(std::string(what) + " " + NumberText(v) + " out of range " + NumberText(min) +
                " to " + NumberText(max));
  }
  value = v;
  ++next_;
  return true;
}

// Fills a local first, so `value` changes only when all three numbers are good; numbers read
// before a bad one stay consumed.
bool StatementReader::Vector(std::string_view what, Vec3& value) {
  Vec3 v;
  if (!Number(what, -kMaxCoordinate, kMaxCoordinate, v.x) ||
      !Number(what, -kMaxCoordinate, kMaxCoordinate, v.y) ||
      !Number(what, -kMaxCoordinate, kMaxCoordinate, v.z)) {
    return false;
  }
  value = v;
  return true;
}

bool StatementReader::ColourValue(std::string_view what, double max, Colour& value) {
  Colour c;
  if (!Number(what, 0, max, c.x)) return false;
  // After 0.5, the rest "0.2 0.1" completes a colour, while "0.2 name" makes grey 0.5 and leaves
  // 0.2 for the next getter.
  if (PeekNumber(0) && PeekNumber(1)) {
    if (!Number(what, 0, max, c.y) || !Number(what, 0, max, c.z)) return false;
  } else {
    c.y = c.z = c.x;
  }
  value = c;
  return true;
}

// Tests form, not range, and consumes nothing, so when two numbers follow, one out of range is
// reported rather than making the colour grey.
bool StatementReader::PeekNumber(size_t offset) const {
  size_t i = next_ + offset;
  double ignored = 0;
  return i < tokens_.size() && !tokens_[i].quoted && ParseNumber(tokens_[i].text, ignored);
}

}  // namespace dryx::slave
