// QueuedWriter: a log on a file descriptor whose writes never wait for it; it writes every level
// alike.
//
// A write appends the text to an in-memory queue under the writer's own lock (held for a copy,
// never for I/O), so it may be called under any lock of the coordinator, the Global lock
// included. One thread per writer drains the queue to the fd in the order the texts were
// accepted. That thread cannot hang the program: it waits for the fd with poll() and a short
// timeout (so a stop is noticed while nobody reads), and it writes at most PIPE_BUF bytes at a
// time, which a pipe that polled writable takes without blocking. The fd's flags are never
// changed (a terminal shares them with other programs). A terminal that was stopped may still
// block a write; that stalls the writer's thread alone, and Flush's bound still holds.
//
// The queue is bounded. A text that does not fit is dropped, and so is every text after it
// until the queue has drained completely; then the writer puts out one line saying how many
// lines were dropped, and accepts texts again. So the output is always a run of whole accepted
// texts, the note where the gap was, and what came after.
//
// When the fd fails (closed, or a pipe whose reader ended while SIGPIPE is ignored) the queue is
// discarded and later texts are too. When no thread can be started, a write goes to the fd at
// once under the writer's lock, as an unqueued log would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace dryx {

class QueuedWriter final : public Log {
 public:
  struct Limits {
    size_t max_queued_bytes = size_t{4} << 20;  // accepted but not yet written
    int poll_ms = 50;  // how soon the writer notices a stop while the fd is not writable
  };

  // Writes to `fd`, which stays the caller's: it must stay open until the writer is destroyed.
  explicit QueuedWriter(int fd) : QueuedWriter(fd, Limits{}) {}
  QueuedWriter(int fd, Limits limits);
  // Stops the writer within about one poll interval, even while the fd is blocked. What is still
  // queued is lost: call Flush first.
  ~QueuedWriter() override;
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  void Put(Level level, std::string_view text) override EXCLUDES(mu_);
  // Waits at most `timeout_ms` until every text accepted before the call, and the note of any
  // drop before it, is written (or discarded because the fd failed).
  [[nodiscard]] bool Flush(int timeout_ms) override EXCLUDES(mu_);

  // Test-only: bytes accepted and not yet written.
  [[nodiscard]] uint64_t QueuedBytesForTest() EXCLUDES(mu_);

 private:
  enum class PutResult { kDone, kStopped, kBroken };

  uint32_t RunWriter() EXCLUDES(mu_);
  // Waits until there is something to write and moves it into `chunk` (empty on entry). False
  // once the writer stops.
  bool TakeWork(std::string& chunk) EXCLUDES(mu_);
  void QueueDropNoteLocked() REQUIRES(mu_);
  PutResult PutOut(std::string_view chunk) EXCLUDES(mu_);
  void CountWritten(size_t bytes) EXCLUDES(mu_);
  void DiscardAfterFailure() EXCLUDES(mu_);
  [[nodiscard]] bool StopRequested() EXCLUDES(mu_);
  [[nodiscard]] bool FlushedLocked(uint64_t target, uint64_t notes) const REQUIRES(mu_);
  void WriteAtOnce(std::string_view text) EXCLUDES(mu_);

  const int fd_;
  const Limits limits_;

  Mutex mu_;                               // innermost: taken under any lock of the coordinator
  CondVar work_;                           // the writer waits here for texts, a drop, or the stop
  CondVar progress_;                       // Flush waits here for written bytes
  std::string pending_ GUARDED_BY(mu_);    // accepted, not yet taken by the writer
  uint64_t accepted_ GUARDED_BY(mu_) = 0;  // bytes accepted so far, drop notes included
  uint64_t written_ GUARDED_BY(mu_) = 0;   // bytes of those written (or discarded on failure)
  uint64_t dropped_lines_ GUARDED_BY(mu_) = 0;  // since the last note; nonzero: dropping
  uint64_t notes_ GUARDED_BY(mu_) = 0;          // drop notes queued so far
  uint64_t note_end_ GUARDED_BY(mu_) = 0;       // accepted_ just after the last note
  bool line_open_ GUARDED_BY(mu_) = false;      // the last accepted text did not end a line
  bool broken_ GUARDED_BY(mu_) = false;         // the fd failed: everything is discarded
  bool stop_ GUARDED_BY(mu_) = false;

  std::unique_ptr<Thread> writer_;  // set in the constructor only; null: Write writes at once
};

}  // namespace dryx
