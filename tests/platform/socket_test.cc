// The POSIX socket layer over loopback only (its row of the loopback table, ephemeral ports).
// The peer of the UDP tests is a plain POSIX socket, so the layer is checked against the
// kernel, not against itself.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <numeric>
#include <thread>
#include <vector>

#include "testing/addresses.h"

namespace dryx {
namespace {

constexpr int kBoundMs = 10000;

// Address n of this file's row of the loopback table.
uint32_t Own(uint32_t n) { return testing::At(testing::Site::kSockets, n); }
std::string OwnText(uint32_t n) { return testing::DottedAt(testing::Site::kSockets, n); }

uint32_t Loopback(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1);
  return a.s_addr;
}

sockaddr_in ToSockaddr(Endpoint e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = e.address;
  sa.sin_port = htons(e.port);
  return sa;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// A plain POSIX UDP socket bound to a loopback address and an ephemeral port.
class RawUdp {
 public:
  explicit RawUdp(const char* address) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa = ToSockaddr({Loopback(address), 0});
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << errno;
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    local_ = {sa.sin_addr.s_addr, ntohs(sa.sin_port)};
  }
  ~RawUdp() { close(fd_); }
  RawUdp(const RawUdp&) = delete;
  RawUdp& operator=(const RawUdp&) = delete;

  [[nodiscard]] Endpoint local() const { return local_; }

  void SendTo(std::span<const uint8_t> bytes, Endpoint to) {
    sockaddr_in sa = ToSockaddr(to);
    ASSERT_EQ(
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
        static_cast<ssize_t>(bytes.size()));
  }

  // One datagram (up to 2048 bytes) within the bound; empty on a time-out.
  std::vector<uint8_t> Receive(Endpoint& from) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, kBoundMs) != 1) return {};
    std::vector<uint8_t> buf(2048);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const ssize_t n =
        recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    from = {sa.sin_addr.s_addr, ntohs(sa.sin_port)};
    return buf;
  }

 private:
  int fd_;
  Endpoint local_;
};

std::unique_ptr<DatagramSocket> OpenBoundUdp(const char* address) {
  UdpOptions o;
  o.bind = true;
  o.local = {Loopback(address), 0};
  int error = -1;
  auto s = PosixNet().OpenUdp(o, error);
  EXPECT_NE(s, nullptr) << "error " << error;
  EXPECT_EQ(error, 0);
  return s;
}

// The layer's socket and a raw peer that knows each other's endpoints.
class UdpPair : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = OpenBoundUdp(OwnText(1).c_str());
    ASSERT_NE(socket_, nullptr);
    // Learn the socket's ephemeral port from the first datagram it sends.
    const std::vector<uint8_t> hello = Pattern(320, 1);
    ASSERT_EQ(socket_->SendTo(hello, peer_.local()), 0);
    ASSERT_EQ(peer_.Receive(socket_endpoint_), hello);
  }

  RawUdp peer_{OwnText(2).c_str()};
  std::unique_ptr<DatagramSocket> socket_;
  Endpoint socket_endpoint_;
};

TEST(AddressTest, NetworkOrderIsTheWireOrder) {
  const uint32_t a = HostToNetworkAddress(0x7F000001u);
  const auto* b = reinterpret_cast<const uint8_t*>(&a);
  EXPECT_EQ(b[0], 127);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 1);
  EXPECT_EQ(NetworkToHostAddress(a), 0x7F000001u);
  EXPECT_EQ(a, Loopback("127.0.0.1"));
}

TEST_F(UdpPair, SendsWholeDatagramFromItsBoundAddress) {
  EXPECT_EQ(socket_endpoint_.address, Own(1));
  EXPECT_NE(socket_endpoint_.port, 0);
  const std::vector<uint8_t> d = Pattern(320, 99);
  ASSERT_EQ(socket_->SendTo(d, peer_.local()), 0);
  Endpoint from;
  EXPECT_EQ(peer_.Receive(from), d);
  EXPECT_EQ(from, socket_endpoint_);
}

