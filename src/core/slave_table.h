// The Slave Table: every slave the coordinator knows, its power and whether a job works on it.
// 64 slots in arrival order (freed slots reused from the lowest up), at most one live slot per
// address, and a lock of its own. It is reached through one entry point, Call(code, record);
// the typed members below are the same operations under their names.
//
// Lock order: callers that need the Global lock take it before calling (the Slave Table lock is
// always taken after Global). No operation takes any other lock. The quit operations print and
// send while they hold the table's lock, as the whole operation is atomic.
#pragma once

#include <cstdint>
#include <memory>

#include "core/slave_record.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/socket.h"

namespace dryx {

inline constexpr int kSlaveSlots = 64;

// Operation codes of the entry point. Codes 5, 6, 12, 13 and above 15 only take and release
// the lock.
enum SlaveOp : uint32_t {
  kSlaveCreate = 0,
  kSlaveUpsert = 1,
  kSlaveRemove = 2,
  kSlaveRelease = 3,
  kSlavePrint = 4,
  kSlaveRewind = 7,
  kSlaveNext = 8,
  kSlaveFind = 9,
  kSlaveSnapshotAll = 10,
  kSlaveSnapshotIdle = 11,
  kSlaveQuitAll = 14,
  kSlaveQuitAndKillAll = 15,
};

// A snapshot: k matching records in slot order, then one all-zero record. The caller owns it.
using SlaveSnapshot = std::unique_ptr<SlaveRecord[]>;
// The number of records before the terminator.
[[nodiscard]] int SnapshotCount(const SlaveRecord* snapshot);

class SlaveTable {
 public:
  // `net` opens the quit sockets; `log` receives the print and quit lines.
  SlaveTable(NetEnv& net, Log& log) : net_(net), log_(log) {}
  SlaveTable(const SlaveTable&) = delete;
  SlaveTable& operator=(const SlaveTable&) = delete;

  // The one entry point. Returns the snapshot for codes 10 and 11, null otherwise.
  SlaveSnapshot Call(uint32_t code, SlaveRecord* record);

  void Create();
  // Overwrites the live slot of the record's address, else takes the lowest free slot. Returns
  // false, storing nothing, when the address is new and all 64 slots are live.
  bool Upsert(const SlaveRecord& record);
  void Remove(uint32_t address);
  // The live record of `address`, or an all-zero record.
  [[nodiscard]] SlaveRecord Find(uint32_t address);
  [[nodiscard]] SlaveSnapshot SnapshotIdle();
  [[nodiscard]] SlaveSnapshot SnapshotAll();
  // QUIT (or QUITANDKILL) to every slave in slot order, printing "Sending %s quit message.\n"
  // for each; the table is empty afterwards. Sent from `from_address` (any port) when it is not
  // 0 and can be bound: a slave obeys only the address that commands it, the listening one.
  void QuitAll(bool and_kill, uint32_t from_address = 0);
  void Print();
  void Rewind();
  [[nodiscard]] SlaveRecord Next();
  void Release();
  [[nodiscard]] int Count();

 private:
  friend struct Store;  // declares the lock order over this lock
  [[nodiscard]] int FindSlot(uint32_t address) const REQUIRES(mu_);
  [[nodiscard]] SlaveSnapshot Snapshot(bool idle_only) REQUIRES(mu_);

  NetEnv& net_;
  Log& log_;
  Mutex mu_;
  bool created_ GUARDED_BY(mu_) = false;
  uint32_t used_[kSlaveSlots] GUARDED_BY(mu_) = {};
  SlaveRecord records_[kSlaveSlots] GUARDED_BY(mu_) = {};
  int cursor_ GUARDED_BY(mu_) = 0;
};

}  // namespace dryx
