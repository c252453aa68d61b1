// Atomic32: a 32-bit atomic that copies like a plain value, for the two fields of a plain record
// (a job's stop_flag and estimate) that one thread reads or writes without the record's lock
// while another copies the record under it.
#pragma once

#include <atomic>
#include <cstdint>

namespace dryx {

class Atomic32 {
 public:
  Atomic32(int32_t v = 0) : v_(v) {}  // NOLINT: implicit, as for a plain field
  Atomic32(const Atomic32& o) : v_(o.load()) {}
  Atomic32& operator=(const Atomic32& o) {
    store(o.load());
    return *this;
  }
  Atomic32& operator=(int32_t v) {
    store(v);
    return *this;
  }
  operator int32_t() const { return load(); }  // NOLINT
  [[nodiscard]] int32_t load() const { return v_.load(std::memory_order_acquire); }
  void store(int32_t v) { v_.store(v, std::memory_order_release); }

 private:
  std::atomic<int32_t> v_;
};

}  // namespace dryx
