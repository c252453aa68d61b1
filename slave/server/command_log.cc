/*
 * Matches each received command against the recent ones, so that repeats raise one entry's count.
 */
#include "slave/server/command_log.h"

namespace dryx::slave {

CommandLog::Entry& CommandLog::Note(const Datagram& command, uint32_t from, int64_t now,
                                    uint16_t from_port) {
  // Copies leave first_seen unchanged, so the oldest entry stays in front while now never goes
  // back.
  while (!entries_.empty() && now - entries_.front().first_seen >= kResendWindowNanos) {
    entries_.pop_front();
  }
  for (Entry& e : entries_) {
    if (e.from == from && e.from_port == from_port && e.command == command) {
      ++e.copies;
      return e;
    }
  }
  if (entries_.size() == kCapacity) entries_.pop_front();
  entries_.push_back(Entry{command, from, from_port, now, 1, std::nullopt, 0});
  return entries_.back();
}

}  // namespace dryx::slave
