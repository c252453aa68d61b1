// Scene files of requests. The operator picks files into the PendingFileList; at intake the
// scheduler gives each its size, a file id and the request's id and registers it in the
// SceneFileTable, from which the job runners build their GETFILES lists and upload the files.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  // With a state directory, the copy kept by content at intake (core/journal.h), from which the
  // request's uploads read, so that a file edited or removed after OK changes nothing; "" when
  // the file is read where it was picked.
  std::string kept;
};

using PendingFileList = FixedTable<SceneFileRecord, kPendingFileSlots>;
using SceneFileTable = FixedTable<SceneFileRecord, kSceneFileSlots>;

// The path as GETFILES and the render command carry it: every "/" turned into "\", the wire's
// separator, and its last four characters upper-cased (so "/scenes/room.ryx" is sent as
// "\scenes\room.RYX"). Only this copy changes; files are opened by the path as picked.
[[nodiscard]] std::string WirePath(std::string_view path);
// True when the last four characters, upper-cased, read ".RYX": the main scene file.
[[nodiscard]] bool IsMainSceneFile(std::string_view path);
// The characters after the last "/" or "\" of a path.
[[nodiscard]] std::string_view BaseName(std::string_view path);
// The name a slave keeps a file by: the base name of its wire path.
[[nodiscard]] std::string WireBaseName(std::string_view path);

// The one rule for the main scene of a request, used at OK and by the job runner alike: of the
// request's distinct paths in the order they are registered (SceneFileTable slot order), the
// last whose name ends in .RYX. Returns its index in `paths`, or -1 when there is none.
[[nodiscard]] int MainSceneIndex(std::span<const std::string> paths);
// The pending files' distinct paths in the order intake registers them: a path picked twice
// keeps the place of its first pick, as RegisterSceneFile overwrites that slot.
[[nodiscard]] std::vector<std::string> DistinctPendingPaths(const PendingFileList& pending);

// A scene file open for reading. Only a regular file is ever opened: the path is looked at
// first (stat, which follows a symbolic link to the file it names), then opened without
// blocking and looked at again through the descriptor (fstat), so a FIFO or a device put in its
// place meanwhile is closed before any read and can never block the reader. Owned by one thread.
class SceneFileReader {
 public:
  // Opens `path`. Null with `why` set to a short reason ("no such file", "a directory, not a
  // file", ...) when it is not a readable regular file.
  [[nodiscard]] static std::unique_ptr<SceneFileReader> Open(const std::string& path,
                                                             std::string& why);
  ~SceneFileReader();
  SceneFileReader(const SceneFileReader&) = delete;
  SceneFileReader& operator=(const SceneFileReader&) = delete;

  // The file's size when it was opened.
  [[nodiscard]] uint64_t size() const { return size_; }
  // Reads up to out.size() bytes. Returns the count; 0 at the end of the file or on an error.
  [[nodiscard]] size_t Read(std::span<uint8_t> out);

 private:
  SceneFileReader(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

// Whether `path` names a readable regular file: "" when it does, else the reason (as Open).
[[nodiscard]] std::string SceneFileProblem(const std::string& path);

// Registers one complete record (path, size, file id, request id). A live slot with the same
// request id and byte-identical path is overwritten; otherwise the record takes the lowest free
// slot. With all 64 slots live the record is not stored: returns false.
// REQUIRES: the Global lock (the caller's; the table is the store's).
bool RegisterSceneFile(SceneFileTable& table, const SceneFileRecord& record);

// Releases every slot of `request_id` (when the request retires).
void ReleaseSceneFiles(SceneFileTable& table, uint32_t request_id);

}  // namespace dryx
