// The web side's access token: a new random one per run, or the first line of a file.
#pragma once

#include <string>
#include <string_view>

namespace dryx {

// 32 hexadecimal digits from the kernel's random source; "" when it cannot be read.
[[nodiscard]] std::string NewToken();
// The file's first line without blanks around it; "" with `error` set when it cannot be read or
// the line is shorter than 16 characters.
[[nodiscard]] std::string ReadTokenFile(const std::string& path, std::string& error);
// Compares in time that depends only on the lengths, so a guess cannot be refined byte by byte.
[[nodiscard]] bool SameToken(std::string_view given, std::string_view expected);

}  // namespace dryx
