// Address lists: the slaves an operator names (to be called one by one, beyond the broadcast) and
// the addresses a coordinator admits slaves from. One entry is a host name, a dotted IPv4
// address or a block "a.b.c.d/n"; a list is text with one entry a line, "#" starting a comment
// that runs to the line's end, blank lines ignored. Pure functions: the file is read and names
// are resolved by the caller (a resolver is passed in), so the parsing is tested without either.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/admission.h"

namespace dryx {

// One entry of a list: a block (a dotted address is a block of one) or a host name to resolve.
struct AddressEntry {
  std::optional<AddressBlock> block;
  std::string host;  // set when `block` is not
};

// The most addresses a block of a call list may have: a call sends one datagram to each.
inline constexpr uint64_t kMaxCalledBlock = 256;

// Parses one entry. A block's address may have host bits set ("10.0.0.7/24" is 10.0.0.0/24). A
// host name is letters, digits, '-' and '.', at most 253 characters. Empty optional, with
// `why` set to one sentence, for anything else.
[[nodiscard]] std::optional<AddressEntry> ParseAddressEntry(std::string_view text,
                                                            std::string& why);

// Every entry of a list text, in order. A line that is no entry adds "<origin>:<line>: <why>" to
// `problems` and is skipped. With `max_block` > 0 a block of more addresses is a problem too.
struct AddressListText {
  std::vector<AddressEntry> entries;
  std::vector<std::string> problems;
};
[[nodiscard]] AddressListText ParseAddressList(std::string_view text, std::string_view origin,
                                               uint64_t max_block);

// The entries of a text of words separated by blanks or commas (a console's "call" line, the
// window's field, a program option), in order; a word that is no entry adds "<origin>: <why>"
// to `problems`. `max_block` as above.
[[nodiscard]] AddressListText ParseAddressWords(std::string_view text, std::string_view origin,
                                                uint64_t max_block);

// The number of addresses in a block.
[[nodiscard]] uint64_t BlockSize(const AddressBlock& block);

// The addresses a call to `block` goes to, network order, appended to `out`: every address of a
// block of one or two; of a larger block every address but the first and the last, which name
// the network and its broadcast.
void AppendCallAddresses(const AddressBlock& block, std::vector<uint32_t>& out);

// A name to its IPv4 address (network order); false when it has none.
using HostResolver = std::function<bool(const std::string& host, uint32_t& network_order)>;

// The block of one address that `entry` stands for: its block, or its host resolved. Empty
// optional (and `why` set) when the host does not resolve.
[[nodiscard]] std::optional<AddressBlock> ResolveEntry(const AddressEntry& entry,
                                                       const HostResolver& resolve,
                                                       std::string& why);

}  // namespace dryx
