// libFuzzer target for the scene parser: any bytes, parsed as a main scene text whose includes
// resolve in an empty directory of the fuzzer's own. The parser must return a scene or an error
// and never crash, hang or read outside its input.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "slave/tracer/scene.h"

namespace {

const std::string& FuzzDirectory() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/scene_fuzz_XXXXXX";
    const char* made = mkdtemp(tmpl);
    return std::string(made ? made : "/nonexistent");
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  dryx::slave::ScenePtr scene = dryx::slave::ParseScene(text, FuzzDirectory(), error);
  if (!scene && error.empty()) __builtin_trap();  // every failure says why
  return 0;
}