TEST_F(UdpPair, ReceivesWholeDatagramWithTheSendersAddress) {
  const std::vector<uint8_t> d = Pattern(320, 5);
  peer_.SendTo(d, socket_endpoint_);
  std::vector<uint8_t> buf(320);
  const ReceiveFromResult r = socket_->ReceiveFrom(buf, kBoundMs);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.bytes, 320u);
  EXPECT_EQ(r.full_length, 320u);
  EXPECT_EQ(buf, d);
  EXPECT_EQ(r.from, peer_.local());
}

TEST_F(UdpPair, LongerDatagramFillsTheBufferAndReportsEmsgsize) {
  const std::vector<uint8_t> d = Pattern(400, 3);
  peer_.SendTo(d, socket_endpoint_);
  std::vector<uint8_t> buf(320);
  const ReceiveFromResult r = socket_->ReceiveFrom(buf, kBoundMs);
  EXPECT_EQ(r.error, EMSGSIZE);
  EXPECT_EQ(r.bytes, 320u);
  EXPECT_EQ(r.full_length, 400u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), d.begin()));
  EXPECT_EQ(r.from, peer_.local());
}

TEST_F(UdpPair, ShorterDatagramReportsItsLength) {
  const std::vector<uint8_t> d = Pattern(10, 8);
  peer_.SendTo(d, socket_endpoint_);
  std::vector<uint8_t> buf(320, 0xEE);
  const ReceiveFromResult r = socket_->ReceiveFrom(buf, kBoundMs);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.bytes, 10u);
  EXPECT_EQ(r.full_length, 10u);
  EXPECT_TRUE(std::equal(d.begin(), d.end(), buf.begin()));
}

TEST_F(UdpPair, DatagramsArriveOneAtATime) {
  peer_.SendTo(Pattern(320, 1), socket_endpoint_);
  peer_.SendTo(Pattern(320, 2), socket_endpoint_);
  std::vector<uint8_t> buf(320);
  ASSERT_EQ(socket_->ReceiveFrom(buf, kBoundMs).error, 0);
  EXPECT_EQ(buf, Pattern(320, 1));
  ASSERT_EQ(socket_->ReceiveFrom(buf, kBoundMs).error, 0);
  EXPECT_EQ(buf, Pattern(320, 2));
}

TEST_F(UdpPair, TimedReceiveWithoutDatagramTimesOut) {
  std::vector<uint8_t> buf(320);
  EXPECT_EQ(socket_->ReceiveFrom(buf, 0).error, ETIMEDOUT);
  EXPECT_EQ(socket_->ReceiveFrom(buf, 10).error, ETIMEDOUT);
}

TEST_F(UdpPair, ReceiveAfterShutdownFailsAtOnce) {
  peer_.SendTo(Pattern(320, 1), socket_endpoint_);
  socket_->Shutdown();
  std::vector<uint8_t> buf(320);
  EXPECT_EQ(socket_->ReceiveFrom(buf, kInfinite).error, ESHUTDOWN);
}

TEST(UdpTest, UnboundSocketGetsAPortAtItsFirstSend) {
  int error = -1;
  auto s = PosixNet().OpenUdp(UdpOptions{}, error);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(error, 0);
  RawUdp peer(OwnText(3).c_str());
  ASSERT_EQ(s->SendTo(Pattern(320, 4), peer.local()), 0);
  Endpoint from;
  EXPECT_EQ(peer.Receive(from), Pattern(320, 4));
  EXPECT_NE(from.port, 0);
}

TEST(UdpTest, BindToATakenPortFails) {
  RawUdp taken(OwnText(4).c_str());
  UdpOptions o;
  o.bind = true;
  o.local = taken.local();
  int error = 0;
  EXPECT_EQ(PosixNet().OpenUdp(o, error), nullptr);
  EXPECT_EQ(error, EADDRINUSE);
}

