// Telling a resent command from a new one.
#include <gtest/gtest.h>

#include "slave/server/command_log.h"

namespace dryx::slave {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

TEST(CommandLogTest, CountsCopiesOfTheSameBytesFromTheSameAddress) {
  CommandLog log;
  const Datagram render = MakeDatagram(kRender, 7);
  EXPECT_EQ(log.Note(render, 1, 0).copies, 1);
  log.Note(render, 1, 0).reply = MakeDatagram(kCompletion, 7);
  CommandLog::Entry& again = log.Note(render, 1, 15 * kSecond);
  EXPECT_EQ(again.copies, 3);
  EXPECT_EQ(again.reply, MakeDatagram(kCompletion, 7));
  // Another serial, another address or other bytes are other commands.
  EXPECT_EQ(log.Note(MakeDatagram(kRender, 8), 1, 16 * kSecond).copies, 1);
  EXPECT_EQ(log.Note(render, 2, 16 * kSecond).copies, 1);
  Datagram changed = render;
  changed.bytes[100] = 1;
  EXPECT_EQ(log.Note(changed, 1, 16 * kSecond).copies, 1);
}

TEST(CommandLogTest, ForgetsAfterTheResendWindow) {
  // A restarted coordinator counts its serials from 1 again: its first GETFILES is new.
  CommandLog log;
  const Datagram getfiles = MakeDatagram(kGetFiles, 1);
  log.Note(getfiles, 1, 0);
  EXPECT_EQ(log.Note(getfiles, 1, CommandLog::kResendWindowNanos - 1).copies, 2);
  EXPECT_EQ(log.Note(getfiles, 1, CommandLog::kResendWindowNanos).copies, 1);
}

TEST(CommandLogTest, KeepsTheNewestEntriesOnly) {
  CommandLog log;
  for (uint32_t serial = 0; serial < CommandLog::kCapacity + 1; ++serial) {
    log.Note(MakeDatagram(kStopThread, serial), 1, serial);
  }
  EXPECT_EQ(log.Note(MakeDatagram(kStopThread, CommandLog::kCapacity), 1, 100).copies, 2);
  EXPECT_EQ(log.Note(MakeDatagram(kStopThread, 0), 1, 100).copies, 1);  // pushed out
}

TEST(CommandLogTest, APortOrAClearMakesTheSameBytesNew) {
  // Each job of a coordinator sends from a socket of its own; a restarted coordinator's job
  // comes from another port, even when its bytes repeat the old run's.
  CommandLog log;
  const Datagram getfiles = MakeDatagram(kGetFiles, 1);
  log.Note(getfiles, 1, 0, 40000);
  EXPECT_EQ(log.Note(getfiles, 1, kSecond, 40000).copies, 2);
  EXPECT_EQ(log.Note(getfiles, 1, kSecond, 40001).copies, 1);
  log.Clear();
  EXPECT_EQ(log.Note(getfiles, 1, 2 * kSecond, 40000).copies, 1);
}

}  // namespace
}  // namespace dryx::slave
