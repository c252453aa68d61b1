// Picture: a request's pixel buffer, the 24-bit bottom-up device-independent bitmap layout of
// the wire: rows `stride` bytes apart, row y at y x stride (row 0 is the top row as shown), pixel
// x at 3 x x, blue, green, red. What no strip has published reads as black. The buffer costs no
// time to take (platform/page_block.h): fresh from the system it is zero, page by page on first
// touch; or it is the pages of the picture before, given back when that one went, which a
// picture of about its size takes over as they are, so that a run of pictures of one size has
// its pages zeroed once and not for every picture. Such a buffer holds the last picture's bytes
// wherever this one has not written: nothing reads the buffer but published rows, and a
// published row has been written whole.
//
// The buffer is shared: the request owns it, its jobs write into it, the front end's preview
// reads it through the handle it was given. Jobs write without a lock: each job writes through
// its own Strip, straight into the buffer, and publishes each row once the row is complete.
// Readers copy only published rows, so they never see a row in progress and never make a writer
// wait. Strips never overlap in the rows they have still to publish: the scheduler's strips are
// disjoint, and a job that resumes starts a new strip at its first unpublished row.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "platform/mutex.h"
#include "platform/page_block.h"
#include "platform/thread.h"

namespace dryx {

// 3 x width rounded up to a multiple of 4: (width + 1) x 3 with its two lowest bits cleared.
[[nodiscard]] constexpr size_t Stride(uint32_t width) {
  return ((static_cast<uint64_t>(width) + 1) * 3) & ~static_cast<uint64_t>(3);
}
// a x b, or the largest value when the product does not fit (no allocation gives that much).
[[nodiscard]] constexpr uint64_t MultiplyOrMax(uint64_t a, uint64_t b) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return a != 0 && b > kMax / a ? kMax : a * b;
}
// The buffer's size: (height + 16) x width x 3, and never less than stride x height. Sizes
// beyond 64 bits come out as the largest value, so their allocation fails.
[[nodiscard]] constexpr size_t PixelBufferSize(uint32_t width, uint32_t height) {
  const uint64_t padded = MultiplyOrMax((static_cast<uint64_t>(height) + 16) * 3, width);
  const uint64_t rows = MultiplyOrMax(Stride(width), height);
  return padded > rows ? padded : rows;
}

class Picture {
 public:
  // The writing side of one job's rectangle: `columns` columns from x0 over `rows` rows from y0,
  // inside the picture. One thread writes its rows, in increasing order, straight into the
  // picture's bytes (Row), and publishes them as they become complete (Publish). Readers see
  // the rows published and nothing else, so a row in progress, or one dropped half received,
  // is never shown. A strip lives as long as its picture. Each strip has a cache line of its
  // own, so its writer's stores touch nothing that another writer uses.
  class alignas(64) Strip {
   public:
    [[nodiscard]] uint32_t x0() const { return x0_; }
    [[nodiscard]] uint32_t y0() const { return y0_; }
    [[nodiscard]] uint32_t columns() const { return columns_; }
    [[nodiscard]] uint32_t rows() const { return rows_; }
    // The strip's bytes of row y (y0 <= y < y0 + rows), 3 x columns of them, for the writing
    // thread only and only while the row is not yet published.
    [[nodiscard]] std::span<uint8_t> Row(uint32_t y) const;
    // Before the writer receives into rows up to y: the picture's pages down to a little below
    // row y are brought in, by this thread if nobody has yet (Picture::PrepareRows).
    void Prepare(uint32_t y) const { picture_.PrepareRows(y); }
    // Rows y0 .. y0 + rows - 1 are complete (`rows` never goes down and stays within the strip).
    // The row bytes written before are visible to every reader that sees the rows.
    void Publish(uint32_t rows);
    // How many rows from y0 are published.
    [[nodiscard]] uint32_t published() const { return published_.load(std::memory_order_acquire); }

   private:
    friend class Picture;
    Strip(Picture& picture, uint32_t x0, uint32_t columns, uint32_t y0, uint32_t rows)
        : picture_(picture), x0_(x0), columns_(columns), y0_(y0), rows_(rows) {}

    Picture& picture_;
    const uint32_t x0_;
    const uint32_t columns_;
    const uint32_t y0_;
    const uint32_t rows_;
    std::atomic<uint32_t> published_{0};  // release by the writer, acquire by readers
  };

  // A picture of width x height, all black; null when its buffer cannot be allocated.
  [[nodiscard]] static std::shared_ptr<Picture> Allocate(uint32_t width, uint32_t height);
  ~Picture();
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  [[nodiscard]] uint32_t width() const { return width_; }
  [[nodiscard]] uint32_t height() const { return height_; }
  [[nodiscard]] size_t stride() const { return Stride(width_); }
  [[nodiscard]] size_t size() const { return memory_->size(); }

