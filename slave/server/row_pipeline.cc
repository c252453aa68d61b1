/*
 * Renders rows on several threads and gives them to one consumer in order. Work() claims an index
 * under the lock, renders without it and leaves the row in ready_, from which Next() takes the one
 * numbered next_deliver_.
 */
#include "slave/server/row_pipeline.h"

namespace dryx::slave {

RowPipeline::RowPipeline(uint32_t rows, size_t row_bytes, unsigned threads, size_t window,
                         RenderFn render)
    : rows_(rows), row_bytes_(row_bytes), window_(window), render_(std::move(render)) {
  for (unsigned i = 0; i < threads && i < rows; ++i) {
    auto worker = Thread::Start([this](CancelToken&) { return Work(); });
    if (worker) workers_.push_back(std::move(worker));
  }
}

RowPipeline::~RowPipeline() {
  Cancel();
  for (auto& w : workers_) {
    if (w) w->Join();
  }
}

void RowPipeline::Cancel() {
  MutexLock lock(mu_);
  cancelled_ = true;
  changed_.NotifyAll();
}

// With a window of 4 and next_deliver_ at 2, rows up to 5 may be claimed and row 6 waits. It is
// also true on cancel or when no rows remain, so Work() must check those before it claims.
bool RowPipeline::ClaimOpenLocked() const {
  return cancelled_ || next_claim_ >= rows_ || next_claim_ < next_deliver_ + window_;
}

uint32_t RowPipeline::Work() {
  for (;;) {
    uint32_t index = 0;
    {
      MutexLock lock(mu_);
      while (!ClaimOpenLocked()) changed_.Wait(mu_);
      if (cancelled_ || next_claim_ >= rows_) return 0;
      index = next_claim_++;
    }
    std::vector<uint8_t> row(row_bytes_);
    render_(index, row);
    MutexLock lock(mu_);
    ready_.emplace(index, std::move(row));
    changed_.NotifyAll();
  }
}

bool RowPipeline::Next(std::vector<uint8_t>& out) {
  MutexLock lock(mu_);
  if (next_deliver_ >= rows_) return false;
  while (!cancelled_ && ready_.count(next_deliver_) == 0) changed_.Wait(mu_);
  if (cancelled_) return false;
  auto it = ready_.find(next_deliver_);
  out = std::move(it->second);
  ready_.erase(it);
  ++next_deliver_;
  changed_.NotifyAll();
  return true;
}

}  // namespace dryx::slave
