#include "core/lost_slaves.h"

namespace dryx {

int LostSlaves::Find(uint32_t address) const {
  for (int i = 0; i < kCapacity; ++i) {
    if (entries_[i].address == address) return i;
  }
  return -1;
}

void LostSlaves::Remember(uint32_t address, int64_t now, int64_t interval_nanos) {
  if (address == 0) return;
  MutexLock lock(mu_);
  int i = Find(address);
  if (i < 0) i = Find(0);
  if (i < 0) {  // full: the entry called most often has had the most chances
    i = 0;
    for (int k = 1; k < kCapacity; ++k) {
      if (entries_[k].calls > entries_[i].calls) i = k;
    }
  }
  entries_[i] = Entry{address, 0, now + interval_nanos};
}

void LostSlaves::Forget(uint32_t address) {
  if (address == 0) return;
  MutexLock lock(mu_);
  if (const int i = Find(address); i >= 0) entries_[i] = Entry{};
}

void LostSlaves::Clear() {
  MutexLock lock(mu_);
  entries_.fill(Entry{});
}

int LostSlaves::TakeDue(int64_t now, int64_t interval_nanos, int max_calls,
                        std::span<uint32_t> out) {
  MutexLock lock(mu_);
  size_t n = 0;
  for (Entry& e : entries_) {
    if (e.address == 0 || e.due > now || n == out.size()) continue;
    out[n++] = e.address;
    e.due = now + interval_nanos;
    if (++e.calls >= max_calls) e = Entry{};
  }
  return static_cast<int>(n);
}

std::optional<int64_t> LostSlaves::NextDue() const {
  MutexLock lock(mu_);
  std::optional<int64_t> next;
  for (const Entry& e : entries_) {
    if (e.address != 0 && (!next || e.due < *next)) next = e.due;
  }
  return next;
}

bool LostSlaves::Holds(uint32_t address) const {
  MutexLock lock(mu_);
  return address != 0 && Find(address) >= 0;
}

}  // namespace dryx