  // A strip for one writer; null when the rectangle is empty or not inside the picture.
  // Safe from any thread. The first strip of a large picture on a fresh buffer (a reused one has
  // its pages in place already) also starts a thread that brings
  // the pages in from the top, a window ahead of the writers (not before: the jobs' set-up would
  // share the machine with it): never more than kPrepareWindow chunks below the furthest row a
  // writer has asked for, so a large picture on slow slaves stays about as resident as its rows
  // written. It sleeps while the writers are far enough behind, and ends when it is through or
  // the picture goes.
  [[nodiscard]] Strip* OpenStrip(uint32_t x0, uint32_t columns, uint32_t y0, uint32_t rows)
      EXCLUDES(mu_);
  // Copies one strip row and publishes it: `bgr` holds 3 x n pixels for columns x0 ..
  // x0 + n - 1 of row y. Out-of-picture parts are ignored. Safe from any thread; for writers
  // that have no strip of their own (it takes the readers' lock), and not for rows that a strip
  // is writing.
  void WriteRow(uint32_t y, uint32_t x0, std::span<const uint8_t> bgr) EXCLUDES(mu_);
  // A copy of the rows (stride x height bytes), for painting or saving.
  [[nodiscard]] std::vector<uint8_t> Snapshot() const EXCLUDES(mu_);
  // Copies the rows into `out` (at least stride x height bytes; nothing when it is smaller).
  // What no strip has published comes out black, as it is in the picture.
  void CopyRowsTo(std::span<uint8_t> out) const EXCLUDES(mu_);
  // Counts the rows published; front ends compare it to skip needless repaints. A copy made
  // after reading it holds at least the rows it counts. (Summed over the strips when asked, so
  // that writers share no counter.)
  [[nodiscard]] uint64_t revision() const EXCLUDES(mu_);
  // Each strip's rectangle with the rows it has published so far (those with any), for a state
  // directory that keeps the picture on disk.
  struct Published {
    uint32_t x0, columns, y0, rows;
  };
  [[nodiscard]] std::vector<Published> PublishedStrips() const EXCLUDES(mu_);
  // Copies out.size() / 3 pixels of row y from column x0 on, which a strip has published (so
  // they no longer change and need no lock). Safe from any thread.
  void CopyPublishedRow(uint32_t y, uint32_t x0, std::span<uint8_t> out) const;

  // The bytes of all pictures alive in this process (each counted at its size() from Allocate
  // to its end): what a cap on the pictures' memory is checked against.
  [[nodiscard]] static uint64_t LiveBytes();

  // Tests: how far from the top the pages have been claimed to be brought in, in bytes; and
  // whether the preparing thread is asleep waiting for the writers (false when it has ended or
  // never started).
  [[nodiscard]] size_t PreparedBytesForTest() const;
  [[nodiscard]] bool PreparerWaitingForTest() const EXCLUDES(prep_mu_);

 private:
  Picture(uint32_t width, uint32_t height, std::unique_ptr<PageBlock> memory)
      : width_(width), height_(height), memory_(std::move(memory)) {}
  [[nodiscard]] uint8_t* At(uint32_t y, uint32_t x) const {
    return memory_->data() + y * stride() + 3 * static_cast<size_t>(x);
  }
  // The first write to fresh memory has the system zero its page there and then, inside the
  // receive that writes it. When the writers of several strips, all at about the same row,
  // reach a new (huge) page together, each may zero a page of its own of which all but one are
  // thrown away; so the pages are brought in ahead of the rows, in chunks, each chunk by the
  // one writer that claims it.
  void PrepareRows(uint32_t y) EXCLUDES(prep_mu_);
  // Claims and brings in chunks from the top, at most kPrepareWindow beyond what the writers
  // asked for (sleeping while they catch up), until every one is claimed or `cancel` is set.
  void PrepareAll(CancelToken& cancel) EXCLUDES(prep_mu_);
  [[nodiscard]] size_t chunks() const {
    return (memory_->size() + kPrepareChunk - 1) / kPrepareChunk;
  }
  static constexpr size_t kPrepareChunk = size_t{2} << 20;  // a huge page
  static constexpr size_t kPrepareAhead = 8;                // chunks beyond the row asked for
  static constexpr size_t kPreparerFrom = 8;                // chunks, for a thread of their own
  // How far the preparing thread runs beyond the writers' furthest chunk; it sleeps once there
  // and wakes when the writers have come within half of it (one wake-up per 16 MB of rows).
  static constexpr size_t kPrepareWindow = 16;
  // The strip that WriteRow extends when row y of the same columns follows its last row.
  [[nodiscard]] Strip* StripFollowedBy(uint32_t y, uint32_t x0, uint32_t columns) REQUIRES(mu_);

  const uint32_t width_;
  const uint32_t height_;
  // The bytes of published rows are read by anyone; a strip's unpublished rows are its writer's.
  // Given back (PageBlock::Recycle) when the picture goes; set once before that.
  std::unique_ptr<PageBlock> memory_;
  std::atomic<size_t> next_chunk_{0};  // the first chunk that no writer has claimed yet
  mutable Mutex mu_;                   // guards the list of strips; readers hold it while they copy
  std::vector<std::unique_ptr<Strip>> strips_ GUARDED_BY(mu_);
  // WriteRow's own strips, extended row by row; written under mu_.
  std::vector<Strip*> locked_strips_ GUARDED_BY(mu_);
  // PrepareAll, for a large picture: started once, by the writer that flips `preparing_`, and
  // joined by ~Picture (which runs after every writer has let go of the picture).
  std::atomic<bool> preparing_{false};
  std::unique_ptr<Thread> preparer_;
  // The chunk below the furthest one a writer has asked for (only grows).
  std::atomic<size_t> wanted_chunk_{0};
  // While the preparing thread sleeps: the wanted_chunk_ that wakes it; SIZE_MAX otherwise. A
  // writer takes prep_mu_ only to wake it, so most rows pay one load.
  std::atomic<size_t> wake_at_{SIZE_MAX};
  mutable Mutex prep_mu_;  // the preparing thread's sleep; after no other lock
  CondVar prep_cv_;
  bool prep_sleeping_ GUARDED_BY(prep_mu_) = false;
};

}  // namespace dryx
