#include "core/resting_slaves.h"

namespace dryx {

int RestingSlaves::Find(uint32_t address) const {
  for (int i = 0; i < kCapacity; ++i) {
    if (entries_[i].address == address) return i;
  }
  return -1;
}

int RestingSlaves::Place(uint32_t address) {
  if (const int i = Find(address); i >= 0) return i;
  int i = Find(0);
  if (i < 0) {
    for (int k = 0; k < kCapacity; ++k) {
      if (entries_[k].resting) continue;
      if (i < 0 || entries_[k].failures < entries_[i].failures) i = k;
    }
  }
  if (i >= 0) entries_[i] = Entry{address};
  return i;
}

bool RestingSlaves::CountFailure(uint32_t address, int64_t now, int64_t rest_nanos) {
  if (address == 0) return false;
  const int i = Place(address);
  if (i < 0) return false;  // every entry rests: this slave is not counted
  Entry& e = entries_[i];
  ++e.failures;
  if (e.resting || e.failures < kFailuresToRest || rest_nanos <= 0) return false;
  e.resting = true;
  e.reported = false;
  e.until = now + rest_nanos;
  return true;
}

void RestingSlaves::CountSuccess(uint32_t address) {
  if (address == 0) return;
  if (const int i = Find(address); i >= 0 && !entries_[i].resting) entries_[i] = Entry{};
}

void RestingSlaves::EndRest(uint32_t address) {
  if (address == 0) return;
  if (const int i = Find(address); i >= 0) entries_[i] = Entry{};
}

bool RestingSlaves::Resting(uint32_t address) const {
  const int i = address == 0 ? -1 : Find(address);
  return i >= 0 && entries_[i].resting;
}

int RestingSlaves::Failures(uint32_t address) const {
  const int i = address == 0 ? -1 : Find(address);
  return i < 0 ? 0 : entries_[i].failures;
}

int RestingSlaves::TakeEnded(int64_t now, std::span<uint32_t> out) {
  size_t n = 0;
  for (Entry& e : entries_) {
    if (n == out.size()) break;
    if (e.address == 0 || !e.resting || e.until > now) continue;
    out[n++] = e.address;
    e = Entry{};
  }
  return static_cast<int>(n);
}

std::optional<int64_t> RestingSlaves::NextEnd() const {
  std::optional<int64_t> next;
  for (const Entry& e : entries_) {
    if (e.address == 0 || !e.resting) continue;
    if (!next || e.until < *next) next = e.until;
  }
  return next;
}

int RestingSlaves::TakeStarted(std::span<uint32_t> out) {
  size_t n = 0;
  for (Entry& e : entries_) {
    if (n == out.size()) break;
    if (e.address == 0 || !e.resting || e.reported) continue;
    e.reported = true;
    out[n++] = e.address;
  }
  return static_cast<int>(n);
}

}  // namespace dryx
