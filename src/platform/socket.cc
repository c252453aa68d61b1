#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace dryx {

uint32_t HostToNetworkAddress(uint32_t host_order) { return htonl(host_order); }
uint32_t NetworkToHostAddress(uint32_t network_order) { return ntohl(network_order); }

IoResult StreamSocket::SendAll(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    IoResult r = Send(bytes.subspan(done));
    if (r.error != 0) return {r.error, done};
    done += r.bytes;
  }
  return {0, done};
}

IoResult StreamSocket::ReceiveScattered(std::span<const std::span<uint8_t>> buffers) {
  for (const std::span<uint8_t> b : buffers) {
    if (!b.empty()) return Receive(b);
  }
  return {0, 0};
}

namespace {

sockaddr_in ToSockaddr(Endpoint e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = e.address;
  sa.sin_port = htons(e.port);
  return sa;
}

Endpoint FromSockaddr(const sockaddr_in& sa) {
  return Endpoint{sa.sin_addr.s_addr, ntohs(sa.sin_port)};
}

int SetInt(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

// An fd plus an eventfd that Shutdown() signals, so every wait here can be woken from another
// thread without racing a close.
class Waitable {
 public:
  explicit Waitable(int fd) : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waitable() {
    if (fd_ >= 0) close(fd_);
    if (wake_ >= 0) close(wake_);
  }
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  int fd() const { return fd_; }
  bool shut() const { return shut_.load(std::memory_order_acquire); }

  void Shutdown() {
    shut_.store(true, std::memory_order_release);
    ::shutdown(fd_, SHUT_RDWR);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }

  // Waits for `events` on the fd. 0 when ready; ETIMEDOUT, ESHUTDOWN or errno otherwise.
  int WaitFor(short events, int timeout_ms) const {
    pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (shut()) return ESHUTDOWN;
      int left = -1;
      if (timeout_ms >= 0) {
        auto d = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        left = d.count() < 0 ? 0 : static_cast<int>(d.count());
      }
      const int r = poll(p, 2, left);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return errno;
      if (shut()) return ESHUTDOWN;
      if (r == 0) return ETIMEDOUT;
      if (p[0].revents != 0) return 0;
    }
  }

 private:
  int fd_;
  int wake_;
  std::atomic<bool> shut_{false};
};

class PosixDatagramSocket final : public DatagramSocket {
 public:
  explicit PosixDatagramSocket(int fd) : w_(fd) {}