TEST(UdpTest, BroadcastAndReuseOptionsOpen) {
  UdpOptions o;
  o.broadcast = true;
  o.reuse_address = true;
  o.bind = true;
  o.local = {Own(5), 0};
  int error = -1;
  EXPECT_NE(PosixNet().OpenUdp(o, error), nullptr);
  EXPECT_EQ(error, 0);
}

// A connected socket whose peer has no listener hears the refusal with the host that sent it:
// the peer's own address (the one a port-unreachable must come from to mean the peer is gone).
// Each kept error is taken once.
TEST(UdpTest, ARefusalComesWithItsOffender) {
  UdpOptions o;
  o.peer = {Own(8), 14640};  // nobody listens there
  int error = -1;
  auto s = PosixNet().OpenUdp(o, error);
  ASSERT_NE(s, nullptr);
  // Loopback answers within the send: the refusal is kept when the call returns.
  ASSERT_EQ(s->SendTo(Pattern(320, 5), o.peer), 0);
  const SendError e = s->TakeError();
  EXPECT_EQ(e.error, ECONNREFUSED);
  EXPECT_EQ(e.offender, Own(8));
  EXPECT_EQ(s->TakeError().error, 0);
}

// The descriptor of our connected TCP socket whose peer is `peer`, found among the process's
// descriptors so that its options can be read back.
int FindConnectedFd(Endpoint peer) {
  for (int fd = 3; fd < 4096; ++fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &sl) != 0) continue;
    if (sa.sin_addr.s_addr == peer.address && ntohs(sa.sin_port) == peer.port) return fd;
  }
  return -1;
}

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

class TcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int error = -1;
    listener_ = StreamListener::Listen({Own(1), 0}, error);
    ASSERT_NE(listener_, nullptr) << error;
    server_ = {Own(1), listener_->port()};
    ASSERT_NE(server_.port, 0);
  }

  // Connects a client and accepts it; both ends non-null on success.
  void Connect(const KeepAlive& keepalive = {}) {
    int error = -1;
    client_ = PosixNet().ConnectTcp(server_, kBoundMs, keepalive, error);
    ASSERT_NE(client_, nullptr) << error;
    EXPECT_EQ(error, 0);
    accepted_ = listener_->Accept(kBoundMs, error);
    ASSERT_NE(accepted_, nullptr) << error;
  }

  std::unique_ptr<StreamListener> listener_;
  Endpoint server_;
  std::unique_ptr<StreamSocket> client_;
  std::unique_ptr<StreamSocket> accepted_;
};

TEST_F(TcpTest, StreamCarriesBytesBothWays) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const std::vector<uint8_t> up = Pattern(1000, 11);
  EXPECT_EQ(client_->SendAll(up).error, 0);
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(256);
  while (got.size() < up.size()) {
    const IoResult r = accepted_->Receive(buf);
    ASSERT_EQ(r.error, 0);
    ASSERT_GT(r.bytes, 0u);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(r.bytes));
  }
  EXPECT_EQ(got, up);
  const std::vector<uint8_t> down = Pattern(9, 2);
  EXPECT_EQ(accepted_->SendAll(down).error, 0);
  std::vector<uint8_t> small(64);
  const IoResult r = client_->Receive(small);
  EXPECT_EQ(r.error, 0);
  ASSERT_EQ(r.bytes, 9u);
  EXPECT_TRUE(std::equal(down.begin(), down.end(), small.begin()));
}

// More than the socket buffers hold: SendAll must carry on after partial sends while the other
// side drains.
TEST_F(TcpTest, SendAllDeliversALargeBufferWhole) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const std::vector<uint8_t> big = Pattern(8 << 20, 3);
  IoResult sent;
  std::thread sender([&] { sent = client_->SendAll(big); });
  std::vector<uint8_t> got;
  got.reserve(big.size());
  std::vector<uint8_t> buf(64 * 1024);
  while (got.size() < big.size()) {
    const IoResult r = accepted_->Receive(buf);
    if (r.error != 0 || r.bytes == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(r.bytes));
  }
  sender.join();
  EXPECT_EQ(sent.error, 0);
  EXPECT_EQ(sent.bytes, big.size());
  EXPECT_TRUE(got == big);
}

