/*
 * Packs and reads Datagram fields byte by byte, so the layout does not depend on the host's byte
 * order, and formats render commands and IPv4 addresses as text. The two builders that can refuse
 * their input check it first, fill a zeroed local Datagram and assign it to the caller's only on
 * success.
 */
#include "wire/protocol.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace dryx {

// Bytes 0x39, 0x30, 0, 0 read as 0x3039, which is 12345. The caller must keep offset + 3 within
// the 320 bytes.
uint32_t Datagram::U32(size_t offset) const {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

void Datagram::SetU32(size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

Datagram MakeDatagram(uint32_t type, uint32_t serial) {
  Datagram d;
  d.set_serial(serial);
  d.set_type(type);
  return d;
}

bool BuildGetFiles(uint32_t serial, uint32_t request_id, std::span<const GetFilesEntry> entries,
                   Datagram& out) {
  if (entries.size() > 255) return false;
  size_t need = 0;
  for (const GetFilesEntry& e : entries) {
    if (e.path.find('\0') != std::string_view::npos) return false;
    need += GetFilesEntryBytes(e.path);
  }
  if (need > kGetFilesEntryRoom) return false;
  Datagram d = MakeDatagram(kGetFiles, serial);
  d.set_argument(request_id);
  d.bytes[kGetFilesCountOffset] = static_cast<uint8_t>(entries.size());
  // A 5-character path takes 4 + 5 + 1 = 10 bytes, so the first entry starts at 13 and the next at
  // 23.
  size_t pos = kGetFilesEntriesOffset;
  for (const GetFilesEntry& e : entries) {
    d.SetU32(pos, e.size);
    std::memcpy(&d.bytes[pos + 4], e.path.data(), e.path.size());
    pos += GetFilesEntryBytes(e.path);  // the NUL is already there
  }
  out = d;
  return true;
}

bool BuildRender(uint32_t serial, std::string_view text, Datagram& out) {
  if (text.size() > kMaxRenderText || text.find('\0') != std::string_view::npos) return false;
  Datagram d = MakeDatagram(kRender, serial);
  // The longest text, 63 characters, fills offsets 8 to 70; the zero byte at 71 ends it.
  std::memcpy(&d.bytes[kRenderTextOffset], text.data(), text.size());
  out = d;
  return true;
}

std::string FormatRenderCommand(std::string_view scene_name, uint32_t width, uint32_t height,
                                int32_t x0, int32_t x1, int32_t y0, int32_t y1, bool aa_enabled,
                                std::string_view aa_threshold) {
  // Six numbers of at most 10 digits and 22 characters of labels make 82, so nothing is cut off.
  char numbers[128];
  // 1-based in unsigned arithmetic: the last column of a picture 2^31 wide is INT32_MAX.
  auto one_based = [](int32_t v) { return static_cast<uint32_t>(v) + 1u; };
  std::snprintf(numbers, sizeof numbers, " +W%u +H%u +SC%u +EC%u +SR%u +ER%u", width, height,
                one_based(x0), one_based(x1), one_based(y0), one_based(y1));
  std::string line = "+I";
  line.append(scene_name);
  line.append(numbers);
  if (aa_enabled) {
    line.append(" +AA");
    line.append(aa_threshold);
  }
  return line;
}

std::string DottedAddress(uint32_t network_order_address) {
  in_addr a{};
  a.s_addr = network_order_address;
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool ParseDottedAddress(std::string_view text, uint32_t& network_order_address) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string s(text);
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  network_order_address = a.s_addr;
  return true;
}

}  // namespace dryx
