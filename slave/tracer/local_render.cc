/*
 * Renders a whole picture row by row into one buffer. The PNG path checks the size, loads the
 * scene, renders and writes, in that order, and stops at the first failure.
 */
#include "slave/tracer/local_render.h"

#include <span>

#include "wire/png_writer.h"

namespace dryx::slave {
namespace {

// Larger pictures are refused rather than attempted: 16384 x 16384 is already 768 MiB.
constexpr uint32_t kMaxSide = 16384;

}  // namespace

std::vector<uint8_t> RenderWholePicture(const Scene& scene, const RenderSettings& settings) {
  // Rows are packed without padding: 640 x 480 gives 1920 bytes a row, 921600 in all. size_t{3}
  // keeps the product from being computed in 32 bits.
  size_t row_bytes = size_t{3} * settings.width;
  std::vector<uint8_t> picture(row_bytes * settings.height);
  if (settings.width == 0) return picture;
  for (uint32_t y = 0; y < settings.height; ++y) {
    std::span<uint8_t> row(picture.data() + y * row_bytes, row_bytes);
    RenderRow(scene, settings, y, 0, int64_t{settings.width} - 1, row);
  }
  return picture;
}

bool RenderToPng(const std::string& out_png, const std::string& directory,
                 const std::string& main_file, const RenderSettings& settings, std::string& error) {
  // Checked before the scene files are read, because the buffer grows with both sides.
  if (settings.width == 0 || settings.height == 0 || settings.width > kMaxSide ||
      settings.height > kMaxSide) {
    error = "bad picture size " + std::to_string(settings.width) + "x" +
            std::to_string(settings.height);
    return false;
  }
  ScenePtr scene = LoadScene(directory, main_file, error);
  if (!scene) return false;
  std::vector<uint8_t> picture = RenderWholePicture(*scene, settings);
  return WritePngBgr(out_png, settings.width, settings.height, size_t{3} * settings.width, picture,
                     error);
}

}  // namespace dryx::slave