TEST_F(TcpTest, PeerCloseReadsAsZeroBytes) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  accepted_.reset();
  std::vector<uint8_t> buf(16);
  const IoResult r = client_->Receive(buf);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.bytes, 0u);
}

TEST_F(TcpTest, ReceiveAfterOwnShutdownReportsIt) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  client_->Shutdown();
  std::vector<uint8_t> buf(16);
  EXPECT_EQ(client_->Receive(buf).error, ESHUTDOWN);
  EXPECT_EQ(client_->Send(buf).error, ESHUTDOWN);
}

// A peer that is alive but neither sends nor reads: the I/O limit ends both waits.
TEST_F(TcpTest, IoTimeoutEndsAReceiveAndASendThatWaitForAHungPeer) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  client_->SetIoTimeout(50);
  std::vector<uint8_t> buf(16);
  EXPECT_EQ(client_->Receive(buf).error, ETIMEDOUT);
  // The accepted side never reads: sending fills the buffers, then the send times out.
  const std::vector<uint8_t> big = Pattern(64 << 20, 5);
  const IoResult r = client_->SendAll(big);
  EXPECT_EQ(r.error, ETIMEDOUT);
  EXPECT_LT(r.bytes, big.size());
  // Bytes that do come are still received.
  const std::vector<uint8_t> down = Pattern(4, 1);
  ASSERT_EQ(accepted_->SendAll(down).error, 0);
  const IoResult got = client_->Receive(buf);
  EXPECT_EQ(got.error, 0);
  EXPECT_EQ(got.bytes, 4u);
}

// One scatter read fills the buffers in order and skips empty ones; rows of a strip arrive so.
TEST_F(TcpTest, ScatteredReceiveFillsTheBuffersInTurn) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const std::vector<uint8_t> up = Pattern(10, 7);
  ASSERT_EQ(accepted_->SendAll(up).error, 0);
  std::vector<uint8_t> a(3), b(4), c(5, 0xEE);
  const std::span<uint8_t> buffers[] = {a, {}, b, c};
  const IoResult r = client_->ReceiveScattered(buffers);
  EXPECT_EQ(r.error, 0);
  ASSERT_EQ(r.bytes, 10u);
  std::vector<uint8_t> got = a;
  got.insert(got.end(), b.begin(), b.end());
  got.insert(got.end(), c.begin(), c.begin() + 3);
  EXPECT_EQ(got, up);
  EXPECT_EQ(c[3], 0xEE);
  EXPECT_EQ(c[4], 0xEE);
}

// A scatter read tries the socket before it waits, and still returns when shut down meanwhile.
TEST_F(TcpTest, ScatteredReceiveEndsAtAShutdownAndAtThePeersClose) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::vector<uint8_t> buf(16);
  const std::span<uint8_t> buffers[] = {buf};
  IoResult waiting;
  std::thread receiver([&] { waiting = client_->ReceiveScattered(buffers); });
  client_->Shutdown();
  receiver.join();
  EXPECT_EQ(waiting.error, ESHUTDOWN);
  accepted_->Shutdown();
  ASSERT_NO_FATAL_FAILURE(Connect());
  accepted_.reset();
  const IoResult closed = client_->ReceiveScattered(buffers);
  EXPECT_EQ(closed.error, 0);
  EXPECT_EQ(closed.bytes, 0u);
}

