// The lexical layer of the scene format: one line is split into words and quoted strings, and a
// StatementReader walks the words of one statement, converting and range-checking values. The
// parser (scene.cc) builds statements from these; nothing here knows the keywords.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "slave/tracer/scene_model.h"

namespace dryx::slave {

// Every coordinate and distance in a scene lies within +-kMaxCoordinate, so that no product of
// the renderer can overflow to infinity.
inline constexpr double kMaxCoordinate = 1e6;
// Words on one line; a longer line is an error rather than an unbounded allocation.
inline constexpr size_t kMaxTokensPerLine = 256;

struct Token {
  std::string_view text;  // without the quotes of a quoted string
  bool quoted = false;
};

// Splits `line` into words separated by blanks (space, tab, CR, form feed, vertical tab); a `#`
// outside quotes starts a comment that runs to the end of the line. A quoted string runs from
// `"` to the next `"` and has no escapes. Returns false with `error` set for an unterminated
// string or more than kMaxTokensPerLine words. The tokens point into `line`.
[[nodiscard]] bool TokenizeLine(std::string_view line, std::vector<Token>& tokens,
                                std::string& error);

// Parses a whole word as a finite decimal number ("1", "-0.5", "+2", "1e-3"). Returns false for
// anything else (also inf, nan, hexadecimal and trailing characters).
[[nodiscard]] bool ParseNumber(std::string_view word, double& value);

// Walks one statement's tokens. Each getter consumes what it reads; on failure it returns false
// and leaves a reason (without file and line, which the caller adds) in `error()`.
class StatementReader {
 public:
  explicit StatementReader(std::span<const Token> tokens) : tokens_(tokens) {}

  [[nodiscard]] bool AtEnd() const { return next_ >= tokens_.size(); }
  [[nodiscard]] const std::string& error() const { return error_; }

  // The next token as an unquoted word; `what` names it in the error.
  [[nodiscard]] bool Word(std::string_view what, std::string_view& word);
  // The next token as a quoted string.
  [[nodiscard]] bool Quoted(std::string_view what, std::string_view& text);
  // One number in [min, max].
  [[nodiscard]] bool Number(std::string_view what, double min, double max, double& value);
  // Three numbers, each within +-kMaxCoordinate.
  [[nodiscard]] bool Vector(std::string_view what, Vec3& value);
  // One number (a grey) or three numbers (red, green, blue), each in [0, max]. The second and
  // third are taken when the next two tokens are both numbers.
  [[nodiscard]] bool ColourValue(std::string_view what, double max, Colour& value);

  // Sets the error and returns false, for checks the caller makes itself.
  bool Fail(std::string reason);

 private:
  [[nodiscard]] bool PeekNumber(size_t offset) const;

  std::span<const Token> tokens_;
  size_t next_ = 0;
  std::string error_;
};

}  // namespace dryx::slave
