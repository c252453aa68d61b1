#include "core/picture.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace dryx {

std::shared_ptr<Picture> Picture::Allocate(uint32_t width, uint32_t height) {
  const size_t size = PixelBufferSize(width, height);
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size == 0 ? 1 : size]());
  if (!bytes) return nullptr;
  std::shared_ptr<Picture> p(new (std::nothrow) Picture(width, height, size, std::move(bytes)));
  return p;
}

void Picture::WriteRow(uint32_t y, uint32_t x0, std::span<const uint8_t> bgr) {
  if (y >= height_ || x0 >= width_) return;
  const size_t pixels = std::min<size_t>(bgr.size() / 3, width_ - x0);
  MutexLock lock(mu_);
  std::memcpy(bytes_.get() + y * stride() + 3 * static_cast<size_t>(x0), bgr.data(), 3 * pixels);
  ++revision_;
}

std::vector<uint8_t> Picture::Snapshot() const {
  std::vector<uint8_t> out(stride() * height_);
  CopyRowsTo(out);
  return out;
}

void Picture::CopyRowsTo(std::span<uint8_t> out) const {
  const size_t n = std::min(out.size(), stride() * height_);
  MutexLock lock(mu_);
  if (n > 0) std::memcpy(out.data(), bytes_.get(), n);
}

uint64_t Picture::revision() const {
  MutexLock lock(mu_);
  return revision_;
}

}  // namespace dryx
