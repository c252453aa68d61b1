// The Slave Table through its one entry point: every operation code, slot reuse, snapshots, and
// the quit operations checked byte for byte on a fake network.
#include "core/slave_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_net.h"
#include "testing/recording_log.h"
#include "wire/protocol.h"

namespace dryx {
namespace {

using ::testing::ElementsAre;

uint32_t Addr(const std::string& dotted) {
  uint32_t a = 0;
  EXPECT_TRUE(ParseDottedAddress(dotted, a));
  return a;
}

SlaveRecord Slave(const std::string& dotted, uint32_t power, SlaveState state = SlaveState::kIdle,
                  int32_t list_index = 0) {
  return SlaveRecord{Addr(dotted), power, state, list_index};
}

bool Same(const SlaveRecord& a, const SlaveRecord& b) {
  return a.address == b.address && a.power == b.power && a.state == b.state &&
         a.list_index == b.list_index;
}

bool IsZero(const SlaveRecord& r) { return Same(r, SlaveRecord{}); }

class SlaveTableTest : public ::testing::Test {
 protected:
  void SetUp() override { Call(kSlaveCreate); }

  SlaveSnapshot Call(uint32_t code, SlaveRecord* record = nullptr) {
    SlaveRecord ignored{};
    return table_.Call(code, record != nullptr ? record : &ignored);
  }
  void Admit(const std::string& dotted, uint32_t power, SlaveState state = SlaveState::kIdle) {
    SlaveRecord r = Slave(dotted, power, state);
    EXPECT_EQ(Call(kSlaveUpsert, &r), nullptr);
  }
  void Remove(const std::string& dotted) {
    SlaveRecord r = Slave(dotted, 0);
    Call(kSlaveRemove, &r);
  }
  SlaveRecord Find(const std::string& dotted) {
    SlaveRecord r = Slave(dotted, 123, SlaveState::kBusy, 9);  // find overwrites every field
    EXPECT_EQ(Call(kSlaveFind, &r), nullptr);
    return r;
  }
  // The dotted addresses of a snapshot, in order, up to its terminator.
  std::vector<std::string> Addresses(uint32_t code) {
    SlaveSnapshot s = Call(code);
    EXPECT_NE(s, nullptr);
    std::vector<std::string> out;
    const int n = SnapshotCount(s.get());
    for (int i = 0; i < n; ++i) out.push_back(DottedAddress(s[i].address));
    EXPECT_TRUE(IsZero(s[n]));
    return out;
  }
  // What the print operation writes.
  std::string Printed() {
    console_.Clear();
    Call(kSlavePrint);
    return console_.text();
  }

