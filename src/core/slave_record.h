// SlaveRecord: one render slave as the coordinator knows it. Copied whole into and out of the
// Slave Table; every JobRecord holds a copy of the record of the slave that drives it.
#pragma once

#include <cstdint>

namespace dryx {

// Where a slave stands. Only an idle slave is offered work.
enum class SlaveState : uint32_t {
  kIdle = 0,     // known and free
  kBusy = 1,     // a job is assigned to it
  kResting = 2,  // it failed too often in a row (core/resting_slaves.h): neither idle nor working
};

struct SlaveRecord {
  // IPv4 address in network byte order, as the receive call delivers it: the table's key.
  // 0 in a record that stands for no slave (the terminator of a snapshot, a failed find).
  uint32_t address = 0;
  // The power announced in SLAVEHELLO; the split search divides by it. Never 0 for an admitted
  // slave: the listener refuses a power of 0 or above INT32_MAX.
  uint32_t power = 0;
  // Changed only by the slave state changes (core/state_changes.h).
  SlaveState state = SlaveState::kIdle;
  // Index that the Slaves list returned when the slave's current line was added. Informational:
  // lines are always found again by their text.
  int32_t list_index = 0;
};

}  // namespace dryx
