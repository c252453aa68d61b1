/*
 * Reads a listen option into an address and a port; "out" is written only once both have passed,
 * so a refused text leaves it as it was.
 */
#include "ui/http/http_settings.h"

#include <arpa/inet.h>

#include <charconv>

namespace dryx {

std::string ParseHttpListen(std::string_view text, HttpListen& out) {
  HttpListen parsed;
  std::string_view port = text;
  if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    parsed.address = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    in_addr ignored{};
    if (inet_pton(AF_INET, parsed.address.c_str(), &ignored) != 1) {
      return "not an IPv4 address: " + parsed.address;
    }
  }
  int value = 0;
  // from_chars stops where the number ends, so the check of "end" refuses "80x"; an empty port
  // fails through "ec".
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
    return "not a port from 1 to 65535: " + std::string(port);
  }
  parsed.port = value;
  out = parsed;
  return "";
}

}  // namespace dryx
