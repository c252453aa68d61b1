// Sockets: our thin layer over POSIX IPv4 sockets, and the NetEnv through which the coordinator
// opens them, so tests can put fakes at this edge.
//
// Results come by return value: 0 or an `errno` number (the "last error" that diagnostics
// print). Every socket is RAII: destroying it closes it. Shutdown() may be called from another
// thread while the owner is blocked in a receive or send; the blocked call then returns at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/event.h"

namespace dryx {

// An IPv4 endpoint: address in network byte order (as SlaveRecord keeps it), port as on the wire.
struct Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Network-order form of a host-order address (0x7F000001 -> 127.0.0.1).
[[nodiscard]] uint32_t HostToNetworkAddress(uint32_t host_order);
[[nodiscard]] uint32_t NetworkToHostAddress(uint32_t network_order);

struct IoResult {
  int error = 0;     // 0, or an errno value
  size_t bytes = 0;  // bytes moved (0 with error 0 on a receive: the peer closed / shut down)
  // The call's own time limit ran out (error ETIMEDOUT), as opposed to a connection that failed
  // with ETIMEDOUT (a keepalive that found the peer gone).
  bool waited_out = false;
};

struct ReceiveFromResult {
  int error = 0;           // 0, EMSGSIZE for a datagram longer than the buffer, or errno
  size_t bytes = 0;        // bytes stored in the buffer
  size_t full_length = 0;  // the datagram's real length (MSG_TRUNC)
  Endpoint from;
};

// An error the system kept for an earlier send of a UDP socket: the errno value and the host
// that reported it (an ICMP message's sender, network byte order; 0 when the system did not
// say).
struct SendError {
  int error = 0;
  uint32_t offender = 0;
};

// A UDP socket.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  [[nodiscard]] virtual int SendTo(std::span<const uint8_t> bytes, Endpoint to) = 0;
  // Waits up to `timeout_ms` (kInfinite: no limit) for one datagram. A datagram longer than the
  // buffer fills the buffer and reports EMSGSIZE. ETIMEDOUT on a time-out; ESHUTDOWN once
  // Shutdown() was called.
  [[nodiscard]] virtual ReceiveFromResult ReceiveFrom(std::span<uint8_t> buffer,
                                                      int timeout_ms = kInfinite) = 0;
  virtual void Shutdown() = 0;
  // The oldest error the system reported for an earlier send and has kept since, taken by the
  // call (a second call gives the next one); error 0 when none is left. Only a socket connected
  // to its peer (UdpOptions::peer) hears of one: a "port unreachable" makes it ECONNREFUSED.
  // The system takes such a message from any host that quotes our datagram, so `offender` says
  // which host sent it (the IP_RECVERR offender): only the peer's own address tells that no
  // process listens there. Never blocks. A socket that hears no such errors reports none.
  [[nodiscard]] virtual SendError TakeError() { return {}; }
};

// The most buffers that one ReceiveScattered fills (well under the system's limit).
inline constexpr size_t kMaxScatterBuffers = 256;

// A connected TCP stream.
class StreamSocket {
 public:
  virtual ~StreamSocket() = default;
  // One send; may move fewer bytes than given. EPIPE-style errors come back as error.
  [[nodiscard]] virtual IoResult Send(std::span<const uint8_t> bytes) = 0;
  // Sends everything (or fails).
  [[nodiscard]] IoResult SendAll(std::span<const uint8_t> bytes);
  // One receive; bytes 0 with error 0 means the peer closed the stream.
  [[nodiscard]] virtual IoResult Receive(std::span<uint8_t> buffer) = 0;
  // One receive into several buffers in turn (a scatter read): the bytes that have come, up to
  // their total size, fill the buffers in order. Results as for Receive. The stream's reader
  // gets several rows from one call where they have come. A socket without scatter reads
  // receives into the first non-empty buffer only; none fills more than kMaxScatterBuffers.
  [[nodiscard]] virtual IoResult ReceiveScattered(std::span<const std::span<uint8_t>> buffers);
  // Limits how long each later Receive or Send waits for the peer (kInfinite, the default: no
  // limit); a call that waits longer reports ETIMEDOUT. Keepalive cannot tell a peer that is
  // alive but neither sends nor reads, because its system answers the probes; this limit can.
  // A socket that has no such limit ignores the call.
  virtual void SetIoTimeout(int timeout_ms) { (void)timeout_ms; }
  // The error the connection ran into while no call was waiting on it (a keepalive that found
  // the peer gone, a reset), taken: a second call answers 0 unless another came. 0: none. A
  // socket that cannot tell answers 0.
  [[nodiscard]] virtual int TakePendingError() { return 0; }
  virtual void Shutdown() = 0;
};

struct KeepAlive {
  bool enabled = false;
  int idle_s = 20;
  int interval_s = 5;
  int probes = 3;
};

struct UdpOptions {
  bool broadcast = false;      // SO_BROADCAST
  bool reuse_address = false;  // SO_REUSEADDR
  bool bind = false;           // bind to `local` (port 0: the system picks one)
  Endpoint local;
  // Connected to `peer` after the bind (address 0: not connected). It then receives only from
  // the peer, and hears the errors reported for what it sent, each with the host that reported
  // it (TakeError).
  Endpoint peer{};
};

// Where the coordinator gets its sockets. The POSIX one is the real network; tests may wrap it.
class NetEnv {
 public:
  virtual ~NetEnv() = default;
  // Opens a UDP socket; on failure returns null and sets `error`.
  [[nodiscard]] virtual std::unique_ptr<DatagramSocket> OpenUdp(const UdpOptions& options,
                                                                int& error) = 0;
  // Connects a TCP socket within `timeout_ms` (kInfinite: no limit); on failure returns null and
  // sets `error` (ETIMEDOUT for the time limit). `cancel`, when not null and set, aborts the wait
  // (ECANCELED).
  [[nodiscard]] virtual std::unique_ptr<StreamSocket> ConnectTcp(Endpoint to, int timeout_ms,
                                                                 const KeepAlive& keepalive,
                                                                 int& error,
                                                                 Event* cancel = nullptr) = 0;
  // ConnectTcp from the local address `from` (network order; any port), so that the peer sees
  // the connection come from that address. 0, or a network that cannot bind (the default), is
  // ConnectTcp.
  [[nodiscard]] virtual std::unique_ptr<StreamSocket> ConnectTcpFrom(uint32_t from, Endpoint to,
                                                                     int timeout_ms,
                                                                     const KeepAlive& keepalive,
                                                                     int& error,
                                                                     Event* cancel = nullptr) {
    (void)from;
    return ConnectTcp(to, timeout_ms, keepalive, error, cancel);
  }
};

// The process's real network.
[[nodiscard]] NetEnv& PosixNet();

// A listening TCP socket (the reference slave's side).
class StreamListener {
 public:
  // Binds and listens on `local`; null with `error` set on failure. SO_REUSEADDR is set.
  [[nodiscard]] static std::unique_ptr<StreamListener> Listen(Endpoint local, int& error);
  ~StreamListener();
  // Waits up to `timeout_ms` for a connection; null with `error` (ETIMEDOUT, ESHUTDOWN) else.
  // `peer`, when given, receives the connection's remote address.
  [[nodiscard]] std::unique_ptr<StreamSocket> Accept(int timeout_ms, int& error,
                                                     Endpoint* peer = nullptr);
  void Shutdown();
  [[nodiscard]] uint16_t port() const;

 private:
  explicit StreamListener(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace dryx