  testing::FakeNet net_;
  testing::RecordingLog console_;
  SlaveTable table_{net_, console_};
};

TEST_F(SlaveTableTest, FreedSlotIsReusedAndSnapshotsFollowSlotOrder) {
  Admit("10.0.0.1", 10);
  Admit("10.0.0.2", 20);
  Remove("10.0.0.1");
  Admit("10.0.0.3", 30);
  EXPECT_THAT(Addresses(kSlaveSnapshotIdle), ElementsAre("10.0.0.3", "10.0.0.2"));
  EXPECT_EQ(Printed(),
            "Host 10.0.0.3 at position 0 with actual power = 30.\n"
            "Host 10.0.0.2 at position 1 with actual power = 20.\n");
}

TEST_F(SlaveTableTest, UpsertOfAKnownAddressReplacesItInPlace) {
  Admit("10.0.0.1", 10);
  Admit("10.0.0.2", 20);
  SlaveRecord updated = Slave("10.0.0.1", 99, SlaveState::kBusy, 7);
  Call(kSlaveUpsert, &updated);
  EXPECT_EQ(table_.Count(), 2);
  EXPECT_TRUE(Same(Find("10.0.0.1"), updated));
  EXPECT_THAT(Addresses(kSlaveSnapshotAll), ElementsAre("10.0.0.1", "10.0.0.2"));
  EXPECT_THAT(Addresses(kSlaveSnapshotIdle), ElementsAre("10.0.0.2"));
}

TEST_F(SlaveTableTest, FindOfAnUnknownAddressGivesAllZero) {
  Admit("10.0.0.1", 10);
  EXPECT_TRUE(IsZero(Find("10.0.0.9")));
  EXPECT_TRUE(Same(Find("10.0.0.1"), Slave("10.0.0.1", 10)));
}

TEST_F(SlaveTableTest, FindAfterRemoveGivesAllZero) {
  Admit("10.0.0.1", 10);
  Remove("10.0.0.1");
  EXPECT_TRUE(IsZero(Find("10.0.0.1")));
}

TEST_F(SlaveTableTest, SnapshotIdleWithEveryoneBusyOrNobodyIsTheTerminatorAlone) {
  EXPECT_TRUE(Addresses(kSlaveSnapshotIdle).empty());
  EXPECT_TRUE(Addresses(kSlaveSnapshotAll).empty());
  Admit("10.0.0.1", 10, SlaveState::kBusy);
  Admit("10.0.0.2", 20, SlaveState::kBusy);
  EXPECT_TRUE(Addresses(kSlaveSnapshotIdle).empty());
  EXPECT_THAT(Addresses(kSlaveSnapshotAll), ElementsAre("10.0.0.1", "10.0.0.2"));
}

TEST_F(SlaveTableTest, SnapshotCopiesWholeRecords) {
  SlaveRecord r = Slave("10.0.0.5", 55, SlaveState::kIdle, 3);
  Call(kSlaveUpsert, &r);
  SlaveSnapshot s = Call(kSlaveSnapshotIdle);
  ASSERT_EQ(SnapshotCount(s.get()), 1);
  EXPECT_TRUE(Same(s[0], r));
  EXPECT_TRUE(IsZero(s[1]));
}

TEST_F(SlaveTableTest, RemoveOfAnUnknownAddressChangesNothing) {
  Admit("10.0.0.1", 10);
  Admit("10.0.0.2", 20);
  Remove("10.0.0.7");
  EXPECT_EQ(table_.Count(), 2);
  EXPECT_THAT(Addresses(kSlaveSnapshotAll), ElementsAre("10.0.0.1", "10.0.0.2"));
}

TEST_F(SlaveTableTest, The65thSlaveIsRefused) {
  for (int i = 0; i < kSlaveSlots; ++i) {
    ASSERT_TRUE(table_.Upsert(Slave("10.0.1." + std::to_string(i + 1), 1)));
  }
  EXPECT_FALSE(table_.Upsert(Slave("10.0.2.1", 1)));
  EXPECT_EQ(table_.Count(), kSlaveSlots);
  EXPECT_TRUE(IsZero(Find("10.0.2.1")));
  // A known slave is still updated in a full table, and a freed slot takes a new one.
  EXPECT_TRUE(table_.Upsert(Slave("10.0.1.5", 50, SlaveState::kBusy)));
  EXPECT_EQ(Find("10.0.1.5").power, 50u);
  Remove("10.0.1.3");
  EXPECT_TRUE(table_.Upsert(Slave("10.0.2.1", 1)));
  EXPECT_EQ(Addresses(kSlaveSnapshotAll)[2], "10.0.2.1");
}

TEST_F(SlaveTableTest, NextWalksUsedSlotsAndStaysOnTheCurrentOne) {
  Admit("10.0.0.1", 10);
  Admit("10.0.0.2", 20);
  Admit("10.0.0.3", 30);
  Remove("10.0.0.2");
  Call(kSlaveRewind);
  SlaveRecord r{};
  Call(kSlaveNext, &r);
  EXPECT_EQ(DottedAddress(r.address), "10.0.0.1");
  Call(kSlaveNext, &r);
  EXPECT_EQ(DottedAddress(r.address), "10.0.0.1");  // the cursor stays until the slot is freed
  Remove("10.0.0.1");
  Call(kSlaveNext, &r);
  EXPECT_EQ(DottedAddress(r.address), "10.0.0.3");  // slot 1 is free and skipped
  Remove("10.0.0.3");
  Call(kSlaveNext, &r);
  EXPECT_TRUE(IsZero(r));
  Admit("10.0.0.4", 40);  // slot 0 again, behind the cursor
  Call(kSlaveNext, &r);
  EXPECT_TRUE(IsZero(r));
  Call(kSlaveRewind);
  Call(kSlaveNext, &r);
  EXPECT_EQ(DottedAddress(r.address), "10.0.0.4");
}

TEST_F(SlaveTableTest, CodesWithoutAnOperationChangeNothing) {
  Admit("10.0.0.1", 10);
  for (uint32_t code : {5u, 6u, 12u, 13u, 16u, 100u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    SlaveRecord r = Slave("10.0.0.2", 20, SlaveState::kBusy, 4);
    const SlaveRecord before = r;
    EXPECT_EQ(Call(code, &r), nullptr);
    EXPECT_TRUE(Same(r, before));
    EXPECT_EQ(table_.Count(), 1);
  }
  EXPECT_TRUE(net_.sent().empty());
  EXPECT_EQ(net_.opened(), 0);
}

TEST_F(SlaveTableTest, CreateEmptiesTheTable) {
  Admit("10.0.0.1", 10);
  Call(kSlaveCreate);
  EXPECT_EQ(table_.Count(), 0);
  EXPECT_TRUE(IsZero(Find("10.0.0.1")));
}

TEST(SlaveTableUncreatedTest, BeforeCreateNothingIsStoredAndPrintSaysSo) {
  testing::FakeNet net;
  testing::RecordingLog console;
  SlaveTable table(net, console);
  SlaveRecord r = Slave("10.0.0.1", 10);
  table.Call(kSlaveUpsert, &r);
  table.Call(kSlaveRemove, &r);
  table.Call(kSlavePrint, &r);
  EXPECT_EQ(console.text(), "Slave Table not initialized.\n");
  table.Call(kSlaveCreate, &r);
  EXPECT_EQ(table.Count(), 0);
}

TEST_F(SlaveTableTest, ReleaseEndsTheTableUntilCreatedAgain) {
  Admit("10.0.0.1", 10);
  Call(kSlaveRelease);
  EXPECT_EQ(Printed(), "Slave Table not initialized.\n");
  EXPECT_FALSE(table_.Upsert(Slave("10.0.0.2", 20)));
  EXPECT_TRUE(IsZero(Find("10.0.0.1")));
}

class QuitTest : public SlaveTableTest,
                 public ::testing::WithParamInterface<std::pair<uint32_t, uint32_t>> {};

// Quit all and quit and kill all: one datagram per known slave, in slot order, to its slave UDP
// port, from one quit socket that is closed afterwards; the table is then empty.
TEST_P(QuitTest, SendsOneDatagramPerSlaveAndEmptiesTheTable) {
  const auto [code, type] = GetParam();
  Admit("10.0.0.1", 10);
  Admit("10.0.0.2", 20, SlaveState::kBusy);
  Admit("10.0.0.3", 30);
  Remove("10.0.0.2");
  Admit("10.0.0.4", 40, SlaveState::kBusy);  // slot 1
  console_.Clear();
  EXPECT_EQ(Call(code), nullptr);

  Datagram expected;
  expected.bytes[4] = static_cast<uint8_t>(type);
  const std::vector<uint8_t> bytes(expected.bytes.begin(), expected.bytes.end());
  const auto sent = net_.sent();
  ASSERT_EQ(sent.size(), 3u);
  const char* order[] = {"10.0.0.1", "10.0.0.4", "10.0.0.3"};
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(sent[i].to, (Endpoint{Addr(order[i]), 14640}));
    EXPECT_EQ(sent[i].bytes, bytes);
    EXPECT_EQ(sent[i].socket, 1);
  }
  EXPECT_EQ(net_.opened(), 1);
  EXPECT_EQ(net_.closed(), 1);
  EXPECT_FALSE(net_.udp_options()[0].bind);
  EXPECT_EQ(console_.text(),
            "Sending 10.0.0.1 quit message.\n"
            "Sending 10.0.0.4 quit message.\n"
            "Sending 10.0.0.3 quit message.\n");
  EXPECT_EQ(table_.Count(), 0);
  EXPECT_TRUE(IsZero(Find("10.0.0.1")));
  EXPECT_TRUE(Addresses(kSlaveSnapshotIdle).empty());
  EXPECT_TRUE(Addresses(kSlaveSnapshotAll).empty());
}

TEST_P(QuitTest, OnAnEmptyTableSendsNothingButMakesAndClosesTheSocket) {
  console_.Clear();
  Call(GetParam().first);
  EXPECT_TRUE(net_.sent().empty());
  EXPECT_EQ(console_.text(), "");
  EXPECT_EQ(net_.opened(), 1);
  EXPECT_EQ(net_.closed(), 1);
}

TEST_P(QuitTest, WithoutASocketTheTableIsStillEmptied) {
  Admit("10.0.0.1", 10);
  net_.FailOpenUdp(EMFILE);
  console_.Clear();
  Call(GetParam().first);
  EXPECT_TRUE(net_.sent().empty());
  EXPECT_EQ(table_.Count(), 0);
  EXPECT_EQ(console_.text(), "Sending 10.0.0.1 quit message.\n");
}

// Given the coordinator's listening address, the quits go out from it (any port), as the job
// commands do: a slave obeys only the address that commands it.
TEST_P(QuitTest, GoesOutFromTheListeningAddressWhenGiven) {
  Admit("10.0.0.1", 10);
  table_.QuitAll(GetParam().second == kQuitAndKill, Addr("10.0.0.200"));
  const auto options = net_.udp_options();
  ASSERT_EQ(options.size(), 1u);
  EXPECT_TRUE(options[0].bind);
  EXPECT_EQ(options[0].local, (Endpoint{Addr("10.0.0.200"), 0}));
  const auto sent = net_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes[4], GetParam().second);
  EXPECT_EQ(sent[0].to, (Endpoint{Addr("10.0.0.1"), 14640}));
}

INSTANTIATE_TEST_SUITE_P(QuitAndQuitAndKill, QuitTest,
                         ::testing::Values(std::pair<uint32_t, uint32_t>{kSlaveQuitAll, 13},
                                           std::pair<uint32_t, uint32_t>{kSlaveQuitAndKillAll,
                                                                         17}));

// The table's own lock makes each operation atomic: threads upserting, removing and taking
// snapshots at once never see a torn record or two live slots of one address (TSan checks the
// locking itself).
TEST_F(SlaveTableTest, ConcurrentOperationsKeepOneSlotPerAddress) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  std::atomic<bool> torn{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string a = "10.0.3." + std::to_string(1 + (i % 8));
        table_.Upsert(Slave(a, static_cast<uint32_t>(t + 1), SlaveState::kIdle, t + 1));
        SlaveSnapshot s = table_.SnapshotAll();
        for (int k = 0; s[k].address != 0; ++k) {
          for (int m = k + 1; s[m].address != 0; ++m) {
            if (s[k].address == s[m].address) torn = true;
          }
          if (static_cast<int32_t>(s[k].power) != s[k].list_index) torn = true;
        }
        if (i % 3 == 0) table_.Remove(Addr(a));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn.load());
}

}  // namespace
}  // namespace dryx
