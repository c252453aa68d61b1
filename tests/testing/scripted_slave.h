// ScriptedSlave: an in-process stand-in for a render slave, for protocol-level tests of the
// coordinator. It binds UDP ADDR:14640 and TCP ADDR:15152 on its own loopback address, records
// every datagram that reaches its UDP port byte for byte (with its real length and sender), and
// otherwise does only what the test tells it: announce itself, answer a command, accept the
// job's connection, read the upload, send rows, close. Nothing is answered on its own, so a test
// can leave a command unanswered, answer only a later copy, or send garbage.
//
// Every wait is bounded: a datagram wait takes a time limit, and a job connection has a watchdog
// that shuts the stream down when one read or write outlasts its limit, so a coordinator that
// misbehaves fails the test instead of hanging it.
//
// Threads: one receiving thread (started by the constructor, joined by the destructor); every
// other member is called from the test's thread. The record is guarded by `mu_`.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "testing/cpu_time.h"
#include "wire/protocol.h"

namespace dryx::testing {

// One datagram as it reached the scripted slave.
struct ReceivedDatagram {
  std::vector<uint8_t> bytes;  // what was stored (at most 2048 bytes)
  size_t full_length = 0;      // the datagram's real length
  Endpoint from;

  // The first 320 bytes as a Datagram (zeros where the datagram was shorter).
  [[nodiscard]] Datagram datagram() const {
    Datagram d;
    for (size_t i = 0; i < bytes.size() && i < kDatagramSize; ++i) d.bytes[i] = bytes[i];
    return d;
  }
  [[nodiscard]] uint32_t type() const { return datagram().type(); }
};

// The job's TCP connection as the slave sees it. A watchdog shuts the stream down when one
// operation takes longer than its limit; the operation then reports what it got.
class JobStream {
 public:
  explicit JobStream(std::unique_ptr<StreamSocket> stream) : stream_(std::move(stream)) {
    watchdog_ = std::thread([this] { Watch(); });
  }
  ~JobStream() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
  }
  JobStream(const JobStream&) = delete;
  JobStream& operator=(const JobStream&) = delete;

  // Reads until `n` bytes came, the stream ended or `timeout_ms` passed; returns what came.
  std::vector<uint8_t> Read(size_t n, int timeout_ms) {
    Arm(timeout_ms);
    std::vector<uint8_t> out(n);
    size_t have = 0;
    while (have < n) {
      const IoResult r = stream_->Receive(std::span<uint8_t>(out).subspan(have));
      if (r.error != 0 || r.bytes == 0) break;
      have += r.bytes;
    }
    Disarm();
    out.resize(have);
    return out;
  }
  // True when the peer ends the stream (closes it) within `timeout_ms` without sending another
  // byte; `extra` receives whatever bytes did come before the end.
  bool EndsWithin(int timeout_ms, std::vector<uint8_t>* extra = nullptr) {
    Arm(timeout_ms);
    std::vector<uint8_t> got;
    bool ended = false;
    for (;;) {
      uint8_t buf[4096];
      const IoResult r = stream_->Receive(buf);
      if (r.error != 0 || r.bytes == 0) {
        ended = !Fired();  // a watchdog shutdown is not the peer's end
        break;
      }
      got.insert(got.end(), buf, buf + r.bytes);
    }
    Disarm();
    if (extra) *extra = got;
    return ended && got.empty();
  }
  // Sends all of `bytes` within `timeout_ms`, handing the system at most `chunk` bytes a call
  // (a sender's own rhythm; the watchdog is armed once for all of them). False when a send
  // failed.
  bool Send(std::span<const uint8_t> bytes, int timeout_ms, size_t chunk = SIZE_MAX) {
    Arm(timeout_ms);
    bool ok = true;
    for (size_t at = 0; ok && at < bytes.size(); at += chunk) {
      ok = stream_->SendAll(bytes.subspan(at, std::min(chunk, bytes.size() - at))).error == 0;
    }
    Disarm();
    return ok;
  }
  // Ends the stream from the slave's side.
  void Close() { stream_->Shutdown(); }
  // The CPU seconds of the stream's watchdog thread so far (a benchmark takes a stand-in
  // slave's own threads out of the process's CPU with it).
  [[nodiscard]] double watchdog_cpu_seconds() { return ThreadCpuSeconds(watchdog_); }

 private:
  void Arm(int timeout_ms) {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    armed_ = true;
    fired_ = false;
    cv_.notify_all();
  }
  void Disarm() {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = false;
  }
  bool Fired() {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }
  void Watch() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!closing_) {
      if (!armed_) {
        cv_.wait(lock);
        continue;
      }
      if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ &&
          std::chrono::steady_clock::now() >= deadline_) {
        fired_ = true;
        armed_ = false;
        stream_->Shutdown();
      }
    }
  }

  std::unique_ptr<StreamSocket> stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  bool armed_ = false;
  bool fired_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::thread watchdog_;
};

