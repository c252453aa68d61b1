// The reason a slave gives with REQUESTFAILED and SLAVEFAILED: text in the Datagram's unused
// bytes after the argument, from offset 12, ended by a NUL and cut to fit (at most 307
// characters). A slave that sends none leaves those bytes zero, and the coordinator then knows
// no reason. No other byte of either Datagram changes: the argument stays at offset 8.
//
// This file is the one home of that text's encoding; docs/protocol.md describes it for a slave's
// author. The reference slave writes it, the coordinator's runner and listener read it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "wire/protocol.h"

namespace dryx {

inline constexpr size_t kReasonOffset = kArgumentOffset + 4;                 // 12
inline constexpr size_t kMaxReasonText = kDatagramSize - kReasonOffset - 1;  // 307, then a NUL

// Writes `reason` from offset 12 and its NUL, cut to 307 bytes (at a NUL inside it too, and
// never in the middle of a UTF-8 sequence); the rest of the bytes after it are cleared.
void WriteReason(Datagram& d, std::string_view reason);

// The reason in a received Datagram: the bytes from offset 12 up to the first NUL (or the end
// of the Datagram when the sender left none). "" when the slave gave none. Bytes below 0x20 and
// 0x7F become '?', so what a peer sends cannot break the operator's line.
[[nodiscard]] std::string ReadReason(const Datagram& d);

// One scene file of the request as the slave knows it (`wire_name`, the base name with its last
// four characters upper-cased: "room.RYX") and as the operator picked it (`path`).
struct ReasonName {
  std::string_view wire_name;
  std::string_view path;
};

// `reason` with every whole-word occurrence of a wire name replaced by the operator's path
// ("room.RYX:3: ..." becomes "/home/ada/room.ryx:3: ..."). A name counts as a whole word when
// the characters beside it cannot belong to a file name (letters, digits, '_', '-', and a '.'
// before it). The text is scanned once from the left, so a path put in is never rescanned.
[[nodiscard]] std::string WithOperatorNames(std::string_view reason,
                                            std::span<const ReasonName> names);

}  // namespace dryx
