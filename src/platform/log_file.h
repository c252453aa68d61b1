// A log file: opened for appending (created when missing), written through a queued writer, so a
// write never waits for the disk; closed when the log is destroyed. It takes every level alike.
#pragma once

#include <memory>
#include <string>

#include "platform/log.h"

namespace dryx {

// Null with `error` set ("No such file or directory") when the file cannot be opened.
[[nodiscard]] std::unique_ptr<Log> OpenLogFile(const std::string& path, std::string& error);

}  // namespace dryx
