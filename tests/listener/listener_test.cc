// The listener's admission by address and its end of a rest: what a slave outside the allowed
// blocks may and may not do, and which SLAVEHELLO of a resting slave shows that it restarted.
// The datagrams are dispatched directly; the socket is a fake one that records what is sent.
#include "listener/listener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/state_changes.h"
#include "platform/clock.h"
#include "testing/fake_net.h"
#include "testing/recording_log.h"

namespace dryx {
namespace {

// 127.0.0.(10 + n), network order.
uint32_t Addr(int n) { return HostToNetworkAddress(0x7F00000Au + static_cast<uint32_t>(n)); }

class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() {
    store_.slaves.Create();
    int error = 0;
    listener_ = std::make_unique<DatagramListener>(store_, net_.OpenUdp(UdpOptions{}, error), 0);
  }

  void Hello(int n) {
    Datagram d = MakeDatagram(kSlaveHello);
    d.set_argument(100);
    listener_->Dispatch(d, {Addr(n), kSlaveUdpPort});
  }
  // Only slaves 1 and 2 (127.0.0.11/31) are allowed.
  void AllowOneAndTwo() {
    store_.admission_restricted = true;
    store_.allowed = {AddressBlock{0x7F00000Bu, 0x7F00000Cu, 31}};
  }
  // A job of slave n, given to it and working.
  int WorkOn(int n) {
    MutexLock lock(store_.global);
    SlaveRecord slave = store_.slaves.Find(Addr(n));
    JobRecord job;
    job.job_id = 1;
    job.request_id = 1;
    job.x1 = 9;
    job.y1 = 9;
    AssignJob(store_, job, slave);
    job.reply_event = std::make_shared<Event>(ResetMode::kAutomatic);
    return StoreJob(store_.jobs, job);
  }
  bool Delivered(int slot) {
    MutexLock lock(store_.global);
    return store_.jobs.records[slot].reply_event->Wait(0);
  }
  std::vector<std::string> Slaves() const { return store_.lists.Lines(ListId::kSlaves); }

  testing::FakeNet net_;
  testing::RecordingLog console_;
  NullObserver observer_;
  Store store_{net_, SteadyClock(), console_, observer_};
  std::unique_ptr<DatagramListener> listener_;
};

TEST_F(ListenerTest, ASlaveOutsideTheAllowedBlocksIsToldOnceAndNeverAdmitted) {
  AllowOneAndTwo();
  for (int i = 0; i < 3; ++i) Hello(3);
  Hello(2);
  EXPECT_EQ(Slaves(), std::vector<std::string>{"127.0.0.12, power = 100 [IDLE]"});
  EXPECT_EQ(console_.CountContaining(
                "Slave 127.0.0.13 not admitted: its address is not among the allowed ones."),
            1);
  EXPECT_TRUE(console_.HasLine("New Slave arrived (127.0.0.12)."));
  // Its PING is not answered; an allowed slave's is.
  listener_->Dispatch(MakeDatagram(kPing), {Addr(3), 5000});
  EXPECT_TRUE(net_.sent().empty());
  listener_->Dispatch(MakeDatagram(kPing), {Addr(2), 5000});
  ASSERT_EQ(net_.sent().size(), 1u);
  EXPECT_EQ(net_.sent()[0].to.address, Addr(2));
}

TEST_F(ListenerTest, WithoutTheOptionEveryoneIsAdmitted) {
  Hello(3);
  EXPECT_EQ(Slaves(), std::vector<std::string>{"127.0.0.13, power = 100 [IDLE]"});
}

// With admission restricted, a datagram reaches a job only from an admitted slave: not from the
// job's own address once that slave has left the Slave Table.
TEST_F(ListenerTest, OnlyAdmittedSlavesReachAJob) {
  AllowOneAndTwo();
  Hello(1);
  const int slot = WorkOn(1);
  ASSERT_GE(slot, 0);
  listener_->Dispatch(MakeDatagram(kHaveFiles), {Addr(1), kSlaveUdpPort});
  EXPECT_TRUE(Delivered(slot));
  {
    MutexLock lock(store_.global);
    store_.slaves.Remove(Addr(1));
  }
  listener_->Dispatch(MakeDatagram(kHaveFiles), {Addr(1), kSlaveUdpPort});
  EXPECT_FALSE(Delivered(slot)) << "a datagram from an address that is no admitted slave";
}

// A resting slave's SLAVEHELLO ends its rest at once when it answers no call, in the table or out
// of it, also while it is being called again after a removal for silence (between the calls);
// one that answers a call (a broadcast, or the call again itself) does not.
TEST_F(ListenerTest, AHelloThatAnswersNoCallEndsARest) {
  enum class Where {
    kListed,
    kRemoved,
    kRemovedAndCalledAgain,
    kRemovedBetweenCalls,
    kListedAfterABroadcast
  };
  const struct {
    const char* name;
    Where where;
    bool ends;
  } kCases[] = {
      {"listed", Where::kListed, true},
      {"removed", Where::kRemoved, true},
      {"called again", Where::kRemovedAndCalledAgain, false},
      {"restarted between calls again", Where::kRemovedBetweenCalls, true},
      {"after a broadcast", Where::kListedAfterABroadcast, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    store_.Clear();
    store_.slaves.Create();
    store_.last_broadcast_call_ns = Store::kNeverCalled;
    Hello(1);
    {
      MutexLock lock(store_.global);
      for (int i = 0; i < kFailuresToRest; ++i) {
        (void)store_.resting.CountFailure(Addr(1), store_.clock.NowNanos(), 60'000'000'000);
      }
      ASSERT_TRUE(store_.resting.Resting(Addr(1)));
      if (c.where != Where::kListed && c.where != Where::kListedAfterABroadcast) {
        RemoveSlave(store_, Addr(1));
      } else {
        SlaveRecord slave = store_.slaves.Find(Addr(1));
        slave.state = SlaveState::kResting;
        (void)store_.slaves.Upsert(slave);
      }
    }
    if (c.where == Where::kRemovedAndCalledAgain || c.where == Where::kRemovedBetweenCalls) {
      store_.lost_slaves.Remember(Addr(1), store_.clock.NowNanos(), 1);
    }
    if (c.where == Where::kRemovedAndCalledAgain) {
      store_.last_broadcast_call_ns = store_.clock.NowNanos();  // the recall's call, as sent
    }
    if (c.where == Where::kListedAfterABroadcast) {
      store_.last_broadcast_call_ns = store_.clock.NowNanos();
    }
    Hello(1);
    MutexLock lock(store_.global);
    EXPECT_EQ(store_.resting.Resting(Addr(1)), !c.ends);
    EXPECT_EQ(store_.slaves.Find(Addr(1)).state, c.ends ? SlaveState::kIdle : SlaveState::kResting);
    EXPECT_EQ(console_.HasLine("Slave 127.0.0.11 has restarted: its rest is over."), c.ends);
    (void)console_.Take();
  }
}

}  // namespace
}  // namespace dryx
