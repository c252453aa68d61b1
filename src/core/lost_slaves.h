// The addresses of slaves that a job runner removed because they fell silent (a command sent
// three times without an answer, or a connection that broke): under datagram loss a healthy
// slave can go that way, so the scheduler calls each of them again (a CALLSLAVES to its address)
// on a bounded schedule until it is back in the Slave Table, and a slave that answers is
// admitted as any other. A slave that reported SLAVEFAILED is not remembered: it left.
//
// A small fixed table (kCapacity entries; when full, the entry called most often gives way).
// Each entry is called at most `max_calls` times, `interval` apart, then forgotten, so a slave
// that is gone for good costs a bounded number of datagrams.
//
// Thread safety: every member takes the table's own inner lock, held for a few instructions;
// callers may hold the Global lock and the Slave Table's lock (it comes after both).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/mutex.h"

namespace dryx {

class LostSlaves {
 public:
  static constexpr int kCapacity = 64;

  // Remembers `address`, its first call due `interval_nanos` after `now`; an address remembered
  // already starts its count again.
  void Remember(uint32_t address, int64_t now, int64_t interval_nanos);
  // The slave is back (or the operator's call covers it): no more calls to it.
  void Forget(uint32_t address);
  // Every entry out (start-up).
  void Clear();

  // The addresses whose call is due at `now`, at most out.size(), each counted as called and
  // its next call set `interval_nanos` later; an entry that reaches `max_calls` is forgotten.
  // Returns how many were written to `out`.
  [[nodiscard]] int TakeDue(int64_t now, int64_t interval_nanos, int max_calls,
                            std::span<uint32_t> out);
  // When the earliest call is due; none when the table is empty.
  [[nodiscard]] std::optional<int64_t> NextDue() const;
  [[nodiscard]] bool Holds(uint32_t address) const;

 private:
  struct Entry {
    uint32_t address = 0;  // network order; 0: a free entry
    int calls = 0;
    int64_t due = 0;
  };
  friend struct Store;  // declares the lock order over this lock
  [[nodiscard]] int Find(uint32_t address) const REQUIRES(mu_);

  mutable Mutex mu_;
  std::array<Entry, kCapacity> entries_ GUARDED_BY(mu_) = {};
};

}  // namespace dryx
