#include "wire/failure_reason.h"

#include <algorithm>
#include <cstring>

namespace dryx {
namespace {

// Where a cut to `limit` bytes may fall: not before a UTF-8 continuation byte.
size_t CutPoint(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Whether `name` stands as a whole word at `pos` of `text`.
bool WordAt(std::string_view text, size_t pos, std::string_view name) {
  if (name.empty() || text.substr(pos, name.size()) != name) return false;
  if (pos > 0 && (NameChar(text[pos - 1]) || text[pos - 1] == '.')) return false;
  const size_t end = pos + name.size();
  return end == text.size() || !NameChar(text[end]);
}

}  // namespace

void WriteReason(Datagram& d, std::string_view reason) {
  reason = reason.substr(0, std::min(reason.find('\0'), reason.size()));
  const size_t n = CutPoint(reason, kMaxReasonText);
  std::fill(d.bytes.begin() + kReasonOffset, d.bytes.end(), uint8_t{0});
  if (n > 0) std::memcpy(&d.bytes[kReasonOffset], reason.data(), n);  // an empty view may be null
}

std::string ReadReason(const Datagram& d) {
  std::string out;
  for (size_t i = kReasonOffset; i < kDatagramSize && d.bytes[i] != 0; ++i) {
    const uint8_t c = d.bytes[i];
    out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
  }
  return out;
}

std::string WithOperatorNames(std::string_view reason, std::span<const ReasonName> names) {
  std::string out;
  size_t pos = 0;
  while (pos < reason.size()) {
    // The longest name that stands here wins ("a.RYX" never takes a piece of "a.RYX.bak").
    const ReasonName* best = nullptr;
    for (const ReasonName& n : names) {
      if (WordAt(reason, pos, n.wire_name) &&
          (best == nullptr || n.wire_name.size() > best->wire_name.size())) {
        best = &n;
      }
    }
    if (best != nullptr) {
      out.append(best->path);
      pos += best->wire_name.size();
    } else {
      out.push_back(reason[pos++]);
    }
  }
  return out;
}

}  // namespace dryx
