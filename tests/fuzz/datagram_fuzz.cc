// libFuzzer target for the reading of Datagrams: any bytes, taken as one received UDP message and
// put through every parser the slave's dispatcher uses, and through the coordinator's reading
// of a failure's reason. None may crash, hang or read outside
// its input; each refusal must say why, and an accepted command must satisfy its own invariants.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "slave/server/commands.h"
#include "wire/failure_reason.h"

namespace {

using namespace dryx;
using namespace dryx::slave;

void CheckGetFiles(const Datagram& d) {
  GetFilesCommand files;
  std::string error;
  if (!ParseGetFiles(d, files, error)) {
    if (error.empty()) __builtin_trap();
    return;
  }
  size_t used = kGetFilesEntriesOffset;
  for (const ListedFile& f : files.files) {
    used += 4 + f.path.size() + 1;
    std::string name;
    if (SafeBaseName(f.path, name, error) &&
        (name.empty() || name == "." || name == ".." ||
         name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)) {
      __builtin_trap();
    }
  }
  if (used > kDatagramSize) __builtin_trap();
}

void CheckRender(const Datagram& d) {
  RenderCommand c;
  std::string error;
  if (!ParseRenderDatagram(d, c, error)) {
    if (error.empty()) __builtin_trap();
    return;
  }
  if (c.width > kMaxPictureSide || c.height > kMaxPictureSide) __builtin_trap();
  if (c.first_column < 1 || c.first_column > c.last_column + 1 || c.last_column > c.width) {
    __builtin_trap();
  }
  if (c.first_row < 1 || c.first_row > c.last_row + 1 || c.last_row > c.height) __builtin_trap();
  if (c.scene.empty() || c.scene.find_first_of("/\\") != std::string::npos) __builtin_trap();
}

// The reason a peer sent: never longer than its room, never a control character, and written
// back it reads the same (cut to the 307 characters a writer keeps).
void CheckReason(const Datagram& d) {
  const std::string reason = ReadReason(d);
  if (reason.size() > kDatagramSize - kReasonOffset) __builtin_trap();
  for (char c : reason) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
  }
  Datagram again = MakeDatagram(kRequestFailed);
  WriteReason(again, reason);
  const std::string back = ReadReason(again);
  if (back.size() > kMaxReasonText || reason.compare(0, back.size(), back) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Datagram d;
  std::string error;
  if (!ParseDatagram(std::span<const uint8_t>(data, size), d, error)) {
    if (error.empty()) __builtin_trap();
    // Also read short or long inputs as a Datagram's start, zero-padded or cut, so that the
    // parsers behind the length check see every input too.
    d = Datagram{};
    for (size_t i = 0; i < size && i < kDatagramSize; ++i) d.bytes[i] = data[i];
  }
  CheckGetFiles(d);
  CheckRender(d);
  CheckReason(d);
  (void)Printable(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
