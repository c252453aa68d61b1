// A log file as a Log: opened for appending (created when missing), written through a
// queued console, so a Write never waits for the disk; closed when the console is destroyed.
#pragma once

#include <memory>
#include <string>

#include "platform/log.h"

namespace dryx {

// Null with `error` set ("No such file or directory") when the file cannot be opened.
[[nodiscard]] std::unique_ptr<Log> OpenLogFile(const std::string& path, std::string& error);

}  // namespace dryx
