// Resting slaves: how many jobs in a row each slave has failed, and which slaves are resting. A
// slave whose jobs failed kFailuresToRest times in a row (no answer, a stream that broke before
// its first row, SLAVEFAILED) is given no work for a while: the scheduler's split would otherwise
// hand its strips straight back to it, and the request would wait on a slave that keeps failing.
// A stream that broke after some rows made progress and is not counted. A job done clears the
// count; a rest ends when its time is over, or at once when the slave shows it restarted.
//
// The count outlives the slave's record: a slave that failed is removed from the Slave Table and
// comes back when it answers a call, and its failures are still counted then.
//
// A fixed table of kCapacity entries; when it is full, an entry that is not resting gives way
// (the one with the fewest failures). Not thread-safe: the Store keeps it under the Global lock,
// and the state changes (core/state_changes.h) are the only writers of counts and rests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace dryx {

inline constexpr int kFailuresToRest = 3;

class RestingSlaves {
 public:
  static constexpr int kCapacity = 128;

  // One more failed job of `address`. Returns true when this failure starts a rest, which lasts
  // until `now` + `rest_nanos`; a rest of 0 nanoseconds never starts.
  bool CountFailure(uint32_t address, int64_t now, int64_t rest_nanos);
  // A job of `address` was done: its count starts again.
  void CountSuccess(uint32_t address);
  // The rest of `address` ends now, with its count (a restart or the end of its time).
  void EndRest(uint32_t address);
  // Every entry out (start-up).
  void Clear() { entries_ = {}; }

  [[nodiscard]] bool Resting(uint32_t address) const;
  [[nodiscard]] int Failures(uint32_t address) const;
  // The resting addresses whose rest is over at `now`, at most out.size(); their rests end.
  // Returns how many were written to `out`.
  [[nodiscard]] int TakeEnded(int64_t now, std::span<uint32_t> out);
  // When the earliest rest ends; none when no slave rests.
  [[nodiscard]] std::optional<int64_t> NextEnd() const;
  // The addresses whose rest started since the last call, at most out.size(), each taken once.
  // Returns how many were written.
  [[nodiscard]] int TakeStarted(std::span<uint32_t> out);

 private:
  struct Entry {
    uint32_t address = 0;  // network order; 0: a free entry
    int failures = 0;
    bool resting = false;
    bool reported = false;  // the start of its rest was taken by TakeStarted
    int64_t until = 0;
  };
  [[nodiscard]] int Find(uint32_t address) const;
  [[nodiscard]] int Place(uint32_t address);

  std::array<Entry, kCapacity> entries_ = {};
};

}  // namespace dryx
