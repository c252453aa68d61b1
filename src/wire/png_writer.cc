/*
 * Turns a caller's blue-green-red pixel rows into a PNG on disk. The geometry is checked before
 * the file is opened, since opening it empties an existing one. Then libpng is set up with an
 * error sink, and WriteRows reorders and writes the picture through one scratch row. A libpng
 * error jumps back into WriteRows and comes out as false, its text left in the sink for the
 * caller's message.
 */
#include "wire/png_writer.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace dryx {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// libpng reports errors through a callback that must not return: it records the message and
// jumps back to WriteRows' setjmp.
struct ErrorSink {
  std::jmp_buf jump;
  char message[200] = "";
};

void OnPngError(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<ErrorSink*>(png_get_error_ptr(png));
  // libpng may build the message in a buffer on its own stack, which the jump abandons, so the
  // text is copied first, cut to 199 characters.
  std::snprintf(sink->message, sizeof sink->message, "%s", msg);
  std::longjmp(sink->jump, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// Owns the libpng write and info structures.
class PngWrite {
 public:
  explicit PngWrite(ErrorSink* sink)
      : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, OnPngError, OnPngWarning)) {
    if (png_) info_ = png_create_info_struct(png_);
  }
  ~PngWrite() { png_destroy_write_struct(&png_, info_ ? &info_ : nullptr); }
  PngWrite(const PngWrite&) = delete;
  PngWrite& operator=(const PngWrite&) = delete;

  [[nodiscard]] bool ok() const { return png_ && info_; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// Everything that can longjmp is in here; the frame holds no object with a destructor, and the
// row buffer belongs to the caller.
bool WriteRows(PngWrite& w, ErrorSink& sink, std::FILE* f, uint32_t width, uint32_t height,
               size_t stride, const uint8_t* bgr, uint8_t* rgb_row) {
  if (setjmp(sink.jump)) return false;
  png_init_io(w.png(), f);
  png_set_IHDR(w.png(), w.info(), width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png(), w.info());
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* src = bgr + y * stride;
    for (uint32_t x = 0; x < width; ++x) {
      // Pixel bytes 10, 20, 30 go out as 30, 20, 10; the caller's buffer stays unchanged.
      rgb_row[3 * x] = src[3 * x + 2];
      rgb_row[3 * x + 1] = src[3 * x + 1];
      rgb_row[3 * x + 2] = src[3 * x];
    }
    png_write_row(w.png(), rgb_row);
  }
  png_write_end(w.png(), nullptr);
  return true;
}

}  // namespace

bool WritePngBgr(const std::string& path, uint32_t width, uint32_t height, size_t stride,
                 std::span<const uint8_t> bgr, std::string& error) {
  constexpr uint32_t kMaxSide = 1u << 16;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    error = "bad picture size " + std::to_string(width) + "x" + std::to_string(height);
    return false;
  }
  // The last row needs only its pixels, not the padding up to the stride: width 2, height 3 and
  // stride 8 need 8 * 2 + 6 = 22 bytes, not 24.
  if (stride < size_t{3} * width || bgr.size() < stride * (height - 1) + size_t{3} * width) {
    error = "pixel buffer smaller than the picture";
    return false;
  }
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
  if (!f) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  // Declared before the writer, which holds a pointer to it, so it is destroyed after the writer.
  ErrorSink sink;
  PngWrite w(&sink);
  if (!w.ok()) {
    error = "cannot start the PNG writer";
    return false;
  }
  std::vector<uint8_t> row(size_t{3} * width);
  if (!WriteRows(w, sink, f.get(), width, height, stride, bgr.data(), row.data())) {
    error = std::string("PNG write failed: ") + sink.message;
    return false;
  }
  // release() keeps the unique_ptr from closing the file again. The result matters because
  // buffered bytes may reach the disk only here.
  if (std::fclose(f.release()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace dryx
