// Scenes of the reference slave's ray tracer: the text format of docs/scene-format.md, parsed
// into plain values. A scene is read from a directory that holds the uploaded files (the slave's
// cache); `include "name"` pulls in another file of the same directory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace dryx::slave {

struct Scene;  // defined in scene.cc / render.cc; opaque to the server

struct SceneDeleter {
  void operator()(Scene* s) const;
};
using ScenePtr = std::unique_ptr<Scene, SceneDeleter>;

// Loads `main_file` from `directory`, following includes within that directory only (an include
// naming a path with a separator, ".", ".." or a missing file is an error; include cycles are an
// error). On failure returns null and sets `error` to one line saying why, with file and line.
[[nodiscard]] ScenePtr LoadScene(const std::string& directory, const std::string& main_file,
                                 std::string& error);

// Parses scene text directly (tests); includes are resolved in `directory`.
[[nodiscard]] ScenePtr ParseScene(std::string_view text, const std::string& directory,
                                  std::string& error);

}  // namespace dryx::slave
