// Addresses for tests and benchmarks, which only ever use loopback ones (127.0.0.0/8).
#pragma once

#include <arpa/inet.h>

#include <cstdint>

namespace dryx::testing {

// a.b.c.d in network byte order.
inline uint32_t Ip(int a, int b, int c, int d) {
  return htonl((static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) |
               (static_cast<uint32_t>(c) << 8) | static_cast<uint32_t>(d));
}

}  // namespace dryx::testing
