/*
 * Hands out a picture's buffer to writers and lets readers copy what those writers have published.
 * Allocate takes the memory, OpenStrip gives a writer its rectangle, and the writer then asks for
 * pages, fills a row and publishes it, in that order. Readers go by each strip's published count,
 * whose release store and acquire load make the row bytes visible without a lock on the writer's
 * side. Writers and an optional background thread claim chunks of pages from one shared counter,
 * next_chunk_, so that the pages are in place before the rows reach them.
 */
#include "core/picture.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace dryx {

std::span<uint8_t> Picture::Strip::Row(uint32_t y) const {
  return {picture_.At(y, x0_), 3 * static_cast<size_t>(columns_)};
}

// The relaxed load is enough because the strip's one writer reads back its own value. The release
// store pairs with the acquire in published(), so the row bytes must be written before this call.
// A count that is not higher is ignored.
void Picture::Strip::Publish(uint32_t rows) {
  if (rows > published_.load(std::memory_order_relaxed)) {
    published_.store(rows, std::memory_order_release);
  }
}

namespace {
std::atomic<uint64_t> live_picture_bytes{0};
}  // namespace

std::shared_ptr<Picture> Picture::Allocate(uint32_t width, uint32_t height) {
  const size_t size = PixelBufferSize(width, height);
  std::unique_ptr<PageBlock> memory = PageBlock::Reuse(size);
  if (!memory) memory = PageBlock::Allocate(size);
  if (!memory) return nullptr;
  std::shared_ptr<Picture> p(new (std::nothrow) Picture(width, height, std::move(memory)));
  // Counted only once the object exists, so that each addition is matched by the destructor's
  // subtraction of the same size().
  if (p) live_picture_bytes.fetch_add(p->size(), std::memory_order_relaxed);
  return p;
}

std::vector<Picture::Published> Picture::PublishedStrips() const {
  MutexLock lock(mu_);
  std::vector<Published> out;
  for (const std::unique_ptr<Strip>& s : strips_) {
    // Read once, so that the count tested is the count reported even while the writer goes on
    // publishing.
    const uint32_t rows = s->published();
    if (rows > 0) out.push_back({s->x0_, s->columns_, s->y0_, rows});
  }
  return out;
}

// Takes no lock, so the caller must already have seen the row as published. Pixels past the right
// edge are cut: at width 100 and x0 90, room for 20 pixels receives 10 and the rest of `out` keeps
// its old bytes.
void Picture::CopyPublishedRow(uint32_t y, uint32_t x0, std::span<uint8_t> out) const {
  if (y >= height_ || x0 >= width_) return;
  const size_t n = std::min<size_t>(out.size() / 3, width_ - x0);
  std::memcpy(out.data(), At(y, x0), 3 * n);
}

Picture::~Picture() {
  if (preparer_) preparer_->RequestCancel();
  preparer_.reset();  // joined before the memory goes
  // size() reads memory_, so this has to come before the block is moved away.
  live_picture_bytes.fetch_sub(size(), std::memory_order_relaxed);
  PageBlock::Recycle(std::move(memory_));
}

uint64_t Picture::LiveBytes() { return live_picture_bytes.load(std::memory_order_relaxed); }

size_t Picture::PreparedBytesForTest() const {
  // Claims past the last chunk still raise next_chunk_, hence the cap.
  return std::min(next_chunk_.load(), chunks()) * kPrepareChunk;
}

bool Picture::PreparerWaitingForTest() const {
  MutexLock lock(prep_mu_);
  return prep_sleeping_;
}

void Picture::PrepareAll(CancelToken& cancel) {
  const size_t n = chunks();
  // The hook takes prep_mu_ before notifying, so a cancellation cannot slip in between the
  // sleeper's test and its Wait.
  CancelHook wake(cancel, [this] {
    MutexLock lock(prep_mu_);
    prep_cv_.NotifyAll();
  });
  while (!cancel.cancelled()) {
    const size_t limit =
        std::min(n, wanted_chunk_.load(std::memory_order_acquire) + kPrepareWindow);
    const size_t next = next_chunk_.load(std::memory_order_relaxed);
    if (next >= n) return;
    // With wanted_chunk_ at 9 the limit is 25; once next reaches 25, wake is 17, and the thread
    // sleeps until a writer asks for chunk 17.
    if (next >= limit) {
      // Far enough ahead: sleep until the writers come within half the window.
      const size_t wake = next > kPrepareWindow / 2 ? next - kPrepareWindow / 2 : 0;
      MutexLock lock(prep_mu_);
      // Stored before wanted_chunk_ is read again, while a writer raises wanted_chunk_ before it
      // reads wake_at_. With both sequentially consistent, at least one side sees the other's
      // store, so no wake-up is lost.
      wake_at_.store(wake, std::memory_order_seq_cst);
      prep_sleeping_ = true;
      while (!cancel.cancelled() && wanted_chunk_.load(std::memory_order_seq_cst) < wake) {
        prep_cv_.Wait(prep_mu_);
      }
      prep_sleeping_ = false;
      wake_at_.store(SIZE_MAX, std::memory_order_relaxed);
      continue;
    }
    const size_t chunk = next_chunk_.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= n) return;
    memory_->Prefault(chunk * kPrepareChunk, kPrepareChunk);
  }
}

