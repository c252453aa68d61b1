/*
 * Reads the coordinator's datagrams and the command text inside RENDER into plain structs,
 * refusing bad input with a reason. ParseRenderDatagram cuts the text at its NUL and passes it to
 * ParseRenderCommand, which splits it into a RawOptions, checks that every number is there,
 * reduces the scene to a base name and checks the ranges. Results are built in locals and assigned
 * to the caller's object at the end, so a refused render or GETFILES command leaves it as it was.
 */
#include "slave/server/commands.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

namespace dryx::slave {

namespace {

// The longest file name the file systems we run on accept (NAME_MAX).
constexpr size_t kMaxNameLength = 255;

bool Fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

// A decimal number of at most `max` made of digits only.
std::optional<uint32_t> ParseNumber(std::string_view digits, uint32_t max) {
  // Ten digits hold any 32-bit value and cannot overflow the 64-bit sum; leading zeros count
  // toward the ten.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::optional<double> ParseThreshold(std::string_view text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  for (char c : text) {
    if ((c < '0' || c > '9') && c != '.') return std::nullopt;  // no sign, exponent, inf or nan
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use: for "1.2.3" it reads 1.2 and leaves end
  // short of the text, which refuses it.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// The option a token starts: the upper-case letters after "+" ("SC" of "+SC12"); empty if the
// token does not start an option.
std::string_view OptionKey(std::string_view token) {
  // A "+" followed by anything but an upper-case letter gives an empty key, so "+12" or "+b" can
  // be part of a scene name.
  if (token.size() < 2 || token[0] != '+') return {};
  size_t n = 1;
  while (n < token.size() && token[n] >= 'A' && token[n] <= 'Z') ++n;
  return token.substr(1, n - 1);
}

// Numeric options in the order the coordinator writes them.
constexpr std::string_view kNumericKeys[] = {"W", "H", "SC", "EC", "SR", "ER"};

struct RawOptions {
  std::string scene;
  // Indexed like kNumericKeys: 0 is W and 5 is ER. ParseRenderCommand reads the slots by fixed
  // index, so a change of order has to be made in both places.
  std::optional<uint32_t> numbers[6];
  std::optional<double> threshold;
};

bool ApplyOption(std::string_view token, RawOptions& raw, std::string& error) {
  const std::string_view key = OptionKey(token);
  if (key.empty()) return Fail(error, "unknown option \"" + Printable(token) + "\"");
  const std::string_view value = token.substr(1 + key.size());
  if (key == "AA") {
    if (raw.threshold) return Fail(error, "+AA given twice");
    raw.threshold = ParseThreshold(value);
    if (!raw.threshold) return Fail(error, "bad anti-aliasing threshold " + Printable(token));
    return true;
  }
  for (size_t i = 0; i < std::size(kNumericKeys); ++i) {
    if (key != kNumericKeys[i]) continue;
    if (raw.numbers[i]) return Fail(error, "+" + std::string(key) + " given twice");
    // The limit is one above the largest side because an empty strip may start just past the edge:
    // with width 65535, +SC65536 +EC65535 is valid. A width or height of 65536 passes here and is
    // refused in ParseRenderCommand.
    raw.numbers[i] = ParseNumber(value, kMaxPictureSide + 1);
    if (!raw.numbers[i]) return Fail(error, "bad number in " + Printable(token));
    return true;
  }
  return Fail(error, "unknown option " + Printable(token));
}

// Splits the text into the scene name (from "+I" to the first token that starts an option) and
// the options after it.
bool SplitOptions(std::string_view text, RawOptions& raw, std::string& error) {
  if (text.substr(0, 2) != "+I") return Fail(error, "the command does not start with +I");
  bool in_name = true;
  size_t pos = 2;
  // The bound includes text.size(), so a trailing space yields one last empty token: it extends a
  // scene name, but is refused as an unknown option once an option has been read.
  while (pos <= text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view token = text.substr(pos, end - pos);
    if (in_name && OptionKey(token).empty()) {
      // Puts back the space that split the name, so "+Imy scene.pov +W640" gives "my scene.pov";
      // two spaces in a row survive as well.
      if (pos > 2) raw.scene.push_back(' ');
      raw.scene.append(token);
    } else {
      in_name = false;
      if (OptionKey(token) == "I") return Fail(error, "+I given twice");
      if (!ApplyOption(token, raw, error)) return false;
    }
    pos = end + 1;
  }
  return true;
}

bool CheckRange(const char* what, uint32_t first, uint32_t last, uint32_t side,
                std::string& error) {
  // The sum is 64-bit so that a last of 4294967295 does not wrap to 0. First 1 with last 0 passes
  // as an empty range, while 5 to 3 is refused because 5 exceeds 4.
  if (first < 1 || static_cast<uint64_t>(first) > static_cast<uint64_t>(last) + 1 || last > side) {
    char line[96];
    std::snprintf(line, sizeof line, "bad %s range %u to %u of %u", what, first, last, side);
    return Fail(error, line);
  }
  return true;
}

}  // namespace

bool ParseDatagram(std::span<const uint8_t> bytes, Datagram& out, std::string& error) {
  if (bytes.size() != kDatagramSize) {
    return Fail(error, "datagram of " + std::to_string(bytes.size()) + " bytes, not " +
                           std::to_string(kDatagramSize));
  }
  std::memcpy(out.bytes.data(), bytes.data(), kDatagramSize);
  return true;
}

bool ParseGetFiles(const Datagram& datagram, GetFilesCommand& out, std::string& error) {
  GetFilesCommand result;
  result.request_id = datagram.argument();
  const unsigned count = datagram.bytes[kGetFilesCountOffset];
  size_t pos = kGetFilesEntriesOffset;
  for (unsigned i = 0; i < count; ++i) {
    if (pos + 4 > kDatagramSize) {
      return Fail(error, "GETFILES entry " + std::to_string(i + 1) + " of " +
                             std::to_string(count) + " runs past the datagram");
    }
    ListedFile file;
    file.size = datagram.U32(pos);
    const auto* begin = reinterpret_cast<const char*>(&datagram.bytes[pos + 4]);
    const size_t room = kDatagramSize - (pos + 4);
    const void* nul = std::memchr(begin, '\0', room);
    if (nul == nullptr) {
      return Fail(error, "GETFILES entry " + std::to_string(i + 1) + " of " +
                             std::to_string(count) + " has no end within the datagram");
    }
    file.path.assign(begin, static_cast<const char*>(nul));
    // An entry is the 4-byte size, the path and its NUL, so "a.inc" moves pos on by 4 + 5 + 1 =
    // 10.
    pos += 4 + file.path.size() + 1;
    result.files.push_back(std::move(file));
  }
  out = std::move(result);
  return true;
}

bool SafeBaseName(std::string_view path, std::string& name, std::string& error) {
  // Both separators count whatever the host system, so "C:\lib\a.inc" and "/lib/a.inc" both become
  // "a.inc"; a path ending in a separator has an empty base and is refused.
  const size_t cut = path.find_last_of("/\\");
  const std::string_view base = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (base.empty()) return Fail(error, "empty file name in " + Printable(path));
  if (base == "." || base == "..")
    return Fail(error, "file name " + std::string(base) + " refused");
  if (base.size() > kMaxNameLength) return Fail(error, "file name too long: " + Printable(base));
  if (base.find('\0') != std::string_view::npos || base.find_first_of("/\\") != base.npos) {
    return Fail(error, "file name refused: " + Printable(base));
  }
  name.assign(base);
  return true;
}

bool ParseRenderCommand(std::string_view text, RenderCommand& out, std::string& error) {
  RawOptions raw;
  if (!SplitOptions(text, raw, error)) return false;
  for (size_t i = 0; i < std::size(kNumericKeys); ++i) {
    if (!raw.numbers[i]) return Fail(error, "+" + std::string(kNumericKeys[i]) + " missing");
  }
  RenderCommand c;
  if (!SafeBaseName(raw.scene, c.scene, error)) return false;
  c.width = *raw.numbers[0];
  c.height = *raw.numbers[1];
  if (c.width > kMaxPictureSide || c.height > kMaxPictureSide) {
    return Fail(error,
                "picture too large: " + std::to_string(c.width) + "x" + std::to_string(c.height));
  }
  c.first_column = *raw.numbers[2];
  c.last_column = *raw.numbers[3];
  c.first_row = *raw.numbers[4];
  c.last_row = *raw.numbers[5];
  if (!CheckRange("column", c.first_column, c.last_column, c.width, error)) return false;
  if (!CheckRange("row", c.first_row, c.last_row, c.height, error)) return false;
  // Being given is what turns anti-aliasing on, so +AA0 enables it with threshold 0.
  c.aa_enabled = raw.threshold.has_value();
  c.aa_threshold = raw.threshold.value_or(0);
  out = std::move(c);
  return true;
}

bool ParseRenderDatagram(const Datagram& datagram, RenderCommand& out, std::string& error) {
  const auto* begin = reinterpret_cast<const char*>(&datagram.bytes[kRenderTextOffset]);
  const size_t room = kDatagramSize - kRenderTextOffset;
  const void* nul = std::memchr(begin, '\0', room);
  if (nul == nullptr) return Fail(error, "RENDER text without an end");
  return ParseRenderCommand(std::string_view(begin, static_cast<const char*>(nul) - begin), out,
                            error);
}

std::string Printable(std::string_view text, size_t limit) {
  std::string out;
  for (char c : text.substr(0, limit)) {
    // Without the cast, a byte above 0x7F could be a negative char, and its hex form would be
    // sign-extended.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      out.push_back(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out.append(hex);
    }
  }
  // limit counts bytes of the input and not of the output: each escaped byte adds four characters.
  if (text.size() > limit) out.append("...");
  return out;
}

}  // namespace dryx::slave
