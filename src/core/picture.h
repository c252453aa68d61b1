// Picture: a request's pixel buffer, the 24-bit bottom-up device-independent bitmap layout of
// the wire: rows `stride` bytes apart, row y at y x stride (row 0 is the top row as shown), pixel
// x at 3 x x, blue, green, red. Every byte starts at 0 (black).
//
// The buffer is shared: the request owns it, its jobs write into it, the front end's preview
// reads it through the handle it was given. Its bytes have a lock of their own (innermost, never
// held across I/O), so a row write and a paint's copy never race; a paint sees whole rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "platform/mutex.h"

namespace dryx {

// 3 x width rounded up to a multiple of 4: (width + 1) x 3 with its two lowest bits cleared.
[[nodiscard]] constexpr size_t Stride(uint32_t width) {
  return ((static_cast<uint64_t>(width) + 1) * 3) & ~static_cast<uint64_t>(3);
}
// a x b, or the largest value when the product does not fit (no allocation gives that much).
[[nodiscard]] constexpr uint64_t MultiplyOrMax(uint64_t a, uint64_t b) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return a != 0 && b > kMax / a ? kMax : a * b;
}
// The buffer's size: (height + 16) x width x 3, and never less than stride x height. Sizes
// beyond 64 bits come out as the largest value, so their allocation fails.
[[nodiscard]] constexpr size_t PixelBufferSize(uint32_t width, uint32_t height) {
  const uint64_t padded = MultiplyOrMax((static_cast<uint64_t>(height) + 16) * 3, width);
  const uint64_t rows = MultiplyOrMax(Stride(width), height);
  return padded > rows ? padded : rows;
}

class Picture {
 public:
  // A zeroed buffer for a width x height picture; null when it cannot be allocated.
  [[nodiscard]] static std::shared_ptr<Picture> Allocate(uint32_t width, uint32_t height);

  [[nodiscard]] uint32_t width() const { return width_; }
  [[nodiscard]] uint32_t height() const { return height_; }
  [[nodiscard]] size_t stride() const { return Stride(width_); }
  [[nodiscard]] size_t size() const { return size_; }

  // Copies one strip row: `bgr` holds 3 x n pixels for columns x0 .. x0 + n - 1 of row y.
  // Out-of-picture parts are ignored. Safe from any thread.
  void WriteRow(uint32_t y, uint32_t x0, std::span<const uint8_t> bgr);
  // A copy of the rows (stride x height bytes), for painting or saving.
  [[nodiscard]] std::vector<uint8_t> Snapshot() const;
  // Copies the rows into `out` (at least stride x height bytes).
  void CopyRowsTo(std::span<uint8_t> out) const;
  // Counts row writes; front ends compare it to skip needless repaints.
  [[nodiscard]] uint64_t revision() const;

 private:
  Picture(uint32_t width, uint32_t height, size_t size, std::unique_ptr<uint8_t[]> bytes)
      : width_(width), height_(height), size_(size), bytes_(std::move(bytes)) {}

  const uint32_t width_;
  const uint32_t height_;
  const size_t size_;
  mutable Mutex mu_;
  const std::unique_ptr<uint8_t[]> bytes_;  // its contents are guarded by mu_
  uint64_t revision_ GUARDED_BY(mu_) = 0;
};

}  // namespace dryx
