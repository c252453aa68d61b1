// Rows rendered by a few worker threads and handed out strictly in order, so a slave with
// --threads N keeps N rows in progress while its stream still carries them one after another.
//
// Workers claim rows 0, 1, 2, ... (indices within the strip) and render each into a buffer of
// its own; Next() waits for the lowest row not yet handed out. At most `window` rows are claimed
// ahead of the last one handed out, which bounds the memory. Cancel() lets every worker finish
// the row it is on and claim no more, and makes a waiting Next() return false; the destructor
// cancels and joins.
//
// Thread safety: Next() is for one consumer thread; Cancel() may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread.h"

namespace dryx::slave {

class RowPipeline {
 public:
  // Fills `out` (already sized) with row `index` of the strip. Called on the worker threads,
  // several rows at once.
  using RenderFn = std::function<void(uint32_t index, std::vector<uint8_t>& out)>;

  // REQUIRES: threads >= 1, window >= threads. Starts the workers at once. `ok()` is false when
  // no worker thread could be started.
  RowPipeline(uint32_t rows, size_t row_bytes, unsigned threads, size_t window, RenderFn render);
  ~RowPipeline();
  RowPipeline(const RowPipeline&) = delete;
  RowPipeline& operator=(const RowPipeline&) = delete;

  [[nodiscard]] bool ok() const { return rows_ == 0 || !workers_.empty(); }
  // Waits for the next row in order and moves it into `out`. False once every row was handed
  // out, or after Cancel().
  [[nodiscard]] bool Next(std::vector<uint8_t>& out) EXCLUDES(mu_);
  void Cancel() EXCLUDES(mu_);

 private:
  uint32_t Work() EXCLUDES(mu_);
  // True when a worker may claim a row now, or must end.
  bool ClaimOpenLocked() const REQUIRES(mu_);

  const uint32_t rows_;
  const size_t row_bytes_;
  const size_t window_;
  const RenderFn render_;
  Mutex mu_;
  CondVar changed_;                            // notified whenever a field below changes
  uint32_t next_claim_ GUARDED_BY(mu_) = 0;    // the next row a worker takes
  uint32_t next_deliver_ GUARDED_BY(mu_) = 0;  // the next row Next() hands out
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::map<uint32_t, std::vector<uint8_t>> ready_ GUARDED_BY(mu_);  // rendered, not handed out
  std::vector<std::unique_ptr<Thread>> workers_;                    // set in the constructor only
};

}  // namespace dryx::slave
