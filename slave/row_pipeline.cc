#include "slave/row_pipeline.h"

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
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  changed_.notify_all();
}

uint32_t RowPipeline::Work() {
  for (;;) {
    uint32_t index = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [&] {
        return cancelled_ || next_claim_ >= rows_ || next_claim_ < next_deliver_ + window_;
      });
      if (cancelled_ || next_claim_ >= rows_) return 0;
      index = next_claim_++;
    }
    std::vector<uint8_t> row(row_bytes_);
    render_(index, row);
    std::lock_guard<std::mutex> lock(mu_);
    ready_.emplace(index, std::move(row));
    changed_.notify_all();
  }
}

bool RowPipeline::Next(std::vector<uint8_t>& out) {
  std::unique_lock<std::mutex> lock(mu_);
  if (next_deliver_ >= rows_) return false;
  changed_.wait(lock, [&] { return cancelled_ || ready_.count(next_deliver_) != 0; });
  if (cancelled_) return false;
  auto it = ready_.find(next_deliver_);
  out = std::move(it->second);
  ready_.erase(it);
  ++next_deliver_;
  changed_.notify_all();
  return true;
}

}  // namespace dryx::slave
