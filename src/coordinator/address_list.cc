#include "coordinator/address_list.h"

#include <algorithm>
#include <charconv>

#include "platform/socket.h"
#include "wire/protocol.h"

namespace dryx {
namespace {

constexpr size_t kMaxHostName = 253;

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// A name of host characters whose labels are not empty: "a..b" and ".a" are no names.
bool IsHostName(std::string_view text) {
  if (text.empty() || text.size() > kMaxHostName) return false;
  if (text.front() == '.' || text.front() == '-' || text.find("..") != std::string_view::npos) {
    return false;
  }
  for (const char c : text) {
    if (!IsHostChar(c)) return false;
  }
  return true;
}

// Host bits of a block of `prefix` bits.
uint32_t HostMask(int prefix) { return prefix == 0 ? 0xFFFFFFFFu : (1u << (32 - prefix)) - 1; }

std::optional<AddressBlock> ParseBlock(std::string_view text, std::string& why) {
  const size_t slash = text.find('/');
  const std::string_view address_text = text.substr(0, slash);
  uint32_t address = 0;
  if (!ParseDottedAddress(address_text, address)) {
    why = std::string(text) + " is not an IPv4 address";
    return std::nullopt;
  }
  int prefix = 32;
  if (slash != std::string_view::npos) {
    const std::string_view bits = text.substr(slash + 1);
    const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || prefix < 0 ||
        prefix > 32) {
      why = std::string(text) + " is not an address block (a.b.c.d/n, n from 0 to 32)";
      return std::nullopt;
    }
  }
  const uint32_t mask = HostMask(prefix);
  const uint32_t host = NetworkToHostAddress(address);
  return AddressBlock{host & ~mask, (host & ~mask) | mask, prefix};
}

bool LooksNumeric(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '/')) return false;
  }
  return true;
}

}  // namespace

std::optional<AddressEntry> ParseAddressEntry(std::string_view text, std::string& why) {
  text = Trim(text);
  if (text.empty()) {
    why = "an empty entry is no host, address or address block";
    return std::nullopt;
  }
  if (LooksNumeric(text) || text.find('/') != std::string_view::npos) {
    std::optional<AddressBlock> block = ParseBlock(text, why);
    if (!block) return std::nullopt;
    return AddressEntry{block, ""};
  }
  if (!IsHostName(text)) {
    why = std::string(text) + " is not a host name, an IPv4 address or an address block";
    return std::nullopt;
  }
  return AddressEntry{std::nullopt, std::string(text)};
}

namespace {

// One entry of a list, or the reason it is none (a block too large included).
std::optional<AddressEntry> ParseListedEntry(std::string_view text, uint64_t max_block,
                                             std::string& why) {
  std::optional<AddressEntry> entry = ParseAddressEntry(text, why);
  if (entry && entry->block && max_block > 0 && BlockSize(*entry->block) > max_block) {
    why = std::string(Trim(text)) + " has " + std::to_string(BlockSize(*entry->block)) +
          " addresses; a block may have at most " + std::to_string(max_block);
    entry.reset();
  }
  return entry;
}

}  // namespace

AddressListText ParseAddressWords(std::string_view text, std::string_view origin,
                                  uint64_t max_block) {
  AddressListText out;
  const auto separator = [](char c) {
    return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n';
  };
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && separator(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !separator(text[i])) ++i;
    if (i == start) break;
    std::string why;
    std::optional<AddressEntry> entry =
        ParseListedEntry(text.substr(start, i - start), max_block, why);
    if (entry) {
      out.entries.push_back(std::move(*entry));
    } else {
      out.problems.push_back(std::string(origin) + ": " + why);
    }
  }
  return out;
}

AddressListText ParseAddressList(std::string_view text, std::string_view origin,
                                 uint64_t max_block) {
  AddressListText out;
  int number = 0;
  for (size_t pos = 0; pos <= text.size();) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    ++number;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    std::string why;
    std::optional<AddressEntry> entry = ParseListedEntry(line, max_block, why);
    if (entry) {
      out.entries.push_back(std::move(*entry));
    } else {
      out.problems.push_back(std::string(origin) + ":" + std::to_string(number) + ": " + why);
    }
  }
  return out;
}

uint64_t BlockSize(const AddressBlock& block) {
  return uint64_t{block.last} - uint64_t{block.first} + 1;
}

void AppendCallAddresses(const AddressBlock& block, std::vector<uint32_t>& out) {
  uint64_t first = block.first;
  uint64_t last = block.last;
  if (BlockSize(block) > 2) {
    ++first;
    --last;
  }
  for (uint64_t a = first; a <= last; ++a) {
    out.push_back(HostToNetworkAddress(static_cast<uint32_t>(a)));
  }
}

std::optional<AddressBlock> ResolveEntry(const AddressEntry& entry, const HostResolver& resolve,
                                         std::string& why) {
  if (entry.block) return entry.block;
  uint32_t address = 0;
  if (!resolve || !resolve(entry.host, address) || address == 0) {
    why = entry.host + " has no IPv4 address";
    return std::nullopt;
  }
  const uint32_t host = NetworkToHostAddress(address);
  return AddressBlock{host, host, 32};
}

}  // namespace dryx
