// A request's picture as PNG bytes in memory, for the API (the PNG writer of wire/ writes files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dryx {

// `bgr` as the picture holds it (rows `stride` bytes apart, blue, green, red), every `step`-th
// pixel of every `step`-th row (step >= 1: a smaller copy), fast compression. Empty on failure.
[[nodiscard]] std::vector<uint8_t> EncodePngBgr(uint32_t width, uint32_t height, size_t stride,
                                                std::span<const uint8_t> bgr, uint32_t step);

}  // namespace dryx
