// What a slave is told at start: its address, power, cache, and the faults it is to feign for
// tests. main.cc fills this from the command line (slave/server/command_line.h); tests fill it
// directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/event.h"

namespace dryx::slave {

// Misbehaviour on purpose, so the coordinator's handling of slow, broken and dying slaves can be
// tested against a real peer. Row counts are rows sent on the stream of one RENDER.
struct FaultOptions {
  uint32_t pixel_delay_us = 0;               // sleep this long per pixel rendered: a slower machine
  uint32_t row_delay_ms = 0;                 // and this long per row
  std::optional<uint32_t> close_after_rows;  // close the stream, then the completion
  std::optional<uint32_t> die_after_rows;    // exit at once, no reply
  std::optional<uint32_t> hang_after_rows;   // stop sending and answering; keep the stream
  std::optional<uint32_t> report_failed_after_rows;  // send SLAVEFAILED, end the job
  uint32_t ignore_copies = 0;   // ignore the first N copies of each GETFILES, RENDER, STOPTHREAD
  bool request_failed = false;  // answer every RENDER with REQUESTFAILED
};

// The default of --cache-requests: enough for the requests a farm works on at once and for
// the pending ones, well short of a disk filled by a long run.
inline constexpr uint32_t kDefaultCacheRequests = 16;

struct ServerOptions {
  uint32_t address = 0;                 // network byte order; every socket is bound to it
  uint32_t power = 100;                 // announced in SLAVEHELLO
  std::optional<uint32_t> coordinator;  // announce SLAVEHELLO there unasked at start
  // Send every answer to this address (port 14896) instead of the source address of the
  // Datagram it answers. On one host with several loopback addresses an unbound sender's source
  // is 127.0.0.1, which need not be where the coordinator listens.
  std::optional<uint32_t> reply_to;
  // PING every this many seconds while a job works (0: never). The command line's default is
  // kDefaultPingIntervalS; a server made in a test pings only when told.
  uint32_t ping_interval_s = 0;
  std::string cache_directory;  // empty: a fresh temporary directory
  unsigned threads = 1;         // rows rendered in parallel (sent in order)
  // The most requests whose files the cache keeps (the least recently used go first, never the
  // running job's); 0: no limit.
  uint32_t cache_requests = kDefaultCacheRequests;
  // Also listen on the wildcard address (port 14640, SO_REUSEADDR), where broadcasts arrive.
  // Only CALLSLAVES is taken from there.
  bool wildcard_socket = true;
  FaultOptions faults;
  // How long a job waits for the coordinator's TCP connection after answering GETFILES, and for
  // RENDER after the upload. The coordinator's own limits are 30 s per command.
  int accept_timeout_ms = 45'000;
  int render_timeout_ms = 60'000;
};

// The slave's reach into the process, replaceable in tests.
struct ServerHooks {
  // Sleeps `micros` (a feigned delay), or less when `interrupt` is set meanwhile.
  std::function<void(int64_t micros, Event& interrupt)> sleep;
  // Ends the process at once with `code` (--die-after-rows). In tests it may return; the job
  // then ends as if the process had gone (the stream is closed, no reply is sent).
  std::function<void(int code)> exit_process;
  // The defaults: real sleeps, std::_Exit after flushing standard output.
  [[nodiscard]] static ServerHooks Real();
};

// The reference slave's heartbeat while it works, unless --ping-interval says otherwise: a
// coordinator tells a hung slave from a slow first row by the PINGs that stop.
inline constexpr uint32_t kDefaultPingIntervalS = 2;

// The exit code of --die-after-rows.
inline constexpr int kDieExitCode = 3;

}  // namespace dryx::slave
