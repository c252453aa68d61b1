/*
 * Shrinks a BGR picture by picking single pixels and compresses it row by row into a vector
 * through libpng's write callback. The arguments are checked before libpng is touched.
 */
#include "ui/http/png_encode.h"

#include <png.h>

namespace dryx {
namespace {

void Append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void NoFlush(png_structp) {}

}  // namespace

std::vector<uint8_t> EncodePngBgr(uint32_t width, uint32_t height, size_t stride,
                                  std::span<const uint8_t> bgr, uint32_t step) {
  std::vector<uint8_t> out;
  // Step 0 would divide by zero below, and a buffer shorter than its rows would be read past its
  // end.
  if (step == 0 || bgr.size() < stride * height) return out;
  // Rounds up, so that the first pixel always counts: width 10 at step 4 gives 3, columns 0, 4 and
  // 8. The last one picked stays below the width.
  const uint32_t w = width == 0 ? 0 : (width + step - 1) / step;
  const uint32_t h = height == 0 ? 0 : (height + step - 1) / step;
  if (w == 0 || h == 0) return out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return out;
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  // libpng reports errors by longjmp; nothing here owns anything that needs unwinding but
  // the vectors, which outlive the jump.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    // Reached without an info struct or by a jump from a libpng call below; "out" may hold half a
    // picture by then, so a fresh empty vector is returned.
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, Append, NoFlush);
  png_set_compression_level(png, 1);
  png_set_filter(png, 0, PNG_FILTER_SUB);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* src = bgr.data() + static_cast<size_t>(y) * step * stride;
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = src + static_cast<size_t>(x) * step * 3;
      row[3 * x] = p[2];
      row[3 * x + 1] = p[1];
      row[3 * x + 2] = p[0];
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace dryx
