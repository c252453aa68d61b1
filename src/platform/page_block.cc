#include "platform/page_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

#include "platform/mutex.h"

namespace dryx {

namespace {
// From this size on a block asks for huge pages (2 MB on the machines we run on).
constexpr size_t kHugePagesFrom = size_t{4} << 20;

// The block given back last: its mapping and the bytes mapped.
struct Recycled {
  Mutex mu;
  uint8_t* data GUARDED_BY(mu) = nullptr;
  size_t mapped GUARDED_BY(mu) = 0;
};
Recycled& Kept() {
  static Recycled kept;
  return kept;
}
}  // namespace

std::unique_ptr<PageBlock> PageBlock::Allocate(size_t size) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (size > SIZE_MAX - page) return nullptr;
  const size_t mapped = size == 0 ? page : (size + page - 1) / page * page;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Only advice: without huge pages the block works the same, page by page.
  if (mapped >= kHugePagesFrom) (void)madvise(p, mapped, MADV_HUGEPAGE);
  std::unique_ptr<PageBlock> out(new (std::nothrow)
                                     PageBlock(static_cast<uint8_t*>(p), size, mapped, true));
  if (!out) munmap(p, mapped);
  return out;
}

std::unique_ptr<PageBlock> PageBlock::Reuse(size_t size) {
  Recycled& kept = Kept();
  uint8_t* data = nullptr;
  size_t mapped = 0;
  {
    MutexLock lock(kept.mu);
    if (kept.data == nullptr || kept.mapped < size || kept.mapped / 2 > size) return nullptr;
    data = std::exchange(kept.data, nullptr);
    mapped = std::exchange(kept.mapped, 0);
  }
  std::unique_ptr<PageBlock> out(new (std::nothrow) PageBlock(data, size, mapped, false));
  if (!out) munmap(data, mapped);
  return out;
}

void PageBlock::Recycle(std::unique_ptr<PageBlock> block) {
  if (!block || block->mapped_ < kRecycledFrom || block->mapped_ > kRecycledUpTo) return;
  // The pages stay, for the system to take back only when memory runs short; until then a
  // write to one simply keeps it.
  if (madvise(block->data_, block->mapped_, MADV_FREE) != 0) return;  // the destructor unmaps
  // The mapping is the kept one now: the block object goes without unmapping it.
  uint8_t* data = std::exchange(block->data_, nullptr);
  size_t mapped = std::exchange(block->mapped_, 0);
  block.reset();
  {
    Recycled& kept = Kept();
    MutexLock lock(kept.mu);
    std::swap(kept.data, data);
    std::swap(kept.mapped, mapped);
  }
  if (data != nullptr) munmap(data, mapped);  // the one kept before
}

void PageBlock::DropRecycled() {
  uint8_t* data = nullptr;
  size_t mapped = 0;
  {
    Recycled& kept = Kept();
    MutexLock lock(kept.mu);
    data = std::exchange(kept.data, nullptr);
    mapped = std::exchange(kept.mapped, 0);
  }
  if (data != nullptr) munmap(data, mapped);
}

PageBlock::~PageBlock() {
  if (data_ != nullptr) munmap(data_, mapped_);
}

void PageBlock::Prefault(size_t offset, size_t length) const {
#ifdef MADV_POPULATE_WRITE
  if (offset >= mapped_) return;
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t from = offset / page * page;
  const size_t to = std::min(mapped_, offset + length);
  (void)madvise(data_ + from, to - from, MADV_POPULATE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

}  // namespace dryx
