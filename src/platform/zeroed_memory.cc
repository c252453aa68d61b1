#include "platform/zeroed_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace dryx {

namespace {
// From this size on a block asks for huge pages (2 MB on the machines we run on).
constexpr size_t kHugePagesFrom = size_t{4} << 20;
}  // namespace

std::unique_ptr<ZeroedMemory> ZeroedMemory::Allocate(size_t size) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (size > SIZE_MAX - page) return nullptr;
  const size_t mapped = size == 0 ? page : (size + page - 1) / page * page;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Only advice: without huge pages the block works the same, page by page.
  if (mapped >= kHugePagesFrom) (void)madvise(p, mapped, MADV_HUGEPAGE);
  std::unique_ptr<ZeroedMemory> out(new (std::nothrow)
                                        ZeroedMemory(static_cast<uint8_t*>(p), size, mapped));
  if (!out) munmap(p, mapped);
  return out;
}

ZeroedMemory::~ZeroedMemory() { munmap(data_, mapped_); }

void ZeroedMemory::Prefault(size_t offset, size_t length) const {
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
