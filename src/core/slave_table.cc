/*
 * Keeps the slaves in two parallel arrays: used_[i] tells whether records_[i] is live, and freeing
 * a slot clears only the flag. The operations hold mu_ from start to end, while FindSlot and
 * Snapshot run under their caller's lock. Create must come first: without it, or after Release,
 * Upsert and Remove change nothing and Find gives an all-zero record.
 */
#include "core/slave_table.h"

#include "wire/operator_texts.h"
#include "wire/protocol.h"

namespace dryx {

int SnapshotCount(const SlaveRecord* snapshot) {
  int n = 0;
  while (snapshot != nullptr && snapshot[n].address != 0) ++n;
  return n;
}

// `record` must not be null for upsert, remove, next and find; the last two overwrite it with
// their answer. Each operation locks mu_ itself, so no lock is taken before the switch. A quit
// sent through here names no source address.
SlaveSnapshot SlaveTable::Call(uint32_t code, SlaveRecord* record) {
  switch (code) {
    case kSlaveCreate:
      Create();
      break;
    case kSlaveUpsert:
      (void)Upsert(*record);
      break;
    case kSlaveRemove:
      Remove(record->address);
      break;
    case kSlaveRelease:
      Release();
      break;
    case kSlavePrint:
      Print();
      break;
    case kSlaveRewind:
      Rewind();
      break;
    case kSlaveNext:
      *record = Next();
      break;
    case kSlaveFind:
      *record = Find(record->address);
      break;
    case kSlaveSnapshotAll:
      return SnapshotAll();
    case kSlaveSnapshotIdle:
      return SnapshotIdle();
    case kSlaveQuitAll:
    case kSlaveQuitAndKillAll:
      QuitAll(code == kSlaveQuitAndKillAll);
      break;
    default: {
      MutexLock lock(mu_);  // unknown codes only take and release the lock
      break;
    }
  }
  return nullptr;
}

void SlaveTable::Create() {
  MutexLock lock(mu_);
  created_ = true;
  for (int i = 0; i < kSlaveSlots; ++i) {
    used_[i] = 0;
    records_[i] = SlaveRecord{};
  }
  cursor_ = 0;
}

int SlaveTable::FindSlot(uint32_t address) const {
  for (int i = 0; i < kSlaveSlots; ++i) {
    // The flag is tested as well as the address, because a freed slot still holds its old record.
    if (used_[i] != 0 && records_[i].address == address) return i;
  }
  return -1;
}

bool SlaveTable::Upsert(const SlaveRecord& record) {
  MutexLock lock(mu_);
  if (!created_) return false;
  int slot = FindSlot(record.address);
  // Skipped when the address already has a slot; otherwise it stops at the first free one. With
  // slots 0 and 2 live, a new address goes into slot 1.
  for (int i = 0; slot < 0 && i < kSlaveSlots; ++i) {
    if (used_[i] == 0) slot = i;
  }
  if (slot < 0) return false;
  records_[slot] = record;
  used_[slot] = 1;
  return true;
}

void SlaveTable::Remove(uint32_t address) {
  MutexLock lock(mu_);
  if (!created_) return;
  const int slot = FindSlot(address);
  if (slot >= 0) used_[slot] = 0;
}

SlaveRecord SlaveTable::Find(uint32_t address) {
  MutexLock lock(mu_);
  const int slot = created_ ? FindSlot(address) : -1;
  return slot >= 0 ? records_[slot] : SlaveRecord{};
}

SlaveSnapshot SlaveTable::Snapshot(bool idle_only) {
  int n = 0;
  for (int i = 0; i < kSlaveSlots; ++i) {
    if (used_[i] != 0 && (!idle_only || records_[i].state == SlaveState::kIdle)) ++n;
  }
  // Both passes run under one lock, so the count still fits when the records are copied. Three
  // live slots with one busy give n = 2 for an idle snapshot: three zeroed records, of which the
  // last stays zero as the terminator.
  SlaveSnapshot out(new SlaveRecord[n + 1]{});
  int k = 0;
  for (int i = 0; i < kSlaveSlots; ++i) {
    if (used_[i] != 0 && (!idle_only || records_[i].state == SlaveState::kIdle))
      out[k++] = records_[i];
  }
  return out;
}

SlaveSnapshot SlaveTable::SnapshotIdle() {
  MutexLock lock(mu_);
  return Snapshot(true);
}

SlaveSnapshot SlaveTable::SnapshotAll() {
  MutexLock lock(mu_);
  return Snapshot(false);
}

void SlaveTable::QuitAll(bool and_kill, uint32_t from_address) {
  MutexLock lock(mu_);
  int error = 0;
  std::unique_ptr<DatagramSocket> socket;
  if (from_address != 0) {
    UdpOptions bound;
    bound.bind = true;
    bound.local = {from_address, 0};
    socket = net_.OpenUdp(bound, error);
  }
  // Also reached when the bound socket could not be opened. If this one fails too, the slots are
  // still freed and the lines printed, but nothing is sent.
  if (!socket) socket = net_.OpenUdp(UdpOptions{}, error);
  const Datagram quit = MakeDatagram(and_kill ? kQuitAndKill : kQuit);
  for (int i = 0; i < kSlaveSlots; ++i) {
    if (used_[i] != 1) continue;
    used_[i] = 0;
    log_.Printf(text::kQuitMessage, DottedAddress(records_[i].address).c_str());
    if (socket) (void)socket->SendTo(quit.bytes, Endpoint{records_[i].address, kSlaveUdpPort});
  }
}

void SlaveTable::Print() {
  MutexLock lock(mu_);
  if (!created_) {
    log_.Printf(text::kSlaveTableNotInitialized);
    return;
  }
  for (int i = 0; i < kSlaveSlots; ++i) {
    if (used_[i] == 0) continue;
    log_.Printf(text::kSlaveTableRow, DottedAddress(records_[i].address).c_str(), i,
                static_cast<int>(records_[i].power));
  }
}

void SlaveTable::Rewind() {
  MutexLock lock(mu_);
  cursor_ = 0;
}

SlaveRecord SlaveTable::Next() {
  MutexLock lock(mu_);
  while (cursor_ < kSlaveSlots && used_[cursor_] == 0) ++cursor_;
  return cursor_ < kSlaveSlots ? records_[cursor_] : SlaveRecord{};
}

void SlaveTable::Release() {
  MutexLock lock(mu_);
  created_ = false;
}

int SlaveTable::Count() {
  MutexLock lock(mu_);
  int n = 0;
  for (uint32_t u : used_) n += u != 0 ? 1 : 0;
  return n;
}

}  // namespace dryx
