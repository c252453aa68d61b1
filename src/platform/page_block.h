// PageBlock: a block of whole pages from the system, for a picture's rows.
//
// A fresh block starts all zero without being written: the system maps zero pages and provides
// each on its first touch, so taking even a large block costs one call, and the zeroing happens
// later, page by page, in the thread that first writes there. Large blocks ask for huge pages,
// so a block of 100 MB is touched in about fifty steps, not 25000.
//
// Zeroing a page costs about what writing it does, so a block that is done with can be given
// back (Recycle) for the next one of about its size (Reuse): its pages stay in place, left to
// the system to take back when memory runs short (MADV_FREE), and a picture that follows one of
// its size finds them there. A reused block's bytes are unspecified (the last user's, or zero
// where the system took a page back): its user must not read what it has not written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace dryx {

class PageBlock {
 public:
  // `size` zero bytes (at least one page); null when the system has no room for them.
  [[nodiscard]] static std::unique_ptr<PageBlock> Allocate(size_t size);
  // The block given back last, when it holds `size` bytes and not more than twice that; null
  // otherwise. Its bytes are as described above, not zero.
  [[nodiscard]] static std::unique_ptr<PageBlock> Reuse(size_t size);
  // Gives `block` back for a later Reuse, in place of the one kept before (which goes to the
  // system). Blocks under kRecycledFrom or over kRecycledUpTo go to the system at once.
  static void Recycle(std::unique_ptr<PageBlock> block);
  // Hands the kept block back to the system now.
  static void DropRecycled();
  static constexpr size_t kRecycledFrom = size_t{8} << 20;
  static constexpr size_t kRecycledUpTo = size_t{1} << 30;

  ~PageBlock();
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;

  [[nodiscard]] uint8_t* data() const { return data_; }
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] std::span<uint8_t> bytes() const { return {data_, size_}; }
  // True for a block from Allocate: every byte zero until written, and no page in place yet.
  [[nodiscard]] bool fresh() const { return fresh_; }

  // Has the system provide the pages of bytes [offset, offset + length) now, zeroed, as a first
  // write there would, but without writing: other threads may be writing there meanwhile. Only
  // advice: where the system cannot, the first write still does it.
  void Prefault(size_t offset, size_t length) const;

 private:
  PageBlock(uint8_t* data, size_t size, size_t mapped, bool fresh)
      : data_(data), size_(size), mapped_(mapped), fresh_(fresh) {}

  // Set once; Recycle alone clears data_ and mapped_, as it takes the mapping over.
  uint8_t* data_;
  size_t size_;
  size_t mapped_;  // what was mapped: at least size_, in whole pages
  bool fresh_;
};

}  // namespace dryx
