// Stop signals read on threads of our own: a filter may take one, the first stop runs the clean
// stop on its own thread, a second stop ends the process at once.
#include "platform/stop_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

namespace dryx {
namespace {

// Blocks the stop signals for the test's life and restores the old mask after it (the signals
// sent to the process stay pending until the signalfd takes them).
class StopSignalsTest : public ::testing::Test {
 protected:
  StopSignalsTest() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~StopSignalsTest() override { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

  sigset_t old_{};
};

TEST_F(StopSignalsTest, AFilteredSignalStopsNothingAndTheFirstStopRunsOnItsOwnThread) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> filtered;
  int stopped = 0;
  std::thread::id stop_thread;
  {
    auto signals = StopSignals::Start(
        [&](int signo) {
          std::lock_guard<std::mutex> lock(mu);
          stopped = signo;
          stop_thread = std::this_thread::get_id();
          cv.notify_all();
        },
        [&](int signo) {
          std::lock_guard<std::mutex> lock(mu);
          filtered.push_back(signo);
          cv.notify_all();
          return signo == SIGINT;  // Ctrl-C during a wait: taken
        });
    ASSERT_NE(signals, nullptr);
    kill(getpid(), SIGINT);
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !filtered.empty(); }));
      EXPECT_EQ(stopped, 0);
    }
    kill(getpid(), SIGTERM);
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return stopped != 0; }));
    EXPECT_EQ(stopped, SIGTERM);
    EXPECT_NE(stop_thread, std::this_thread::get_id());
    EXPECT_EQ(filtered, (std::vector<int>{SIGINT, SIGTERM}));
  }
  EXPECT_EQ(StopSignals::ExitCode(SIGINT), 130);
  EXPECT_EQ(StopSignals::ExitCode(SIGTERM), 143);
}

TEST_F(StopSignalsTest, ASecondStopEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::mutex mu;
        std::condition_variable cv;
        bool stopping = false;
        auto signals = StopSignals::Start([&](int) {
          std::unique_lock<std::mutex> lock(mu);
          stopping = true;
          cv.notify_all();
          cv.wait(lock, [] { return false; });  // a clean stop that never ends
        });
        kill(getpid(), SIGTERM);
        {
          std::unique_lock<std::mutex> lock(mu);
          cv.wait(lock, [&] { return stopping; });
        }
        kill(getpid(), SIGINT);
        for (;;) pause();
      },
      ::testing::ExitedWithCode(130), "");
}

}  // namespace
}  // namespace dryx
