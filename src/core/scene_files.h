// Scene files of requests. The operator picks files into the PendingFileList; at intake the
// scheduler gives each its size, a file id and the request's id and registers it in the
// SceneFileTable, from which the job runners build their GETFILES lists and upload the files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/table.h"

namespace dryx {

inline constexpr int kPendingFileSlots = 16;
inline constexpr int kSceneFileSlots = 64;
inline constexpr size_t kMaxScenePath = 259;  // the path field holds 260 characters with the NUL
// The size recorded for a file that cannot be opened at intake.
inline constexpr uint32_t kUnreadableFileSize = 0xFFFFFFFFu;

struct SceneFileRecord {
  // The path exactly as picked; files are opened by it (paths are case-sensitive here). What a
  // slave sees is WirePath(path).
  std::string path;
  uint32_t size = 0;        // bytes, read at intake; 0 while pending
  uint32_t file_id = 0;     // from the FileId counter, at intake
  uint32_t request_id = 0;  // the request it belongs to, at intake
};

using PendingFileList = FixedTable<SceneFileRecord, kPendingFileSlots>;
using SceneFileTable = FixedTable<SceneFileRecord, kSceneFileSlots>;

// The path as GETFILES and the render command carry it: its last four characters upper-cased
// (so "scene.ryx" is sent as "scene.RYX").
[[nodiscard]] std::string WirePath(std::string_view path);
// True when the last four characters, upper-cased, read ".RYX": the main scene file.
[[nodiscard]] bool IsMainSceneFile(std::string_view path);
// The characters after the last "/" or "\" of a path.
[[nodiscard]] std::string_view BaseName(std::string_view path);

// Registers one complete record (path, size, file id, request id). A live slot with the same
// request id and byte-identical path is overwritten; otherwise the record takes the lowest free
// slot. With all 64 slots live the record is not stored: returns false.
// REQUIRES: the Global lock (the caller's; the table is the store's).
bool RegisterSceneFile(SceneFileTable& table, const SceneFileRecord& record);

// Releases every slot of `request_id` (when the request retires).
void ReleaseSceneFiles(SceneFileTable& table, uint32_t request_id);

}  // namespace dryx
