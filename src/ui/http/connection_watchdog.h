// ConnectionWatchdog: bounds the whole time of each connection to the web side. httplib bounds
// each read and write (a client silent for the read timeout is dropped) but not a connection's
// life, so a client trickling a byte now and then would hold a thread for ever. The watchdog
// looks at the process's open sockets once a second (/proc/self/fd), notes when it first saw
// each connection to the web side's address and port, and shuts down (shutdown(2), on a dup of
// the descriptor, so that a descriptor closed and reused meanwhile is never touched) those older
// than the limit; httplib then sees its socket fail and closes it as it closes any other.
//
// Event streams live longer by design: their handler registers the stream's peer (address and
// port) for the stream limit instead, and takes it back when the stream ends.
//
// Thread-safety: Start/Stop on the front end's thread; MarkStream/UnmarkStream from any handler.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace dryx {

class ConnectionWatchdog {
 public:
  // Connections to `address` (network order) : `port` are cut after `connection_max_s`, event
  // streams after `stream_max_s`.
  ConnectionWatchdog(uint32_t address, int port, int connection_max_s, int stream_max_s);
  ~ConnectionWatchdog();  // Stop()
  ConnectionWatchdog(const ConnectionWatchdog&) = delete;
  ConnectionWatchdog& operator=(const ConnectionWatchdog&) = delete;

  [[nodiscard]] bool Start();
  void Stop();  // idempotent

  // The stream from `ip`:`port` (as httplib's Request gives them) gets the stream limit.
  void MarkStream(const std::string& ip, int port);
  void UnmarkStream(const std::string& ip, int port);

  // One look: cuts what is over its limit at `now_s` (steady seconds); returns how many were cut.
  int Sweep(double now_s);

 private:
  using Peer = std::pair<uint32_t, uint16_t>;  // network order, host order
  uint32_t Watch(CancelToken& cancel);

  const uint32_t address_;
  const int port_;
  const double connection_max_s_;
  const double stream_max_s_;
  Mutex mu_;
  std::map<Peer, int> streams_ GUARDED_BY(mu_);  // peers of event streams, counted
  std::map<uint64_t, double> first_seen_;        // socket inode -> first seen; Sweep's alone
  Event wake_{ResetMode::kAutomatic};
  std::unique_ptr<Thread> thread_;
};

}  // namespace dryx