  int SendTo(std::span<const uint8_t> bytes, Endpoint to) override {
    sockaddr_in sa = ToSockaddr(to);
    const ssize_t n = sendto(w_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return n < 0 ? errno : 0;
  }

  ReceiveFromResult ReceiveFrom(std::span<uint8_t> buffer, int timeout_ms) override {
    ReceiveFromResult out;
    out.error = w_.WaitFor(POLLIN, timeout_ms);
    if (out.error != 0) return out;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const ssize_t n = recvfrom(w_.fd(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) {
      out.error = (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
      if (w_.shut()) out.error = ESHUTDOWN;
      return out;
    }
    out.from = FromSockaddr(sa);
    out.full_length = static_cast<size_t>(n);
    out.bytes = std::min(out.full_length, buffer.size());
    if (out.full_length > buffer.size()) out.error = EMSGSIZE;
    return out;
  }

  void Shutdown() override { w_.Shutdown(); }

  SendError TakeError() override {
    // The error queue first (IP_RECVERR): each ICMP error with the host that sent it. Taking the
    // last one clears the socket's pending error as well.
    std::array<uint8_t, 512> control{};
    uint8_t quoted[1];
    iovec iov{quoted, sizeof quoted};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    if (recvmsg(w_.fd(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
        auto* ee = reinterpret_cast<sock_extended_err*>(CMSG_DATA(c));
        SendError e{static_cast<int>(ee->ee_errno), 0};
        if (ee->ee_origin == SO_EE_ORIGIN_ICMP) {
          sockaddr_in from{};
          std::memcpy(&from, SO_EE_OFFENDER(ee), sizeof from);
          e.offender = from.sin_addr.s_addr;
        }
        return e;
      }
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(w_.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return {errno, 0};
    return {err, 0};
  }

 private:
  Waitable w_;
};

class PosixStreamSocket final : public StreamSocket {
 public:
  explicit PosixStreamSocket(int fd) : w_(fd) {}

  IoResult Send(std::span<const uint8_t> bytes) override {
    const int timeout_ms = io_timeout_ms_.load(std::memory_order_relaxed);
    for (;;) {
      if (int e = w_.WaitFor(POLLOUT, timeout_ms); e != 0) return {e, 0, e == ETIMEDOUT};
      const ssize_t n = send(w_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return {0, static_cast<size_t>(n)};
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return {errno, 0};
    }
  }

  IoResult Receive(std::span<uint8_t> buffer) override {
    iovec v{buffer.data(), buffer.size()};
    return ReceiveInto({&v, 1});
  }

  IoResult ReceiveScattered(std::span<const std::span<uint8_t>> buffers) override {
    std::array<iovec, kMaxScatterBuffers> v{};
    size_t n = 0;
    for (const std::span<uint8_t> b : buffers) {
      if (n == v.size()) break;
      if (!b.empty()) v[n++] = iovec{b.data(), b.size()};
    }
    return ReceiveInto({v.data(), n});
  }

  void SetIoTimeout(int timeout_ms) override {
    io_timeout_ms_.store(timeout_ms, std::memory_order_relaxed);
  }

  int TakePendingError() override {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(w_.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }

  void Shutdown() override { w_.Shutdown(); }

 private:
  // The receive is tried first and the wait comes only when nothing is there, so a stream that
  // keeps the socket filled costs one call per receive, not a poll and a call.
  IoResult ReceiveInto(std::span<iovec> v) {
    if (v.empty()) return {0, 0};
    const int timeout_ms = io_timeout_ms_.load(std::memory_order_relaxed);
    for (bool waited = false;; waited = true) {
      if (w_.shut()) return {ESHUTDOWN, 0};
      if (waited) {
        if (int e = w_.WaitFor(POLLIN, timeout_ms); e != 0) return {e, 0, e == ETIMEDOUT};
      }
      msghdr m{};
      m.msg_iov = v.data();
      m.msg_iovlen = v.size();
      const ssize_t n = recvmsg(w_.fd(), &m, MSG_DONTWAIT);
      if (n >= 0) {
        if (n == 0 && w_.shut()) return {ESHUTDOWN, 0};
        return {0, static_cast<size_t>(n)};
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return {errno, 0};
    }
  }

  Waitable w_;
  std::atomic<int> io_timeout_ms_{kInfinite};
};

int ApplyKeepAlive(int fd, const KeepAlive& k) {
  if (!k.enabled) return 0;
  int e = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  if (e == 0) e = SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, k.idle_s);
  if (e == 0) e = SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, k.interval_s);
  if (e == 0) e = SetInt(fd, IPPROTO_TCP, TCP_KEEPCNT, k.probes);
  return e;
}

// Waits for a non-blocking connect to finish, or for `cancel`.
int AwaitConnect(int fd, int timeout_ms, Event* cancel) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (cancel != nullptr && cancel->IsSet()) return ECANCELED;
    auto left = timeout_ms < 0 ? 20L
                               : std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    // Short slices so a cancel is seen promptly without another descriptor.
    const int r = poll(&p, 1, static_cast<int>(std::min<long>(left, 20)));
    if (r < 0 && errno != EINTR) return errno;
    if (r > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
      return err;
    }
  }
}

class PosixNetEnv final : public NetEnv {
 public:
  std::unique_ptr<DatagramSocket> OpenUdp(const UdpOptions& o, int& error) override {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = errno;
      return nullptr;
    }
    auto s = std::make_unique<PosixDatagramSocket>(fd);
    error = 0;
    if (o.broadcast) error = SetInt(fd, SOL_SOCKET, SO_BROADCAST, 1);
    if (error == 0 && o.reuse_address) error = SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (error == 0 && o.bind) {
      sockaddr_in sa = ToSockaddr(o.local);
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) error = errno;
    }
    if (error == 0 && o.peer.address != 0) {
      // Errors then come with the host that reported them (TakeError).
      error = SetInt(fd, SOL_IP, IP_RECVERR, 1);
    }
    if (error == 0 && o.peer.address != 0) {
      sockaddr_in sa = ToSockaddr(o.peer);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) error = errno;
    }
    if (error != 0) return nullptr;
    return s;
  }

  std::unique_ptr<StreamSocket> ConnectTcp(Endpoint to, int timeout_ms, const KeepAlive& k,
                                           int& error, Event* cancel) override {
    return ConnectTcpFrom(0, to, timeout_ms, k, error, cancel);
  }

  std::unique_ptr<StreamSocket> ConnectTcpFrom(uint32_t from, Endpoint to, int timeout_ms,
                                               const KeepAlive& k, int& error,
                                               Event* cancel) override {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      error = errno;
      return nullptr;
    }
    auto s = std::make_unique<PosixStreamSocket>(fd);
    error = ApplyKeepAlive(fd, k);
    if (error != 0) return nullptr;
    if (from != 0) {
      sockaddr_in local = ToSockaddr(Endpoint{from, 0});
      if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        error = errno;
        return nullptr;
      }
    }
    sockaddr_in sa = ToSockaddr(to);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      error = errno == EINPROGRESS ? AwaitConnect(fd, timeout_ms, cancel) : errno;
      if (error != 0) return nullptr;
    }
    return s;
  }
};

}  // namespace

NetEnv& PosixNet() {
  static PosixNetEnv env;
  return env;
}

std::unique_ptr<StreamListener> StreamListener::Listen(Endpoint local, int& error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  std::unique_ptr<StreamListener> l(new StreamListener(fd));
  error = SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_in sa = ToSockaddr(local);
  if (error == 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) error = errno;
  if (error == 0 && listen(fd, 16) != 0) error = errno;
  if (error != 0) return nullptr;
  return l;
}

StreamListener::~StreamListener() { close(fd_); }

std::unique_ptr<StreamSocket> StreamListener::Accept(int timeout_ms, int& error, Endpoint* peer) {
  pollfd p{fd_, POLLIN, 0};
  const int r = poll(&p, 1, timeout_ms);
  if (r == 0) {
    error = ETIMEDOUT;
    return nullptr;
  }
  if (r < 0) {
    error = errno;
    return nullptr;
  }
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  const int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    error = errno == EINVAL ? ESHUTDOWN : errno;
    return nullptr;
  }
  if (peer != nullptr) *peer = FromSockaddr(sa);
  error = 0;
  return std::make_unique<PosixStreamSocket>(fd);
}

void StreamListener::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

uint16_t StreamListener::port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

}  // namespace dryx
