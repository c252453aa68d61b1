// SlaveRecord: one render slave as the coordinator knows it. Copied whole into and out of the
// Slave Table; every JobRecord holds a copy of the record of the slave that drives it.
#pragma once

#include <cstdint>

namespace dryx {

inline constexpr uint32_t kSlaveResting = 2;  // SlaveRecord::busy of a resting slave

struct SlaveRecord {
  // IPv4 address in network byte order, as the receive call delivers it: the table's key.
  // 0 in a record that stands for no slave (the terminator of a snapshot, a failed find).
  uint32_t address = 0;
  // The power announced in SLAVEHELLO; the split search divides by it. Never 0 for an admitted
  // slave: the listener refuses a power of 0 or above INT32_MAX.
  uint32_t power = 0;
  // 1 while a job is assigned to the slave, 0 while it is idle, kSlaveResting while it rests
  // (core/resting_slaves.h): neither idle nor working, it is given no work.
  uint32_t busy = 0;
  // Index that the Slaves list returned when the slave's current line was added. Informational:
  // lines are always found again by their text.
  int32_t list_index = 0;
};

}  // namespace dryx
