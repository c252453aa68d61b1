// The wire protocol between the coordinator and its slaves: the 320-byte Datagram, its type
// numbers, the ports, and the builders of every Datagram the coordinator sends. docs/protocol.md
// describes the same layout for a slave's author.
//
// Every multi-byte integer inside a Datagram is little-endian and is never converted to network
// byte order. A Datagram is sent and received whole: 320 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dryx {

inline constexpr size_t kDatagramSize = 320;
inline constexpr size_t kSerialOffset = 0;
inline constexpr size_t kTypeOffset = 4;
inline constexpr size_t kArgumentOffset = 8;  // the one unsigned 32-bit argument of a type

// Ports as they appear on the wire (and as sockets are bound or addressed).
inline constexpr uint16_t kSlaveUdpPort = 14640;        // every Datagram to a slave
inline constexpr uint16_t kCoordinatorUdpPort = 14896;  // the coordinator's listening socket
inline constexpr uint16_t kSlaveTcpPort = 15152;        // a job's upload and row stream

// The default destination of CALLSLAVES: the limited broadcast address, host byte order.
inline constexpr uint32_t kDefaultBroadcastAddress = 0xFFFFFFFFu;

// Datagram types. A normal completion reply may carry any type the listener routes to a job;
// the reference slave uses kCompletion (11).
enum DatagramType : uint32_t {
  kSlaveHello = 1,      // slave -> coordinator, argument: the slave's power
  kCallSlaves = 2,      // coordinator -> broadcast
  kGetFiles = 3,        // job -> slave: request id, file list
  kUnnamed4 = 4,        // slave -> coordinator, discarded
  kPing = 5,            // slave -> coordinator, answered with PINGREPLY
  kPingReply = 6,       // coordinator -> slave
  kSlaveFailed = 7,     // slave -> coordinator: the slave failed
  kHaveFiles = 8,       // slave -> job: no upload needed
  kSendFiles = 9,       // slave -> job: upload the scene files
  kRender = 10,         // job -> slave: command text
  kCompletion = 11,     // slave -> job: normal completion reply, argument: the last row sent
  kQuit = 13,           // coordinator -> slave
  kStopThread = 14,     // job -> slave
  kRequestFailed = 16,  // slave -> job: completion reply saying the request failed
  kQuitAndKill = 17,    // coordinator -> slave
};

// GETFILES: request id at offset 8, entry count (one byte) at 12, entries from 13 to 319.
inline constexpr size_t kGetFilesCountOffset = 12;
inline constexpr size_t kGetFilesEntriesOffset = 13;
inline constexpr size_t kGetFilesEntryRoom = kDatagramSize - kGetFilesEntriesOffset;  // 307
// RENDER: command text with its NUL from offset 8; the text has at most 63 characters.
inline constexpr size_t kRenderTextOffset = 8;
inline constexpr size_t kMaxRenderText = 63;

// One 320-byte Datagram. Starts as 320 zero bytes.
struct Datagram {
  std::array<uint8_t, kDatagramSize> bytes{};

  [[nodiscard]] uint32_t U32(size_t offset) const;
  void SetU32(size_t offset, uint32_t value);

  [[nodiscard]] uint32_t serial() const { return U32(kSerialOffset); }
  [[nodiscard]] uint32_t type() const { return U32(kTypeOffset); }
  [[nodiscard]] uint32_t argument() const { return U32(kArgumentOffset); }
  void set_serial(uint32_t v) { SetU32(kSerialOffset, v); }
  void set_type(uint32_t v) { SetU32(kTypeOffset, v); }
  void set_argument(uint32_t v) { SetU32(kArgumentOffset, v); }

  friend bool operator==(const Datagram&, const Datagram&) = default;
};

// A Datagram of the given type and serial, every other byte zero (CALLSLAVES, PINGREPLY, QUIT,
// QUITANDKILL with serial 0; STOPTHREAD with a serial from the JobId counter).
[[nodiscard]] Datagram MakeDatagram(uint32_t type, uint32_t serial = 0);

// One entry of a GETFILES list: the file's recorded size and the path a slave sees.
struct GetFilesEntry {
  uint32_t size = 0;
  std::string_view path;
};

// Bytes one entry takes in the list: 4 for the size, the path, its NUL.
[[nodiscard]] constexpr size_t GetFilesEntryBytes(std::string_view path) {
  return 4 + path.size() + 1;
}

// Packs GETFILES: serial, type 3, request id, count, entries back to back. Returns false (and
// leaves `out` untouched) when the entries need more than the 307 bytes from offset 13, or there
// are more than 255 of them, or a path holds a NUL: the layout has no continuation.
[[nodiscard]] bool BuildGetFiles(uint32_t serial, uint32_t request_id,
                                 std::span<const GetFilesEntry> entries, Datagram& out);

// Builds RENDER: serial, type 10, the command text and its NUL from offset 8. Returns false when
// the text is longer than 63 characters or holds a NUL.
[[nodiscard]] bool BuildRender(uint32_t serial, std::string_view text, Datagram& out);

// Formats the ray tracer's command line: "+I%s +W%u +H%u +SC%u +EC%u +SR%u +ER%u" and, when
// anti-aliasing is on, " +AA%s". Columns and rows are 0-based inclusive here and 1-based on the
// line. The result may exceed 63 characters; BuildRender then refuses it.
[[nodiscard]] std::string FormatRenderCommand(std::string_view scene_name, uint32_t width,
                                              uint32_t height, int32_t x0, int32_t x1, int32_t y0,
                                              int32_t y1, bool aa_enabled,
                                              std::string_view aa_threshold);

// Dotted decimal form of an address in network byte order ("10.0.0.5").
[[nodiscard]] std::string DottedAddress(uint32_t network_order_address);
// Parses a dotted IPv4 address into network byte order; false when it is not one.
[[nodiscard]] bool ParseDottedAddress(std::string_view text, uint32_t& network_order_address);

}  // namespace dryx
