/*
 * Takes texts from printing threads into one string buffer, which a single writer thread empties
 * into a file descriptor. Put appends to pending_ and adds to accepted_; the thread swaps the
 * whole buffer out in TakeWork, writes it in PutOut without holding the lock, and adds to
 * written_. So accepted_ - written_ is the queue's size, including the chunk in the thread's
 * hands, and Flush waits for written_ to catch up.
 */
#include "platform/queued_writer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>

namespace dryx {

namespace {

// The lines in a dropped text; a text without a line end is part of one line.
uint64_t LinesIn(std::string_view text) {
  const auto ends = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return std::max<uint64_t>(ends, 1);
}

// The leading line end closes a line whose rest was dropped, so the note stands on a line of its
// own.
std::string DropNote(uint64_t lines, bool line_open) {
  char buf[96];
  const int n = std::snprintf(buf, sizeof buf, "%s(%llu lines dropped: the output was blocked)\n",
                              line_open ? "\n" : "", static_cast<unsigned long long>(lines));
  return std::string(buf, static_cast<size_t>(std::max(n, 0)));
}

}  // namespace

QueuedWriter::QueuedWriter(int fd, Limits limits) : fd_(fd), limits_(limits) {
  writer_ = Thread::Start([this](CancelToken&) { return RunWriter(); });
}

QueuedWriter::~QueuedWriter() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  work_.NotifyAll();
  if (writer_) writer_->Join();
}

void QueuedWriter::Put(Level, std::string_view text) {
  if (!writer_) {
    WriteAtOnce(text);
    return;
  }
  bool wake = false;
  {
    MutexLock lock(mu_);
    if (broken_ || text.empty()) return;
    const uint64_t queued = accepted_ - written_;
    // With 4194300 bytes queued and the default limit of 4194304, a text of 10 bytes is dropped; a
    // text of 2 bytes that follows is dropped too, although it would fit, so the gap stays in one
    // place.
    if (dropped_lines_ > 0 || queued + text.size() > limits_.max_queued_bytes) {
      wake = dropped_lines_ == 0;  // an idle writer must see the drop to write its note
      dropped_lines_ += LinesIn(text);
    } else {
      // A buffer that already holds text needs no signal: the writer looks at pending_ under the
      // lock before it sleeps.
      wake = pending_.empty();
      pending_.append(text);
      accepted_ += text.size();
      line_open_ = text.back() != '\n';
    }
  }
  if (wake) work_.NotifyOne();
}

bool QueuedWriter::FlushedLocked(uint64_t target, uint64_t notes) const {
  // notes_ goes up when a note is queued, not when it is written, so note_end_ is needed to wait
  // for the note's own bytes.
  return broken_ || (written_ >= target && notes_ >= notes && written_ >= note_end_);
}

bool QueuedWriter::Flush(int timeout_ms) {
  if (!writer_) return true;
  const auto deadline = CondVar::Clock::now() + std::chrono::milliseconds(timeout_ms);
  MutexLock lock(mu_);
  const uint64_t target = accepted_;
  // Lines dropped so far have no note yet, so the flush waits for one more. With 100 bytes
  // accepted and 3 lines dropped, it waits for byte 100, then for the note queued behind it.
  const uint64_t notes = notes_ + (dropped_lines_ > 0 ? 1 : 0);
  while (!FlushedLocked(target, notes)) {
    if (!progress_.WaitUntil(mu_, deadline)) return FlushedLocked(target, notes);
  }
  return true;
}

uint64_t QueuedWriter::QueuedBytesForTest() {
  MutexLock lock(mu_);
  return accepted_ - written_;
}

uint32_t QueuedWriter::RunWriter() {
  std::string chunk;
  while (TakeWork(chunk)) {
    const PutResult put = PutOut(chunk);
    if (put == PutResult::kStopped) return 0;
    if (put == PutResult::kBroken) DiscardAfterFailure();
    chunk.clear();
  }
  return 0;
}

bool QueuedWriter::TakeWork(std::string& chunk) {
  MutexLock lock(mu_);
  for (;;) {
    if (stop_) return false;
    // The note waits until the accepted bytes are out, which puts it exactly where the gap is.
    if (pending_.empty() && dropped_lines_ > 0 && written_ == accepted_) QueueDropNoteLocked();
    if (!pending_.empty()) {
      chunk.swap(pending_);  // pending_ takes the chunk's empty buffer and keeps its capacity
      return true;
    }
    work_.Wait(mu_);
  }
}

void QueuedWriter::QueueDropNoteLocked() {
  pending_ = DropNote(dropped_lines_, line_open_);
  accepted_ += pending_.size();
  note_end_ = accepted_;
  ++notes_;
  // Zero lets Put accept texts again; they land behind the note.
  dropped_lines_ = 0;
  line_open_ = false;
}

QueuedWriter::PutResult QueuedWriter::PutOut(std::string_view chunk) {
  while (!chunk.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    const int ready = poll(&p, 1, limits_.poll_ms);
    if (StopRequested()) return PutResult::kStopped;
    if (ready < 0 && errno != EINTR) return PutResult::kBroken;
    if (ready <= 0) continue;
    // Other error events go on to write(), whose errno then decides.
    if ((p.revents & POLLNVAL) != 0) return PutResult::kBroken;
    // A pipe that polls writable has room for PIPE_BUF bytes, so this write does not block.
    const ssize_t n = write(fd_, chunk.data(), std::min<size_t>(chunk.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return PutResult::kBroken;
    }
    chunk.remove_prefix(static_cast<size_t>(n));
    CountWritten(static_cast<size_t>(n));
  }
  return PutResult::kDone;
}

void QueuedWriter::CountWritten(size_t bytes) {
  {
    MutexLock lock(mu_);
    written_ += bytes;
  }
  progress_.NotifyAll();
}

void QueuedWriter::DiscardAfterFailure() {
  {
    MutexLock lock(mu_);
    broken_ = true;
    pending_.clear();
    // Bytes that were never written count as written here, so the queue's size returns to zero.
    written_ = accepted_;
    dropped_lines_ = 0;
  }
  progress_.NotifyAll();
}

bool QueuedWriter::StopRequested() {
  MutexLock lock(mu_);
  return stop_;
}

void QueuedWriter::WriteAtOnce(std::string_view text) {
  MutexLock lock(mu_);
  while (!text.empty()) {
    const ssize_t n = write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace dryx
