// FixedTable: the coordinator's one table shape. An array of records with a parallel array of
// 32-bit used flags. A slot is live while its flag is non-zero; a new record takes the free slot
// with the lowest index; a lookup scans from slot 0 and the lowest live match wins. Releasing a
// slot clears only its flag, so every reader looks at the flag before the record.
//
// A FixedTable has no lock of its own: the owner's lock guards it (the Global lock for every
// table of the store).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dryx {

template <class Record, size_t N>
struct FixedTable {
  static constexpr int kCapacity = static_cast<int>(N);

  std::array<uint32_t, N> used{};
  std::array<Record, N> records{};

  [[nodiscard]] bool live(int slot) const {
    return slot >= 0 && slot < kCapacity && used[slot] != 0;
  }
  // The lowest free slot, or -1 when all are live.
  [[nodiscard]] int FindFree() const {
    for (int i = 0; i < kCapacity; ++i) {
      if (used[i] == 0) return i;
    }
    return -1;
  }
  // Copies `record` into the lowest free slot and marks it live. Returns the slot or -1.
  int Take(const Record& record) {
    const int slot = FindFree();
    if (slot < 0) return -1;
    records[slot] = record;
    used[slot] = 1;
    return slot;
  }
  void Release(int slot) { used[slot] = 0; }
  // The lowest live slot whose record satisfies `match`, or -1.
  template <class Match>
  [[nodiscard]] int FindFirst(Match match) const {
    for (int i = 0; i < kCapacity; ++i) {
      if (used[i] != 0 && match(records[i])) return i;
    }
    return -1;
  }
  [[nodiscard]] int CountLive() const {
    int n = 0;
    for (uint32_t u : used) n += u != 0 ? 1 : 0;
    return n;
  }
  // Every flag and every record back to zero (start-up).
  void Clear() {
    used.fill(0);
    records.fill(Record{});
  }
};

}  // namespace dryx
