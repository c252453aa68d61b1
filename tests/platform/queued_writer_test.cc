// The queued writer: order and whole lines across threads, Write never waiting for a pipe
// that nobody reads, everything delivered once it is read, the bound and its drop note, and
// Flush, the destructor and a failed fd all ending within their bounds.
#include "platform/queued_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/stalled_pipe.h"

namespace dryx {
namespace {

using testing::StalledPipe;

// Generous bound for what must happen "at once" or "soon": a hang shows as a failure here.
constexpr int kBoundMs = 10000;
// How long a reader brought back may take to drain everything.
constexpr int kReadMs = 30000;

// Runs `work` on a thread and reports whether it ended within `bound_ms`. When it did not,
// `unblock` runs before the join, so a failing test still ends.
bool EndsWithin(int bound_ms, const std::function<void()>& work,
                const std::function<void()>& unblock) {
  Event done(ResetMode::kManual);
  std::thread t([&] {
    work();
    done.Set();
  });
  const bool ended = done.Wait(bound_ms);
  if (!ended) unblock();
  t.join();
  return ended;
}

// Line `i` of writer `t`; every tenth line is longer than PIPE_BUF, so it leaves in pieces.
std::string LineOf(int t, int i) {
  std::string line = "t" + std::to_string(t) + " " + std::to_string(i) + " ";
  line.append(i % 10 == 0 ? 9000 : static_cast<size_t>(i % 50), static_cast<char>('a' + t));
  return line + "\n";
}

// Line `i` of 64 bytes, line end included.
std::string Numbered(int i) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "line %04d%54s\n", i, "");
  return buf;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(QueuedConsoleTest, KeepsEachThreadsLinesWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  StalledPipe pipe;
  ASSERT_TRUE(pipe.ok());
  pipe.StartReading(kReadMs);
  {
    QueuedWriter console(pipe.write_fd());
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&console, t] {
        for (int i = 0; i < kLines; ++i) console.Write(LineOf(t, i));
      });
    }
    for (auto& w : writers) w.join();
    ASSERT_TRUE(console.Flush(kBoundMs));
  }
  const std::vector<std::string> lines = SplitLines(pipe.Finish());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const std::string& l : lines) {
    const int t = l.size() > 1 ? l[1] - '0' : -1;
    ASSERT_TRUE(t >= 0 && t < kThreads) << l.substr(0, 20);
    ASSERT_EQ(l + "\n", LineOf(t, next[t])) << "thread " << t << "'s lines out of order or torn";
    ++next[t];
  }
}

TEST(QueuedConsoleTest, OneWritersTextsArriveByteForByte) {
  StalledPipe pipe;
  ASSERT_TRUE(pipe.ok());
  pipe.StartReading(kReadMs);
  std::string expected;
  {
    QueuedWriter console(pipe.write_fd());
    for (int i = 0; i < 300; ++i) {
      const std::string line = LineOf(0, i);
      // A text may be part of a line: it is passed through as given.
      console.Write(std::string_view(line).substr(0, line.size() / 2));
      console.Write(std::string_view(line).substr(line.size() / 2));
      expected += line;
    }
    ASSERT_TRUE(console.Flush(kBoundMs));
  }
  EXPECT_EQ(pipe.Finish(), expected);
}

// Nobody reads: Write returns, Flush gives up at its bound; then a reader comes back and every
// byte arrives, in order, followed by what is written after.
TEST(QueuedConsoleTest, NeverWaitsForAPipeNobodyReadsAndDeliversOnceRead) {
  StalledPipe pipe;
  ASSERT_TRUE(pipe.ok());
  auto console = std::make_unique<QueuedWriter>(pipe.write_fd());
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += LineOf(1, i);  // far more than the pipe holds
  ASSERT_TRUE(EndsWithin(
      kBoundMs,
      [&] {
        for (const std::string& l : SplitLines(expected)) console->Write(l + "\n");
      },
      [&] { pipe.StartReading(kReadMs); }))
      << "Write waited for the pipe";
  EXPECT_EQ(console->QueuedBytesForTest(), expected.size()) << "nothing can have left";

  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(console->Flush(200));
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::milliseconds(kBoundMs));

  pipe.StartReading(kReadMs);
  ASSERT_TRUE(console->Flush(kBoundMs));
  EXPECT_EQ(console->QueuedBytesForTest(), 0u);
  console->Write("after\n");
  ASSERT_TRUE(console->Flush(kBoundMs));
  console.reset();  // before the write end closes
  EXPECT_EQ(pipe.Finish(), expected + "after\n");
}

// The bound counts what the writer holds too: with the pipe full, exactly the lines that fit are
// kept. Every later one is dropped until the queue has drained; then one note, where the gap
// is, gives the count (the last text counts too), and lines flow again.
TEST(QueuedConsoleTest, DropsPastTheBoundAndSaysHowManyOnceDrained) {
  StalledPipe pipe;
  ASSERT_TRUE(pipe.ok());
  QueuedWriter::Limits limits;
  limits.max_queued_bytes = 256 * 64;  // 256 of the 64-byte lines
  auto console = std::make_unique<QueuedWriter>(pipe.write_fd(), limits);
  for (int i = 0; i < 1000; ++i) console->Write(Numbered(i));
  console->Write("late\n");
  EXPECT_EQ(console->QueuedBytesForTest(), limits.max_queued_bytes) << "the bound holds";

  pipe.StartReading(kReadMs);
  ASSERT_TRUE(console->Flush(kBoundMs)) << "Flush waits for the note too";
  console->Write("after\n");
  ASSERT_TRUE(console->Flush(kBoundMs));
  console.reset();

  std::string expected;
  for (int i = 0; i < 256; ++i) expected += Numbered(i);
  expected += "(745 lines dropped: the output was blocked)\nafter\n";
  EXPECT_EQ(pipe.Finish(), expected);
}

TEST(QueuedConsoleTest, DestructorEndsWhileThePipeIsBlocked) {
  StalledPipe pipe;
  ASSERT_TRUE(pipe.ok());
  auto console = std::make_unique<QueuedWriter>(pipe.write_fd());
  for (int i = 0; i < 100; ++i) console->Write(LineOf(2, i));
  EXPECT_TRUE(EndsWithin(
      kBoundMs, [&] { console.reset(); }, [&] { pipe.StartReading(kReadMs); }));
}

// A failed fd discards the queue: Flush has nothing left to wait for, Write still returns.
TEST(QueuedConsoleTest, FailedFdDiscardsInsteadOfWaiting) {
  signal(SIGPIPE, SIG_IGN);  // a pipe without reader then fails the write instead of the test
  const struct {
    const char* name;
    bool keep_pipe;  // false: the fd is closed; true: only the pipe's read end is
  } kCases[] = {{"closed fd", false}, {"pipe without reader", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    if (!c.keep_pipe) close(fds[1]);
    {
      QueuedWriter console(fds[1]);
      for (int i = 0; i < 100; ++i) console.Write(LineOf(3, i));
      EXPECT_TRUE(console.Flush(kBoundMs));
      console.Write("after the failure\n");
      EXPECT_TRUE(console.Flush(kBoundMs));
      EXPECT_EQ(console.QueuedBytesForTest(), 0u);
    }
    if (c.keep_pipe) close(fds[1]);
  }
}

}  // namespace
}  // namespace dryx
