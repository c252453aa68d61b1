// The reference slave's renderer. Every pixel is a pure function of (scene, width, height,
// column, row, anti-aliasing setting): any division of a picture into strips gives exactly the
// bytes of one render of the whole picture.
#pragma once

#include <cstdint>
#include <span>

#include "slave/tracer/scene.h"

namespace dryx::slave {

struct RenderSettings {
  uint32_t width = 0;   // of the whole picture
  uint32_t height = 0;  // of the whole picture
  bool aa_enabled = false;
  double aa_threshold =
      0;  // colour difference (0..1 per channel scale) that triggers extra samples
};

// Renders row `row` (0-based, row 0 at the top), columns `c0` to `c1` (0-based, inclusive) into
// `out`, which holds exactly 3 * (c1 - c0 + 1) bytes: blue, green, red per pixel. `c1 = c0 - 1`
// renders nothing. REQUIRES: 0 <= c0, c1 < width, row < height.
void RenderRow(const Scene& scene, const RenderSettings& settings, uint32_t row, uint32_t c0,
               int64_t c1, std::span<uint8_t> out);

}  // namespace dryx::slave