void Picture::PrepareRows(uint32_t y) {
  if (!memory_->fresh()) return;  // its pages are in place
  const size_t end = std::min<size_t>(y + size_t{1}, height_) * stride();
  // Rounds up to whole chunks and adds the lead. At a stride of 6000, row 999 ends at byte
  // 6,000,000, which takes 3 chunks, so 11 are wanted if the picture has that many.
  const size_t wanted =
      std::min((end + kPrepareChunk - 1) / kPrepareChunk + kPrepareAhead, chunks());
  // The furthest chunk asked for moves the preparing thread's window.
  size_t seen = wanted_chunk_.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop also ends when another writer has asked for as
  // much. `seen` stays below `wanted` only for the writer that raised the value, and that one does
  // the waking.
  while (seen < wanted && !wanted_chunk_.compare_exchange_weak(seen, wanted)) {
  }
  if (seen < wanted && wanted >= wake_at_.load(std::memory_order_seq_cst)) {
    MutexLock lock(prep_mu_);
    prep_cv_.NotifyAll();
  }
  while (next_chunk_.load(std::memory_order_relaxed) < wanted) {
    const size_t chunk = next_chunk_.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= wanted) break;  // claimed beyond: the next writer that needs it brings it in
    memory_->Prefault(chunk * kPrepareChunk, kPrepareChunk);
  }
}

Picture::Strip* Picture::OpenStrip(uint32_t x0, uint32_t columns, uint32_t y0, uint32_t rows) {
  // Compared by subtraction, since x0 + columns could wrap around; the tests before it keep the
  // subtraction itself from wrapping.
  if (columns == 0 || rows == 0 || x0 >= width_ || columns > width_ - x0 || y0 >= height_ ||
      rows > height_ - y0) {
    return nullptr;
  }
  std::unique_ptr<Strip> strip(new (std::nothrow) Strip(*this, x0, columns, y0, rows));
  if (!strip) return nullptr;
  // The exchange comes last, so the flag flips only when a thread is due, and for one caller only.
  if (memory_->fresh() && chunks() >= kPreparerFrom && !preparing_.exchange(true)) {
    // Without the thread the writers bring the pages in themselves.
    preparer_ = Thread::Start([this](CancelToken& cancel) {
      PrepareAll(cancel);
      return 0u;
    });
  }
  MutexLock lock(mu_);
  strips_.push_back(std::move(strip));
  // The pointer stays good when the vector grows: only the unique_ptrs move, and no strip is
  // removed before the picture ends.
  return strips_.back().get();
}

Picture::Strip* Picture::StripFollowedBy(uint32_t y, uint32_t x0, uint32_t columns) {
  for (Strip* s : locked_strips_) {
    // A strip from row 10 with 5 rows published matches row 15 only; a repeated or skipped row
    // finds none and gets a new strip.
    if (s->x0_ == x0 && s->columns_ == columns && s->y0_ + s->published() == y) return s;
  }
  return nullptr;
}

void Picture::WriteRow(uint32_t y, uint32_t x0, std::span<const uint8_t> bgr) {
  if (y >= height_ || x0 >= width_) return;
  const auto columns = static_cast<uint32_t>(std::min<size_t>(bgr.size() / 3, width_ - x0));
  if (columns == 0) return;
  MutexLock lock(mu_);
  Strip* strip = StripFollowedBy(y, x0, columns);
  if (strip == nullptr) {
    // As many rows as the picture has below: later rows of the same columns extend it.
    std::unique_ptr<Strip> s(new (std::nothrow) Strip(*this, x0, columns, y, height_ - y));
    if (!s) return;
    strip = s.get();
    strips_.push_back(std::move(s));
    locked_strips_.push_back(strip);
  }
  std::memcpy(At(y, x0), bgr.data(), 3 * static_cast<size_t>(columns));
  strip->Publish(y - strip->y0_ + 1);
}

uint64_t Picture::revision() const {
  MutexLock lock(mu_);
  uint64_t rows = 0;
  for (const std::unique_ptr<Strip>& s : strips_) rows += s->published();
  return rows;
}

std::vector<uint8_t> Picture::Snapshot() const {
  std::vector<uint8_t> out(stride() * height_);
  CopyRowsTo(out);
  return out;
}

void Picture::CopyRowsTo(std::span<uint8_t> out) const {
  const size_t row_size = stride();
  if (out.size() < row_size * height_) return;
  MutexLock lock(mu_);
  // Row by row: what no strip has published is black, whatever a writer is putting there now.
  for (uint32_t y = 0; y < height_; ++y) {
    uint8_t* to = out.data() + y * row_size;
    std::memset(to, 0, row_size);
    for (const std::unique_ptr<Strip>& s : strips_) {
      // The first test keeps the unsigned subtraction in the second from wrapping for rows above
      // the strip.
      if (y < s->y0_ || y - s->y0_ >= s->published()) continue;
      const size_t at = 3 * static_cast<size_t>(s->x0_);
      std::memcpy(to + at, At(y, s->x0_), 3 * static_cast<size_t>(s->columns_));
    }
  }
}

}  // namespace dryx
