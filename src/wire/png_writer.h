// Writes pictures as 8-bit RGB PNG files (libpng), row 0 at the top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace dryx {

// `bgr` holds `height` rows, `stride` bytes apart, each with `width` pixels of blue, green, red
// (the layout of a request's pixel buffer and of the slave's rows). Returns true on success;
// on failure `error` says why in one line.
[[nodiscard]] bool WritePngBgr(const std::string& path, uint32_t width, uint32_t height,
                               size_t stride, std::span<const uint8_t> bgr, std::string& error);

}  // namespace dryx
