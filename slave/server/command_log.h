// The commands a slave received lately, so that it can tell a resent command from a new one
// and answer the resend again without doing the work twice.
//
// A resend repeats the first 320 bytes of its command exactly, serial included, from the same
// socket, and goes out within 30 seconds of the first copy. A copy counts as a resend when the
// same bytes came from the same address and port less than kResendWindowNanos ago; older
// entries are forgotten. A coordinator that was restarted counts its serials from 1 again, so
// its first commands can repeat the bytes of the old run's: the server clears the log (Clear)
// whenever the coordinator may have restarted. The log holds at most kCapacity entries; the
// oldest goes first.
//
// Not thread-safe: the server guards it with its own lock.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "wire/protocol.h"

namespace dryx::slave {

class CommandLog {
 public:
  static constexpr int64_t kResendWindowNanos = 60'000'000'000;
  static constexpr size_t kCapacity = 64;

  struct Entry {
    Datagram command;
    uint32_t from = 0;       // source address, network byte order
    uint16_t from_port = 0;  // source port
    int64_t first_seen = 0;
    int copies = 0;                 // copies received, this one included
    std::optional<Datagram> reply;  // the answer given, when it is known
    uint64_t session = 0;           // the job session that answers it (0: none)
  };

  // Notes one received copy of `command` and returns its entry, whose `copies` says how many
  // copies of it have come in so far (1 for a new command). The reference stays valid until the
  // next call of Note or Clear.
  Entry& Note(const Datagram& command, uint32_t from, int64_t now, uint16_t from_port = 0);
  // Forgets every entry: whatever comes next is a new command.
  void Clear() { entries_.clear(); }

 private:
  std::deque<Entry> entries_;
};

}  // namespace dryx::slave
