// The web side's settings: where it listens, its token and its limits (--http, --http-token-file).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dryx {

struct HttpListen {
  std::string address = "127.0.0.1";  // dotted IPv4
  int port = 0;                       // 0: no web side
};

// "[ADDR:]PORT": a dotted IPv4 address (127.0.0.1 when left out) and a port 1 to 65535. Returns
// "" with `out` set, else why not in a few words.
[[nodiscard]] std::string ParseHttpListen(std::string_view text, HttpListen& out);

// What one client may ask; each one passed is answered with its own JSON error (docs/api.md).
struct HttpLimits {
  size_t max_body_bytes = size_t{64} << 20;  // a submit's whole body (413)
  int max_files = 16;                        // the pending files' slots (400 too_many_files)
  int max_clients = 48;                      // requests and event streams at once (503)
  int read_timeout_s = 5;                    // a client silent this long is dropped
  int write_timeout_s = 5;                   // a client that reads nothing this long is dropped
  int stream_max_s = 3600;                   // an event stream ends after this long
  int connection_max_s = 60;                 // any other connection is cut after this long
};

struct HttpSettings {
  HttpListen listen;
  std::string token;      // what every API call must carry
  bool adaptive = false;  // the scheduling mode, for /api/v1/farm
  HttpLimits limits;
  std::string temp_root;  // where submits' private directories go; "" : $TMPDIR or /tmp
};

}  // namespace dryx
