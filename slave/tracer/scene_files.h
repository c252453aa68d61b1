// Reading scene files from the slave's file directory. Names are plain file names of that
// directory only; they are matched ignoring ASCII case, because the coordinator upper-cases the
// extension of the names it sends ("room.RYX") while the scene text includes "room.ryx".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dryx::slave {

// The largest scene file read.
inline constexpr size_t kMaxSceneFileBytes = 1u << 20;

// True for a name that may be looked up: not empty, at most 255 bytes, no '/', '\\' or NUL, and
// neither "." nor "..".
[[nodiscard]] bool IsPlainFileName(std::string_view name);

// Finds `name` in `directory`: the exact name when such a regular file exists, else the first
// (in byte order) regular file whose name equals `name` ignoring ASCII case. Returns the name
// found, or an empty string.
[[nodiscard]] std::string ResolveSceneFile(const std::string& directory, std::string_view name);

// Resolves and reads one scene file. On success `resolved` is the name found and `text` its
// contents; on failure `error` says why in one line (without a line number).
[[nodiscard]] bool ReadSceneFile(const std::string& directory, std::string_view name,
                                 std::string& resolved, std::string& text, std::string& error);

}  // namespace dryx::slave
