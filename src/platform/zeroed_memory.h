// ZeroedMemory: a block of bytes that starts all zero without being written: the system maps
// zero pages and provides each on its first touch, so taking even a large block costs one call,
// and the zeroing happens later, page by page, in the thread that first writes there. Large
// blocks ask for huge pages, so a block of 100 MB is touched in about fifty steps, not 25000.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace dryx {

class ZeroedMemory {
 public:
  // `size` zero bytes (at least one page); null when the system has no room for them.
  [[nodiscard]] static std::unique_ptr<ZeroedMemory> Allocate(size_t size);
  ~ZeroedMemory();
  ZeroedMemory(const ZeroedMemory&) = delete;
  ZeroedMemory& operator=(const ZeroedMemory&) = delete;

  [[nodiscard]] uint8_t* data() const { return data_; }
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] std::span<uint8_t> bytes() const { return {data_, size_}; }

  // Has the system provide the pages of bytes [offset, offset + length) now, zeroed, as a first
  // write there would, but without writing: other threads may be writing there meanwhile. Only
  // advice: where the system cannot, the first write still does it.
  void Prefault(size_t offset, size_t length) const;

 private:
  ZeroedMemory(uint8_t* data, size_t size, size_t mapped)
      : data_(data), size_(size), mapped_(mapped) {}

  uint8_t* const data_;
  const size_t size_;
  const size_t mapped_;  // what was mapped: size_ rounded up to whole pages
};

}  // namespace dryx
