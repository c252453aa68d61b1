// A scripted coordinator stand-in: it sends a slave the Datagrams a job would send, from its
// own loopback address and port 14896 (where the slave answers), and plays the job's side of
// the TCP connection, from that address too. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "wire/protocol.h"

namespace dryx::slave::testing {

// A file to list in GETFILES and to upload after SENDFILES.
struct UploadFile {
  std::string path;                     // as listed (any separators)
  std::string bytes;                    // what is uploaded
  std::optional<uint32_t> listed_size;  // the size listed; default: bytes.size()
  [[nodiscard]] uint32_t size() const {
    return listed_size.value_or(static_cast<uint32_t>(bytes.size()));
  }
};

// The job's side of the TCP connection. A watchdog shuts the stream after kStreamLimitMs, so a
// slave that misbehaves fails the test instead of blocking it.
class JobConnection {
 public:
  static constexpr int kStreamLimitMs = 30'000;

  explicit JobConnection(std::unique_ptr<StreamSocket> stream) : stream_(std::move(stream)) {
    watchdog_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!done_cv_.wait_for(lock, std::chrono::milliseconds(kStreamLimitMs),
                             [this] { return done_; })) {
        ADD_FAILURE() << "the job's stream was still open after " << kStreamLimitMs << " ms";
        stream_->Shutdown();
      }
    });
  }
  ~JobConnection() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    done_cv_.notify_all();
    watchdog_.join();
  }
  JobConnection(const JobConnection&) = delete;
  JobConnection& operator=(const JobConnection&) = delete;

  void Upload(const std::vector<UploadFile>& files) {
    for (const UploadFile& f : files) {
      const auto* p = reinterpret_cast<const uint8_t*>(f.bytes.data());
      ASSERT_EQ(stream_->SendAll(std::span<const uint8_t>(p, f.bytes.size())).error, 0);
    }
  }
  // Reads until `n` bytes are in or the stream ends; returns what came.
  std::vector<uint8_t> Read(size_t n) {
    std::vector<uint8_t> out(n);
    size_t done = 0;
    while (done < n) {
      const IoResult r = stream_->Receive(std::span<uint8_t>(out.data() + done, n - done));
      if (r.error != 0 || r.bytes == 0) break;
      done += r.bytes;
    }
    out.resize(done);
    return out;
  }
  // True when the stream ends (orderly or by reset) before another byte comes.
  bool EndsNow() {
    uint8_t byte = 0;
    return stream_->Receive(std::span<uint8_t>(&byte, 1)).bytes == 0;
  }
  // Ends the connection from the job's side, as a coordinator does after STOPTHREAD.
  void Close() { stream_->Shutdown(); }

 private:
  std::unique_ptr<StreamSocket> stream_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread watchdog_;
};

class FakeCoordinator {
 public:
  static constexpr int kWaitMs = 10'000;

  FakeCoordinator(uint32_t own_address, uint32_t slave_address)
      : own_(own_address), slave_(slave_address) {
    int error = 0;
    UdpOptions o{false, false, true, Endpoint{own_address, kCoordinatorUdpPort}};
    udp_ = PosixNet().OpenUdp(o, error);
    EXPECT_NE(udp_, nullptr) << "cannot bind the coordinator stand-in: " << error;
  }

  [[nodiscard]] uint32_t address() const { return own_; }

  void Send(const Datagram& d) { SendRaw(d.bytes); }
  void SendRaw(std::span<const uint8_t> bytes) {
    ASSERT_NE(udp_, nullptr);
    ASSERT_EQ(udp_->SendTo(bytes, Endpoint{slave_, kSlaveUdpPort}), 0);
  }

  // The next Datagram that arrives, which must come from the slave's address and port 14640
  // and be 320 bytes long.
  std::optional<Datagram> Receive(int timeout_ms = kWaitMs) {
    if (udp_ == nullptr) return std::nullopt;
    Datagram d;
    const ReceiveFromResult r = udp_->ReceiveFrom(d.bytes, timeout_ms);
    if (r.error != 0) return std::nullopt;
    EXPECT_EQ(r.full_length, kDatagramSize);
    EXPECT_EQ(DottedAddress(r.from.address), DottedAddress(slave_));
    EXPECT_EQ(r.from.port, kSlaveUdpPort);
    return d;
  }
  // Receives and checks the type; returns the Datagram (zeros when none came).
  Datagram Expect(uint32_t type, int timeout_ms = kWaitMs) {
    std::optional<Datagram> d = Receive(timeout_ms);
    EXPECT_TRUE(d.has_value()) << "no reply, expected type " << type;
    if (!d) return Datagram{};
    EXPECT_EQ(d->type(), type);
    return *d;
  }
  // Proves that nothing else was sent before: a CALLSLAVES must be answered by the very next
  // Datagram, the SLAVEHELLO. (The slave handles its Datagrams one after another.)
  void ExpectNothingPending() {
    Send(MakeDatagram(kCallSlaves));
    std::optional<Datagram> d = Receive();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->type(), kSlaveHello) << "an unexpected Datagram of type " << d->type();
  }

  static Datagram GetFiles(uint32_t serial, uint32_t request_id,
                           const std::vector<UploadFile>& files) {
    std::vector<GetFilesEntry> entries;
    for (const UploadFile& f : files) entries.push_back({f.size(), f.path});
    Datagram d;
    EXPECT_TRUE(BuildGetFiles(serial, request_id, entries, d));
    return d;
  }
  static Datagram Render(uint32_t serial, const std::string& text) {
    Datagram d;
    EXPECT_TRUE(BuildRender(serial, text, d)) << text;
    return d;
  }

  // The job's TCP connection to the slave's port 15152, from the stand-in's own address, as a
  // coordinator connects from its listening address.
  std::unique_ptr<JobConnection> Connect() {
    int error = 0;
    auto s = PosixNet().ConnectTcpFrom(own_, Endpoint{slave_, kSlaveTcpPort}, kWaitMs, KeepAlive{},
                                       error);
    EXPECT_NE(s, nullptr) << "cannot connect: " << error;
    return s == nullptr ? nullptr : std::make_unique<JobConnection>(std::move(s));
  }

 private:
  uint32_t own_;
  uint32_t slave_;
  std::unique_ptr<DatagramSocket> udp_;
};

}  // namespace dryx::slave::testing
