// Requests of the sample scenes for an in-process coordinator, and the check of their pictures:
// the scenes' files, the hand-over a front end makes, and the reference picture (the slave's
// renderer run here on the whole picture) that a farm's picture must equal byte for byte. No
// test framework here, so the benchmarks use it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "coordinator/front_end_port.h"
#include "core/picture.h"
#include "slave/tracer/local_render.h"
#include "slave/tracer/scene.h"

namespace dryx::testing {

// A scene of examples/scenes: the files to pick, in order (the main scene file last, as the
// last .RYX file in slot order is the main one), and the main file's name.
struct SampleScene {
  std::vector<std::string> files;
  std::string main_file;
};
inline std::string ScenesDir() { return std::string(DRYX_SOURCE_DIR) + "/examples/scenes"; }
inline SampleScene RoomScene() {
  return {{ScenesDir() + "/room-materials.inc", ScenesDir() + "/room.ryx"}, "room.ryx"};
}
inline SampleScene SpheresScene() { return {{ScenesDir() + "/spheres.ryx"}, "spheres.ryx"}; }
inline SampleScene TowersScene() { return {{ScenesDir() + "/towers.ryx"}, "towers.ryx"}; }

// What the Add File and OK of a front end do with a sample scene: its files added, a width x
// height request (anti-aliasing with threshold `aa` when not empty) handed over. Returns the new
// request's id, or 0 with `error` saying why not.
inline uint32_t HandOverRequest(FrontEndPort& port, const SampleScene& scene, uint32_t width,
                                uint32_t height, const std::string& aa, int wait_ms,
                                std::string& error) {
  for (const std::string& f : scene.files) {
    if (std::string refused = port.AddFile(f); !refused.empty()) {
      error = f + ": " + refused;
      return 0;
    }
  }
  StagedRequest r;
  r.width = width;
  r.height = height;
  r.aa_enabled = !aa.empty();
  for (size_t i = 0; i < aa.size() && i < 3; ++i) r.aa_threshold[i] = aa[i];
  if (std::string refused = port.CheckRequest(r); !refused.empty()) {
    error = refused;
    return 0;
  }
  port.BeginHandOver(r);
  if (!port.AwaitHandOver(wait_ms)) {
    error = "the request was not accepted";
    return 0;
  }
  const HandOverResult result = port.FinishHandOver();
  if (!result.accepted) error = result.refusal;
  return result.accepted ? result.request_id : 0;
}

// The slave's renderer on the whole picture: rows of 3 x width bytes, blue, green, red. Empty,
// with `error` set, when the scene cannot be loaded.
inline std::vector<uint8_t> ReferencePicture(const SampleScene& scene, uint32_t width,
                                             uint32_t height, const std::string& aa,
                                             std::string& error) {
  slave::ScenePtr s = slave::LoadScene(ScenesDir(), scene.main_file, error);
  if (!s) return {};
  slave::RenderSettings settings{width, height, !aa.empty(), aa.empty() ? 0 : std::stod(aa)};
  return slave::RenderWholePicture(*s, settings);
}

// Compares a picture (rows `stride` apart) with a reference (rows 3 x width apart). Empty
// when they are byte-identical; else where they differ.
inline std::string PictureDifference(const Picture& picture, const std::vector<uint8_t>& ref) {
  const size_t row = 3 * size_t{picture.width()};
  if (ref.size() != row * picture.height()) return "the reference has the wrong size";
  const std::vector<uint8_t> got = picture.Snapshot();
  int rows_differing = 0;
  std::string first;
  for (uint32_t y = 0; y < picture.height(); ++y) {
    const uint8_t* a = got.data() + y * picture.stride();
    const uint8_t* b = ref.data() + y * row;
    if (std::equal(a, a + row, b)) continue;
    if (rows_differing++ == 0) {
      size_t x = 0;
      while (a[x] == b[x]) ++x;
      first = "row " + std::to_string(y) + " first differs at column " + std::to_string(x / 3);
    }
  }
  if (rows_differing == 0) return "";
  return std::to_string(rows_differing) + " rows differ; " + first;
}

}  // namespace dryx::testing
