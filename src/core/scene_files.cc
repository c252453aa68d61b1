#include "core/scene_files.h"

#include <cctype>

namespace dryx {

std::string WirePath(std::string_view path) {
  std::string out(path);
  const size_t from = out.size() >= 4 ? out.size() - 4 : 0;
  for (size_t i = from; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
  }
  return out;
}

bool IsMainSceneFile(std::string_view path) {
  if (path.size() < 4) return false;
  return WirePath(path.substr(path.size() - 4)) == ".RYX";
}

std::string_view BaseName(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool RegisterSceneFile(SceneFileTable& table, const SceneFileRecord& record) {
  const int same = table.FindFirst([&](const SceneFileRecord& r) {
    return r.request_id == record.request_id && r.path == record.path;
  });
  if (same >= 0) {
    table.records[same] = record;
    return true;
  }
  return table.Take(record) >= 0;
}

void ReleaseSceneFiles(SceneFileTable& table, uint32_t request_id) {
  for (int i = 0; i < SceneFileTable::kCapacity; ++i) {
    if (table.live(i) && table.records[i].request_id == request_id) table.Release(i);
  }
}

}  // namespace dryx
