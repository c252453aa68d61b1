// Journal: what the coordinator tells a state directory (--state) about the farm's life, so that
// requests, their outcomes and the slaves seen are kept between runs. The core calls it at the
// moments of a request's life (core/request_changes.h) and of a job's end (core/state_changes.h),
// with the Global lock held; an implementation only queues what it is told, never does file or
// database I/O in the call, and never calls back into the core. Without a state directory the
// Store's journal is the do-nothing one below, and nothing is kept, as ever.
//
// KeepFile is the exception: it copies a scene file and is called by the scheduler before it
// takes the Global lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/picture.h"

namespace dryx {

// How a request ended, as the journal keeps it.
enum class JournalOutcome { kFinished, kFailed, kCancelled };

struct JournalFile {
  std::string path;  // as picked by the operator
  std::string kept;  // where the kept copy lies ("" without a state directory)
  uint32_t size = 0;
};

struct JournalRequest {
  uint32_t request_id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string threshold;  // the anti-aliasing threshold as typed
  bool aa_enabled = false;
  std::vector<JournalFile> files;    // in registration order
  bool started = false;              // a slave took it at once (else it waits, pending)
  const Picture* picture = nullptr;  // the picture NewPicture gave it
};

class Journal {
 public:
  virtual ~Journal() = default;

  // ---- Outside the Global lock (the scheduler, at intake, before it takes the lock).

  // Keeps the file at `path` by its content and returns the kept copy's path, from which the
  // request's uploads are read; "" with `why` set when it cannot (then the file is used as it
  // stands). The do-nothing journal returns `path`.
  [[nodiscard]] virtual std::string KeepFile(const std::string& path, std::string& why) {
    (void)why;
    return path;
  }

  // A new request's picture (all black). A state directory's is a file in its pictures/
  // folder; the do-nothing journal's is memory. Null when it cannot be had.
  [[nodiscard]] virtual std::shared_ptr<Picture> NewPicture(uint32_t width, uint32_t height) {
    return Picture::Allocate(width, height);
  }

  // ---- Under the Global lock: queued, never waited for.

  // A request was accepted (its files with their kept copies).
  virtual void RequestAccepted(const JournalRequest& request) { (void)request; }
  // A pending request's first job was given to a slave.
  virtual void RequestStarted(uint32_t request_id) { (void)request_id; }
  // Why the request cannot be rendered (each reason once, in order; joined by "; ").
  virtual void RequestFailed(uint32_t request_id, std::string_view reason) {
    (void)request_id;
    (void)reason;
  }
  // The request left, with its outcome.
  virtual void RequestEnded(uint32_t request_id, JournalOutcome outcome) {
    (void)request_id;
    (void)outcome;
  }
  // The slave at `address` (network order) delivered rows y0 .. y0 + rows - 1 of columns x0 ..
  // x0 + columns - 1 of the request's picture, in `seconds` from its job's start (set-up
  // included; 0 when not known): the slave's measured speed is its pixels over its seconds.
  // Told once per job end, not per row.
  virtual void RowsDelivered(uint32_t request_id, uint32_t address, uint32_t x0, uint32_t columns,
                             uint32_t y0, uint32_t rows, double seconds) {
    (void)request_id;
    (void)address;
    (void)x0;
    (void)columns;
    (void)y0;
    (void)rows;
    (void)seconds;
  }
  // A slave was admitted with the power it announced.
  virtual void SlaveSeen(uint32_t address, uint32_t power) {
    (void)address;
    (void)power;
  }
  // A job of the slave failed (it vanished, stalled, or its stream ended without rows).
  virtual void SlaveFailed(uint32_t address) { (void)address; }
};

}  // namespace dryx
