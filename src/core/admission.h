// Admission: the blocks of addresses a coordinator admits slaves from (--allow). The list is
// parsed at start-up by the coordinator layer (coordinator/address_list.h) and held by the Store,
// read-only afterwards; the listener asks BlocksHold for every SLAVEHELLO.
#pragma once

#include <cstdint>
#include <span>

namespace dryx {

// A range of IPv4 addresses, host byte order, first..last inclusive; one address is first ==
// last. `prefix` is the block's length in bits (32 for one address).
struct AddressBlock {
  uint32_t first = 0;
  uint32_t last = 0;
  int prefix = 32;
  friend bool operator==(const AddressBlock&, const AddressBlock&) = default;
};

// Whether `network_order_address` lies in one of `blocks`.
[[nodiscard]] bool BlocksHold(std::span<const AddressBlock> blocks, uint32_t network_order_address);

}  // namespace dryx