class ScriptedSlave {
 public:
  // Binds ADDR:14640 (UDP, SO_REUSEADDR so that it coexists with slaves that listen on the
  // wildcard address) and ADDR:15152 (TCP). `address` is in network byte order.
  explicit ScriptedSlave(uint32_t address) : address_(address) {
    int error = 0;
    UdpOptions o;
    o.bind = true;
    o.reuse_address = true;
    o.local = {address, kSlaveUdpPort};
    udp_ = PosixNet().OpenUdp(o, error);
    if (!udp_) {
      error_ =
          "cannot bind UDP " + DottedAddress(address) + ":14640, error " + std::to_string(error);
      return;
    }
    listener_ = StreamListener::Listen({address, kSlaveTcpPort}, error);
    if (!listener_) {
      error_ = "cannot listen on TCP " + DottedAddress(address) + ":15152, error " +
               std::to_string(error);
      return;
    }
    receiver_ = std::thread([this] { ReceiveLoop(); });
  }
  ~ScriptedSlave() {
    if (udp_) udp_->Shutdown();
    if (receiver_.joinable()) receiver_.join();
  }
  ScriptedSlave(const ScriptedSlave&) = delete;
  ScriptedSlave& operator=(const ScriptedSlave&) = delete;

  // Empty when both sockets are bound; else why not.
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] uint32_t address() const { return address_; }
  // The CPU seconds of the receiving thread so far (for benchmarks).
  [[nodiscard]] double receiver_cpu_seconds() { return ThreadCpuSeconds(receiver_); }

  // SLAVEHELLO with `power` to the coordinator at `coordinator` (port 14896). Later replies go
  // to the same coordinator.
  void Announce(uint32_t coordinator, uint32_t power) {
    coordinator_ = coordinator;
    Datagram hello = MakeDatagram(kSlaveHello);
    hello.set_argument(power);
    Send(hello);
  }
  // Where later datagrams go (the coordinator's address), without announcing anything.
  void set_coordinator(uint32_t coordinator) { coordinator_ = coordinator; }
  // A Datagram of `type` (serial and argument as given) to the coordinator.
  void Reply(uint32_t type, uint32_t argument = 0, uint32_t serial = 0) {
    Datagram d = MakeDatagram(type, serial);
    d.set_argument(argument);
    Send(d);
  }
  void Send(const Datagram& d) { SendRaw(d.bytes); }
  // Any bytes, of any length, to the coordinator's port 14896.
  void SendRaw(std::span<const uint8_t> bytes) {
    (void)udp_->SendTo(bytes, {coordinator_, kCoordinatorUdpPort});
  }

  // Waits until at least `count` datagrams of `type` have come; returns the count-th one.
  std::optional<ReceivedDatagram> WaitFor(uint32_t type, size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<ReceivedDatagram> found;
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      found = NthLocked(type, count);
      return found.has_value();
    });
    return found;
  }
  // Every datagram so far, in arrival order.
  [[nodiscard]] std::vector<ReceivedDatagram> Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  [[nodiscard]] size_t CountOf(uint32_t type) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const ReceivedDatagram& r : received_) n += r.type() == type ? 1 : 0;
    return n;
  }

  // The next job connection on port 15152, or null after `timeout_ms`.
  std::unique_ptr<JobStream> Accept(int timeout_ms) {
    int error = 0;
    std::unique_ptr<StreamSocket> s = listener_->Accept(timeout_ms, error);
    if (!s) return nullptr;
    return std::make_unique<JobStream>(std::move(s));
  }

 private:
  void ReceiveLoop() {
    for (;;) {
      std::vector<uint8_t> buffer(2048);
      const ReceiveFromResult r = udp_->ReceiveFrom(buffer);
      if (r.error == ESHUTDOWN || r.error == EBADF) return;
      // Anything else (an ICMP error of an earlier send, say) is no datagram: go on.
      if (r.error != 0 && r.error != EMSGSIZE) continue;
      buffer.resize(r.bytes);
      {
        std::lock_guard<std::mutex> lock(mu_);
        received_.push_back({std::move(buffer), r.full_length, r.from});
      }
      cv_.notify_all();
    }
  }
  std::optional<ReceivedDatagram> NthLocked(uint32_t type, size_t count) {
    size_t seen = 0;
    for (const ReceivedDatagram& r : received_) {
      if (r.type() == type && ++seen == count) return r;
    }
    return std::nullopt;
  }

  const uint32_t address_;
  uint32_t coordinator_ = 0;
  std::string error_;
  std::unique_ptr<DatagramSocket> udp_;
  std::unique_ptr<StreamListener> listener_;
  std::thread receiver_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ReceivedDatagram> received_;
};

}  // namespace dryx::testing
