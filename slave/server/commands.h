// The reference slave's reading of the coordinator's Datagrams: pure functions, no I/O, so that
// every bad input can be tried in a unit test or by the fuzzer (tests/fuzz/datagram_fuzz.cc).
//
// Every parser takes untrusted bytes and either fills its result or returns false with one line
// in `error` that says why. None of them reads outside its input, allocates more than the input
// could describe, or crashes, whatever the bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/protocol.h"

namespace dryx::slave {

// The largest picture side the slave accepts. Rows are buffered whole, so this also bounds the
// memory of one row (3 bytes a pixel).
inline constexpr uint32_t kMaxPictureSide = 65535;

// Checks that `bytes` is exactly one Datagram (320 bytes) and copies it into `out`.
[[nodiscard]] bool ParseDatagram(std::span<const uint8_t> bytes, Datagram& out, std::string& error);

// One file of a GETFILES list, as listed: the recorded size and the full path (any separator).
struct ListedFile {
  uint32_t size = 0;
  std::string path;
  friend bool operator==(const ListedFile&, const ListedFile&) = default;
};

struct GetFilesCommand {
  uint32_t request_id = 0;
  std::vector<ListedFile> files;  // in list order: the order of the upload
};

// Reads the request id, the count and the entries. Refused: a count whose entries run past the
// end of the Datagram (an entry's size field or its path's NUL not within the 320 bytes).
// Bytes after the last entry are not looked at.
[[nodiscard]] bool ParseGetFiles(const Datagram& datagram, GetFilesCommand& out,
                                 std::string& error);

// The base name under which a listed file is stored: the characters after the last "/" or "\".
// Refused (false): an empty result, "." and "..", and any name still holding a NUL, which the
// file system could not take. The result never holds a separator.
[[nodiscard]] bool SafeBaseName(std::string_view path, std::string& name, std::string& error);

// The ray tracer's command line: "+I<file> +W<w> +H<h> +SC<c0> +EC<c1> +SR<r0> +ER<r1>" and
// optionally " +AA<threshold>". Columns and rows are 1-based and inclusive, as on the line.
struct RenderCommand {
  std::string scene;  // the main scene file's base name
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t first_column = 0;  // c0
  uint32_t last_column = 0;   // c1; c0 - 1 for a strip without columns
  uint32_t first_row = 0;     // r0
  uint32_t last_row = 0;      // r1; r0 - 1 for a strip without rows
  bool aa_enabled = false;
  double aa_threshold = 0;

  [[nodiscard]] uint32_t columns() const { return last_column + 1 - first_column; }
  [[nodiscard]] uint32_t rows() const { return last_row + 1 - first_row; }
  // Bytes of one streamed row: blue, green, red per pixel.
  [[nodiscard]] size_t row_bytes() const { return 3 * static_cast<size_t>(columns()); }
};

// Parses the command text. Options are separated by single spaces and each appears once, +AA
// optionally; the scene name runs from "+I" to the next option, so it may hold spaces. Numbers
// are plain decimal digits. Refused, among others: an unknown or repeated option, a missing
// one, a number that is not one, a side above kMaxPictureSide, a scene name that SafeBaseName
// refuses, and reversed ranges: it needs 1 <= c0 <= c1 + 1, c1 <= width, and the same for rows
// (c1 = c0 - 1 is the empty strip, which the scheduler makes for a slave whose share is 0).
[[nodiscard]] bool ParseRenderCommand(std::string_view text, RenderCommand& out,
                                      std::string& error);

// The text of a RENDER Datagram: from offset 8 up to its NUL. Refused when there is no NUL within
// the Datagram; then ParseRenderCommand.
[[nodiscard]] bool ParseRenderDatagram(const Datagram& datagram, RenderCommand& out,
                                       std::string& error);

// A short printable form of untrusted text for output lines: at most `limit` characters, bytes
// outside printable ASCII shown as "\xNN".
[[nodiscard]] std::string Printable(std::string_view text, size_t limit = 80);

}  // namespace dryx::slave
