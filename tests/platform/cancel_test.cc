// Cooperative cancellation of a thread blocked in a socket receive: the cancel hook shuts the
// socket down, the receive returns at once, and the thread ends without touching shared state.
// The thread is first seen blocked in poll (read from /proc), so the test shows a wake-up of a
// really blocked call, not a cancel that came before the call.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "testing/addresses.h"

namespace dryx {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBoundMs = 10000;
// The time within which a cancelled thread's blocked receive must return.
constexpr auto kCancelBound = std::chrono::milliseconds(100);

// Address n of this file's row of the loopback table.
uint32_t Own(uint32_t n) { return testing::At(testing::Site::kCancel, n); }

// The system call thread `tid` of this process is blocked in, or -1 (running, or unknown).
long CurrentSyscall(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(f >> number)) return -1;
  return number;
}

bool IsPollCall(long n) {
#ifdef SYS_poll
  if (n == SYS_poll) return true;
#endif
  return n == SYS_ppoll;
}

// Waits, within the bound, until thread `tid` sits in poll.
bool WaitUntilBlockedInPoll(pid_t tid) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
  while (Clock::now() < deadline) {
    if (IsPollCall(CurrentSyscall(tid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling interval, not a sync
  }
  return false;
}

// What the blocked thread saw.
struct Outcome {
  std::atomic<pid_t> tid{0};
  Event started{ResetMode::kManual};
  std::atomic<int> error{-1};
  std::atomic<bool> touched_shared_state{false};
  Clock::time_point returned_at;  // written by the thread before it ends, read after Join
};

// Starts a thread that blocks in `receive` (which returns an error code) until cancelled, with
// `shutdown` as its cancel hook; cancels it once it is blocked; returns the time from the
// cancel to the return of the receive.
template <class Receive, class Shutdown>
Clock::duration CancelBlockedReceive(Receive receive, Shutdown shutdown, Outcome& out) {
  auto t = Thread::Start([&](CancelToken& token) -> uint32_t {
    CancelHook hook(token, shutdown);
    out.tid = static_cast<pid_t>(syscall(SYS_gettid));
    out.started.Set();
    const int error = receive();
    out.returned_at = Clock::now();
    out.error = error;
    if (token.cancelled()) return kExitFailed;  // ends without touching shared state
    out.touched_shared_state = true;
    return 0;
  });
  EXPECT_NE(t, nullptr);
  if (!t) return Clock::duration::max();
  EXPECT_TRUE(out.started.Wait(kBoundMs));
  EXPECT_TRUE(WaitUntilBlockedInPoll(out.tid.load()));
  const auto cancelled_at = Clock::now();
  t->RequestCancel();
  EXPECT_EQ(t->Join(), kExitFailed);
  return out.returned_at - cancelled_at;
}

void ExpectWithinCancelBound(Clock::duration latency) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(latency).count();
  ::testing::Test::RecordProperty("cancel_latency_us", std::to_string(us));
  EXPECT_LT(latency, kCancelBound) << us << " us";
}

TEST(CancelTest, BlockedUdpReceiveFromReturnsPromptly) {
  UdpOptions o;
  o.bind = true;
  o.local = {Own(5), 0};
  int error = -1;
  std::unique_ptr<DatagramSocket> s = PosixNet().OpenUdp(o, error);
  ASSERT_NE(s, nullptr) << error;
  Outcome out;
  const auto latency = CancelBlockedReceive(
      [&] {
        uint8_t buf[320];
        return s->ReceiveFrom(buf, kInfinite).error;
      },
      [&] { s->Shutdown(); }, out);
  EXPECT_EQ(out.error.load(), ESHUTDOWN);
  EXPECT_FALSE(out.touched_shared_state.load());
  ExpectWithinCancelBound(latency);
}

TEST(CancelTest, BlockedTcpReceiveReturnsPromptly) {
  int error = -1;
  auto listener = StreamListener::Listen({Own(6), 0}, error);
  ASSERT_NE(listener, nullptr) << error;
  std::unique_ptr<StreamSocket> client =
      PosixNet().ConnectTcp({Own(6), listener->port()}, kBoundMs, KeepAlive{}, error);
  ASSERT_NE(client, nullptr) << error;
  std::unique_ptr<StreamSocket> server = listener->Accept(kBoundMs, error);
  ASSERT_NE(server, nullptr) << error;
  Outcome out;
  const auto latency = CancelBlockedReceive(
      [&] {
        uint8_t buf[1024];
        return client->Receive(buf).error;
      },
      [&] { client->Shutdown(); }, out);
  EXPECT_EQ(out.error.load(), ESHUTDOWN);
  EXPECT_FALSE(out.touched_shared_state.load());
  ExpectWithinCancelBound(latency);
}

}  // namespace
}  // namespace dryx
