/*
 * Produces an access token from kernel random bytes or from the first line of a file, and checks a
 * presented token against the expected one. Both sources report failure as an empty string, and
 * the check refuses an empty expected token, so a failed load matches nothing.
 */
#include "ui/http/token.h"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <fstream>

namespace dryx {

std::string NewToken() {
  std::array<uint8_t, 16> bytes{};
  size_t got = 0;
  // getrandom may return fewer bytes than asked, or fail when a signal interrupts it, so each try
  // continues after the bytes already held.
  for (int attempt = 0; attempt < 8 && got < bytes.size(); ++attempt) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  if (got < bytes.size()) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (uint8_t b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

std::string ReadTokenFile(const std::string& path, std::string& error) {
  std::ifstream in(path);
  std::string line;
  if (!in.is_open() || !std::getline(in, line)) {
    error = "cannot read the token file " + path;
    return "";
  }
  const size_t first = line.find_first_not_of(" \t\r");
  const size_t last = line.find_last_not_of(" \t\r");
  line = first == std::string::npos ? "" : line.substr(first, last - first + 1);
  if (line.size() < 16) {
    error = "the token in " + path + " is shorter than 16 characters";
    return "";
  }
  return line;
}

bool SameToken(std::string_view given, std::string_view expected) {
  uint8_t diff = given.size() == expected.size() ? 0 : 1;
  // The index wraps around `expected`, so a longer guess stays in range; the length difference is
  // already in `diff`.
  for (size_t i = 0; i < given.size(); ++i) {
    const char e = expected.empty() ? 0 : expected[i % expected.size()];
    diff |= static_cast<uint8_t>(given[i] ^ e);
  }
  return diff == 0 && !expected.empty();
}

}  // namespace dryx
