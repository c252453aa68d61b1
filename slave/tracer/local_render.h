// Rendering a whole picture in this process: the slave's `--render-to` option and the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "slave/tracer/render.h"
#include "slave/tracer/scene.h"

namespace dryx::slave {

// The whole picture: `height` rows of 3 * `width` bytes (blue, green, red), row 0 at the top.
// Single-threaded; the bytes equal those of RenderRow over any division into strips.
// REQUIRES: settings.width and settings.height are not zero.
[[nodiscard]] std::vector<uint8_t> RenderWholePicture(const Scene& scene,
                                                      const RenderSettings& settings);

// Loads `main_file` from `directory`, renders it whole and writes `out_png`. On failure returns
// false and sets `error` to one line (a scene error carries its file and line).
[[nodiscard]] bool RenderToPng(const std::string& out_png, const std::string& directory,
                               const std::string& main_file, const RenderSettings& settings,
                               std::string& error);

}  // namespace dryx::slave
