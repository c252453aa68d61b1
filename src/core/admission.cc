/*
 * Tests an address in host byte order, where numeric comparison follows address order; an empty
 * list holds none.
 */
#include "core/admission.h"

#include "platform/socket.h"

namespace dryx {

bool BlocksHold(std::span<const AddressBlock> blocks, uint32_t network_order_address) {
  const uint32_t host = NetworkToHostAddress(network_order_address);
  for (const AddressBlock& b : blocks) {
    if (host >= b.first && host <= b.last) return true;
  }
  return false;
}

}  // namespace dryx
