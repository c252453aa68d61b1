// FakeNet: a NetEnv that touches no network. Every UDP socket it opens records the datagrams
// sent from it, with their destinations, in one shared log, and counts as open until destroyed,
// so a test can check byte for byte what went out, to whom, and that each socket was closed.
// TCP connects fail with ECONNREFUSED. Safe to use from several threads.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/socket.h"

namespace dryx::testing {

// A NetEnv without a network: nothing can be opened (the scheduler's tests and benchmarks, whose
// code under test never asks for a socket).
class NoNet final : public NetEnv {
 public:
  std::unique_ptr<DatagramSocket> OpenUdp(const UdpOptions&, int& error) override {
    error = ENETDOWN;
    return nullptr;
  }
  std::unique_ptr<StreamSocket> ConnectTcp(Endpoint, int, const KeepAlive&, int& error,
                                           Event*) override {
    error = ENETDOWN;
    return nullptr;
  }
};

struct SentDatagram {
  int socket = 0;  // which socket sent it: 1 for the first one opened, 2 for the next, ...
  Endpoint to;
  std::vector<uint8_t> bytes;
};

class FakeNet final : public NetEnv {
 public:
  // The error OpenUdp reports from now on (0: sockets open normally).
  void FailOpenUdp(int error) {
    std::lock_guard<std::mutex> lock(mu_);
    open_error_ = error;
  }

  std::unique_ptr<DatagramSocket> OpenUdp(const UdpOptions& options, int& error) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (open_error_ != 0) {
      error = open_error_;
      return nullptr;
    }
    error = 0;
    udp_options_.push_back(options);
    return std::make_unique<Socket>(*this, ++opened_);
  }

  std::unique_ptr<StreamSocket> ConnectTcp(Endpoint, int, const KeepAlive&, int& error,
                                           Event*) override {
    error = ECONNREFUSED;
    return nullptr;
  }

  [[nodiscard]] std::vector<SentDatagram> sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  [[nodiscard]] int opened() const {
    std::lock_guard<std::mutex> lock(mu_);
    return opened_;
  }
  [[nodiscard]] int closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  [[nodiscard]] std::vector<UdpOptions> udp_options() const {
    std::lock_guard<std::mutex> lock(mu_);
    return udp_options_;
  }

 private:
  class Socket final : public DatagramSocket {
   public:
    Socket(FakeNet& net, int id) : net_(net), id_(id) {}
    ~Socket() override {
      std::lock_guard<std::mutex> lock(net_.mu_);
      ++net_.closed_;
    }
    int SendTo(std::span<const uint8_t> bytes, Endpoint to) override {
      std::lock_guard<std::mutex> lock(net_.mu_);
      net_.sent_.push_back({id_, to, std::vector<uint8_t>(bytes.begin(), bytes.end())});
      return 0;
    }
    // Nothing ever arrives: a receive reports the time-out, or ESHUTDOWN after Shutdown.
    ReceiveFromResult ReceiveFrom(std::span<uint8_t>, int) override {
      ReceiveFromResult r;
      std::lock_guard<std::mutex> lock(net_.mu_);
      r.error = shut_ ? ESHUTDOWN : ETIMEDOUT;
      return r;
    }
    void Shutdown() override {
      std::lock_guard<std::mutex> lock(net_.mu_);
      shut_ = true;
    }

   private:
    FakeNet& net_;
    const int id_;
    bool shut_ = false;
  };

  mutable std::mutex mu_;
  int open_error_ = 0;
  int opened_ = 0;
  int closed_ = 0;
  std::vector<SentDatagram> sent_;
  std::vector<UdpOptions> udp_options_;
};

}  // namespace dryx::testing
