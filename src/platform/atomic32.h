// Atomic fields of plain records: an atomic that copies like a plain value. A job record's
// stop flag, estimate, next row and resent flag are read or written by its runner without the
// record's lock while another thread copies the record under it (core/job_table.h).
#pragma once

#include <atomic>
#include <cstdint>

namespace dryx {

template <typename T>
class CopyableAtomic {
 public:
  CopyableAtomic(T v = T{}) : v_(v) {}  // NOLINT: implicit, as for a plain field
  CopyableAtomic(const CopyableAtomic& o) : v_(o.load()) {}
  CopyableAtomic& operator=(const CopyableAtomic& o) {
    store(o.load());
    return *this;
  }
  CopyableAtomic& operator=(T v) {
    store(v);
    return *this;
  }
  operator T() const { return load(); }  // NOLINT
  [[nodiscard]] T load() const { return v_.load(std::memory_order_acquire); }
  void store(T v) { v_.store(v, std::memory_order_release); }

 private:
  std::atomic<T> v_;
};

using Atomic32 = CopyableAtomic<int32_t>;
using AtomicFlag = CopyableAtomic<bool>;

}  // namespace dryx
