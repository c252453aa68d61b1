// Whose "port unreachable" fails a job. The system reports such a message for a command socket
// from any host that quotes our datagram, so only one sent by the slave's own address means its
// process is gone, and none counts once the strip's rows are all in. A NetEnv over the real
// network makes the job's command sockets hear refusals from a chosen host.
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace dryx::e2e {
namespace {

constexpr int kWaitMs = 10'000;
constexpr uint32_t kWidth = 24;
constexpr uint32_t kHeight = 40;

// The real network, except that while armed every send of a connected (command) socket is
// refused: it goes out, but reports ECONNREFUSED as if `offender` had answered "port
// unreachable", and TakeError hands out that refusal, once per send.
class RefusingNet final : public NetEnv {
 public:
  void Arm(uint32_t offender) {
    std::lock_guard<std::mutex> lock(mu_);
    offender_ = offender;
    armed_ = true;
  }
  // How many refusals the sockets took while armed.
  [[nodiscard]] int taken() const { return taken_.load(); }

  std::unique_ptr<DatagramSocket> OpenUdp(const UdpOptions& options, int& error) override {
    std::unique_ptr<DatagramSocket> real = PosixNet().OpenUdp(options, error);
    if (real == nullptr || options.peer.address == 0) return real;
    return std::make_unique<Socket>(*this, std::move(real));
  }
  std::unique_ptr<StreamSocket> ConnectTcp(Endpoint to, int timeout_ms, const KeepAlive& k,
                                           int& error, Event* cancel) override {
    return PosixNet().ConnectTcp(to, timeout_ms, k, error, cancel);
  }
  std::unique_ptr<StreamSocket> ConnectTcpFrom(uint32_t from, Endpoint to, int timeout_ms,
                                               const KeepAlive& k, int& error,
                                               Event* cancel) override {
    return PosixNet().ConnectTcpFrom(from, to, timeout_ms, k, error, cancel);
  }

 private:
  class Socket final : public DatagramSocket {
   public:
    Socket(RefusingNet& net, std::unique_ptr<DatagramSocket> real)
        : net_(net), real_(std::move(real)) {}
    int SendTo(std::span<const uint8_t> bytes, Endpoint to) override {
      const int e = real_->SendTo(bytes, to);
      std::lock_guard<std::mutex> lock(net_.mu_);
      if (!net_.armed_) return e;
      kept_.push_back({ECONNREFUSED, net_.offender_});
      return ECONNREFUSED;
    }
    ReceiveFromResult ReceiveFrom(std::span<uint8_t> buffer, int timeout_ms) override {
      return real_->ReceiveFrom(buffer, timeout_ms);
    }
    void Shutdown() override { real_->Shutdown(); }
    SendError TakeError() override {
      std::lock_guard<std::mutex> lock(net_.mu_);
      if (net_.armed_ && kept_.empty()) kept_.push_back({ECONNREFUSED, net_.offender_});
      if (kept_.empty()) return real_->TakeError();
      const SendError e = kept_.front();
      kept_.pop_front();
      ++net_.taken_;
      return e;
    }

   private:
    RefusingNet& net_;
    std::unique_ptr<DatagramSocket> real_;
    std::deque<SendError> kept_;  // guarded by net_.mu_
  };

  std::mutex mu_;
  bool armed_ = false;
  uint32_t offender_ = 0;
  std::atomic<int> taken_{0};
};

class RefusalTest : public CoordinatorTest {
 protected:
  // Each case on addresses of its own: ctest runs them side by side.
  void Start(Site site) {
    CoordinatorOptions o = ShortOptions();
    o.net = &net_;
    StartCoordinator(site, o);
  }
  // No job failed and nobody was taken for dead.
  void ExpectNoFailure() {
    EXPECT_FALSE(console_.HasLine("Slave " + DottedAddress(SlaveAddress(site_, 0)) +
                                  " is not listening: its port is unreachable."));
    EXPECT_FALSE(
        console_.HasLine("Slave " + DottedAddress(SlaveAddress(site_, 0)) + " has failed!"));
    for (const std::string& l : observer_.Added(ListId::kJobs)) {
      EXPECT_EQ(l.find("[FAILED]"), std::string::npos) << l;
    }
  }

  RefusingNet net_;
};

// Another host "refuses" every command the job sends, from the first GETFILES on: the job goes
// on, and the strip is rendered by the slave it was given to.
TEST_F(RefusalTest, ARefusalFromAnotherHostIsNoSignOfTheSlavesDeath) {
  REQUIRE_SLAVE_BINARY();
  Start(Site::kForgedRefusal);
  SlaveProcess* slave = StartSlave(0, 100);
  ASSERT_NE(slave, nullptr);
  net_.Arm(SlaveAddress(site_, 3));  // a third address, neither ours nor the slave's
  const uint32_t id = Submit(RoomScene(), kWidth, kHeight);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WaitFinished(id));
  EXPECT_GT(net_.taken(), 0) << "the runner never heard of the refusals";
  ExpectNoFailure();
  ExpectPictureExact(id, RoomScene(), kWidth, kHeight);
  ExpectQuiet({{SlaveAddress(site_, 0), 100}});
}

// Once every row is in, not even the slave's own address fails the job: it ends as done when
// its completion comes.
TEST_F(RefusalTest, NoRefusalCountsOnceAllRowsAreIn) {
  Start(Site::kRefusalAfterAllRows);
  testing::ScriptedSlave& s = AddScripted(0, 100);
  const uint32_t id = Submit(SpheresScene(), kWidth, kHeight);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(s.WaitFor(kGetFiles, 1, kWaitMs));
  s.Reply(kHaveFiles);
  std::unique_ptr<testing::JobStream> job = s.Accept(kWaitMs);
  ASSERT_NE(job, nullptr);
  const std::optional<testing::ReceivedDatagram> render = s.WaitFor(kRender, 1, kWaitMs);
  ASSERT_TRUE(render.has_value());
  ASSERT_TRUE(job->Send(PatternPicture(kWidth, kHeight, 0), kWaitMs));
  job->Close();
  ASSERT_TRUE(Until([&] { return observer_.repaints(id) >= kHeight; }, kWaitMs));
  // The slave's own host now "refuses"; the runner, waiting for the completion, hears of it.
  net_.Arm(s.address());
  ASSERT_TRUE(Until([&] { return net_.taken() > 0; }, kWaitMs));
  s.Reply(kCompletion, kHeight, render->datagram().serial());
  ASSERT_TRUE(WaitFinished(id));
  ExpectNoFailure();
  ExpectPatternPicture(id, kWidth, kHeight, 0);
  ExpectQuiet({{s.address(), 100}});
}

}  // namespace
}  // namespace dryx::e2e
