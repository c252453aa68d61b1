// The web view's files (page/), built into the program by CMake.
#pragma once

#include <string_view>

namespace dryx {

struct WebFile {
  std::string_view path;  // "/", "/app.js", "/style.css"
  std::string_view content_type;
  std::string_view body;
};

// The file served at `path`; null when there is none.
[[nodiscard]] const WebFile* FindWebFile(std::string_view path);

}  // namespace dryx