// A stream without scatter reads (a test's fake) still serves one: into its first non-empty
// buffer.
TEST(StreamSocketTest, WithoutScatterReadsTheFirstNonEmptyBufferIsFilled) {
  class OneBuffer final : public StreamSocket {
   public:
    IoResult Send(std::span<const uint8_t> bytes) override { return {0, bytes.size()}; }
    IoResult Receive(std::span<uint8_t> buffer) override {
      sizes.push_back(buffer.size());
      buffer[0] = 9;
      return {0, 1};
    }
    void Shutdown() override {}
    std::vector<size_t> sizes;
  } s;
  std::vector<uint8_t> b(4), c(5);
  const std::span<uint8_t> buffers[] = {{}, b, c};
  const IoResult r = s.ReceiveScattered(buffers);
  EXPECT_EQ(r.bytes, 1u);
  EXPECT_EQ(s.sizes, std::vector<size_t>{4});
  EXPECT_EQ(b[0], 9);
}

TEST_F(TcpTest, KeepAliveSettingsReachTheSocket) {
  ASSERT_NO_FATAL_FAILURE(Connect(KeepAlive{true, 20, 5, 3}));
  const int fd = FindConnectedFd(server_);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 20);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
}

TEST_F(TcpTest, KeepAliveOffLeavesItOff) {
  ASSERT_NO_FATAL_FAILURE(Connect(KeepAlive{}));
  const int fd = FindConnectedFd(server_);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST(TcpConnectTest, NobodyListeningIsRefused) {
  int error = 0;
  Endpoint closed;
  {
    auto l = StreamListener::Listen({Own(6), 0}, error);
    ASSERT_NE(l, nullptr);
    closed = {Own(6), l->port()};
  }
  EXPECT_EQ(PosixNet().ConnectTcp(closed, kBoundMs, KeepAlive{}, error), nullptr);
  EXPECT_EQ(error, ECONNREFUSED);
}

// A listener whose accept queue is full drops further SYNs, so a connect to it stays pending:
// the one way to make a connect hang on loopback.
class FullListener : public ::testing::Test {
 protected:
  void SetUp() override {
    int error = -1;
    listener_ = StreamListener::Listen({Own(7), 0}, error);
    ASSERT_NE(listener_, nullptr);
    server_ = {Own(7), listener_->port()};
    // The queue of a backlog of 16 holds 17; a few more to be sure whatever the kernel's slack.
    for (int i = 0; i < 64; ++i) {
      auto s = PosixNet().ConnectTcp(server_, 200, KeepAlive{}, error);
      if (!s) break;
      filler_.push_back(std::move(s));
    }
    ASSERT_LT(filler_.size(), 64u) << "the listener's queue never filled";
  }

  std::unique_ptr<StreamListener> listener_;
  Endpoint server_;
  std::vector<std::unique_ptr<StreamSocket>> filler_;
};

TEST_F(FullListener, ConnectGivesUpAtItsTimeLimit) {
  int error = 0;
  EXPECT_EQ(PosixNet().ConnectTcp(server_, 50, KeepAlive{}, error), nullptr);
  EXPECT_EQ(error, ETIMEDOUT);
}

TEST_F(FullListener, ConnectEndsWhenTheCancelEventIsSet) {
  Event cancel(ResetMode::kManual);
  int error = 0;
  std::unique_ptr<StreamSocket> s;
  std::thread connector(
      [&] { s = PosixNet().ConnectTcp(server_, 60000, KeepAlive{}, error, &cancel); });
  cancel.Set();
  connector.join();  // a connect that ignored the event would hold this for a minute
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(error, ECANCELED);
}

TEST_F(TcpTest, AcceptWithoutClientTimesOut) {
  int error = 0;
  EXPECT_EQ(listener_->Accept(10, error), nullptr);
  EXPECT_EQ(error, ETIMEDOUT);
}

TEST_F(TcpTest, ListenerShutdownEndsABlockedAccept) {
  int error = 0;
  std::unique_ptr<StreamSocket> s;
  std::thread acceptor([&] { s = listener_->Accept(kBoundMs, error); });
  listener_->Shutdown();
  acceptor.join();
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(error, ESHUTDOWN);
}

}  // namespace
}  // namespace dryx
