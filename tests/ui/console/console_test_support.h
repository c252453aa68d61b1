// Helpers of the console tests beyond the test kit: a reader of PNG files.
#pragma once

#include <png.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dryx::testing {

struct PngImage {
  uint32_t width = 0;
  uint32_t height = 0;
  bool rgb8 = false;         // the file itself is 8-bit RGB without alpha
  std::vector<uint8_t> rgb;  // rows top to bottom, 3 bytes per pixel
};

// Reads a PNG file; empty optional when it is not one.
inline std::optional<PngImage> ReadPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  PngImage out;
  out.width = image.width;
  out.height = image.height;
  out.rgb8 = image.format == PNG_FORMAT_RGB;
  image.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace dryx::testing
