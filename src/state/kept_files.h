// Scene files kept by content: a copy of each file under the hex SHA-256 of its bytes in the
// state directory's files/ folder, so that a file edited or removed after OK cannot change the
// request, and requests that share a file share its copy. Called by the scheduler's intake,
// outside the Global lock.
#pragma once

#include <string>

namespace dryx {

// Copies the regular file at `path` into `folder` (which exists) under its SHA-256, written to a
// temporary name, synced and renamed, so that a copy under a hash is always whole. Returns the
// copy's path; "" with `why` set when the file cannot be read or the copy not written.
[[nodiscard]] std::string KeepFileByContent(const std::string& folder, const std::string& path,
                                            std::string& why);

// The hex SHA-256 of the file at `path`; "" when it cannot be read.
[[nodiscard]] std::string FileSha256(const std::string& path);

}  // namespace dryx
