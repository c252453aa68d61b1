// Requests' pictures: the bitmap header byte for byte, the row stride, the pixel buffer's size
// and contents, and the request table's lookup.
#include "core/request_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/picture.h"

namespace dryx {
namespace {

using ::testing::ElementsAre;

// Checks the sizes that describe a picture, the bytes that reach it and the slots that hold
// requests. The stride, three bytes per pixel rounded up to four, ties the first tests together:
// it gives the header's image size, the offset of each row and a lower bound for the buffer.
// Picture tests write through WriteRow and read back through Snapshot or CopyRowsTo, which cover
// stride x height bytes and not the larger allocation. Table tests tell two "no slot" answers
// apart: a lookup gives 16, a full table gives -1.
TEST(BitmapHeaderTest, TenByFiveByteForByte) {
  const BitmapInfoHeader h = MakeBitmapHeader(10, 5);
  EXPECT_THAT(h.Serialize(), ElementsAre(40, 0, 0, 0,               // biSize
                                         10, 0, 0, 0,               // biWidth
                                         5, 0, 0, 0,                // biHeight, positive
                                         1, 0,                      // biPlanes
                                         24, 0,                     // biBitCount
                                         0, 0, 0, 0,                // biCompression BI_RGB
                                         160, 0, 0, 0,              // biSizeImage = 32 x 5
                                         0, 0, 0, 0, 0, 0, 0, 0,    // pixels per meter
                                         0, 0, 0, 0, 0, 0, 0, 0));  // colours used, important
}

TEST(BitmapHeaderTest, MultiByteFieldsAreLittleEndian) {
  // 1000 is 0x3E8 and 70000 is 0x11170, so both need more than one byte and a swapped byte order
  // would show.
  const BitmapInfoHeader h = MakeBitmapHeader(1000, 70000);
  const std::array<uint8_t, 40> b = h.Serialize();
  EXPECT_THAT(std::vector<uint8_t>(b.begin() + 4, b.begin() + 12),
              ElementsAre(0xE8, 0x03, 0, 0, 0x70, 0x11, 0x01, 0));
  EXPECT_EQ(h.biSizeImage, 3000u * 70000u);
  const uint32_t size_image = 3000u * 70000u;
  EXPECT_EQ(std::memcmp(&b[20], &size_image, 4), 0);  // little-endian host
}

TEST(StrideTest, ThreeBytesPerPixelRoundedUpToFour) {
  // The widest case needs 64-bit arithmetic: 3 x 4294967295 = 12884901885, rounded up to
  // 12884901888.
  const struct {
    uint32_t width;
    size_t stride;
  } cases[] = {{0, 0},   {1, 4},      {2, 8},
               {3, 12},  {4, 12},     {5, 16},
               {10, 32}, {640, 1920}, {4294967295u, 12884901888u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(Stride(c.width), c.stride);
    EXPECT_EQ(Stride(c.width) % 4, 0u);
  }
}

// (height + 16) x width x 3 bytes, and at least stride x height, computed without wrapping; a
// size beyond what a size_t holds comes out as the largest size_t, which no allocation gives.
TEST(PixelBufferSizeTest, PaddedRowsOrTheStrideWhicheverIsMore) {
  // The extreme cases each reach a different limit. With height 4294967295, adding 16 in 32 bits
  // would wrap to 15. With 4294967295 x 1431655750, stride x height still fits 64 bits while the
  // padded size passes 2^64 by 4294967294, so only the padded product has to saturate.
  const struct {
    uint32_t width;
    uint32_t height;
  } cases[] = {{10, 5},
               {1, 1},
               {1, 100},
               {4, 4},
               {640, 480},
               {100000, 100000},
               {4294967295u, 1},
               {1, 4294967295u},
               {4294967295u, 1431655750u},
               {4294967295u, 4294967295u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    using U128 = unsigned __int128;
    // The cast comes before the addition, so the sum and both products are computed in 128 bits
    // and the expected value cannot wrap.
    const U128 padded = (U128{c.height} + 16) * c.width * 3;
    const U128 rows = U128{Stride(c.width)} * c.height;
    const U128 want = padded > rows ? padded : rows;
    const U128 limit = std::numeric_limits<size_t>::max();
    EXPECT_EQ(U128{PixelBufferSize(c.width, c.height)}, want > limit ? limit : want);
  }
  EXPECT_EQ(PixelBufferSize(10, 5), 630u);
  // Here the padded size is (100 + 16) x 1 x 3 = 348, less than 4 x 100 = 400.
  EXPECT_EQ(PixelBufferSize(1, 100), 400u);  // taller than 16 x width: the stride decides
  EXPECT_EQ(PixelBufferSize(100000, 100000), 30004800000u);  // beyond 32 bits
}

TEST(PictureTest, TenByFiveIsAZeroedBufferOf630Bytes) {
  auto p = Picture::Allocate(10, 5);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->size(), 630u);
  EXPECT_EQ(p->stride(), 32u);
  EXPECT_EQ(p->width(), 10u);
  EXPECT_EQ(p->height(), 5u);
  // 160 is stride 32 x 5 rows; the other 470 bytes of the buffer are not part of a snapshot.
  EXPECT_EQ(p->Snapshot(), std::vector<uint8_t>(160, 0));
  EXPECT_EQ(p->revision(), 0u);
}

TEST(PictureTest, RowsLandAtTheirStrideAndColumns) {
  auto p = Picture::Allocate(10, 5);
  ASSERT_NE(p, nullptr);
  const std::vector<uint8_t> bgr = {1, 2, 3, 4, 5, 6};  // two pixels
  // Columns 8 and 9 are the row's last, so the six bytes fill 88 to 93 and a write too long would
  // show in the padding at 94 and 95.
  p->WriteRow(2, 8, bgr);
  const std::vector<uint8_t> s = p->Snapshot();
  for (size_t i = 0; i < s.size(); ++i) {
    SCOPED_TRACE(i);
    const size_t at = 2 * 32 + 3 * 8;
    EXPECT_EQ(s[i], i >= at && i < at + 6 ? bgr[i - at] : 0);  // row padding stays 0
  }
  EXPECT_EQ(p->revision(), 1u);
}

TEST(PictureTest, PartsOutsideThePictureAreIgnored) {
  auto p = Picture::Allocate(4, 2);
  ASSERT_NE(p, nullptr);
  const std::vector<uint8_t> three_pixels(9, 0xAB);
  // Rows of four pixels have no padding (stride 12), so an unclipped third pixel would land in
  // bytes 12 to 14, the start of row 1.
  p->WriteRow(0, 2, three_pixels);  // columns 2..4: only 2 and 3 exist
  p->WriteRow(2, 0, three_pixels);  // no row 2
  p->WriteRow(1, 4, three_pixels);  // no column 4
  const std::vector<uint8_t> s = p->Snapshot();
  ASSERT_EQ(s.size(), 24u);
  for (size_t i = 0; i < s.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s[i], i >= 6 && i < 12 ? 0xAB : 0);
  }
}

TEST(PictureTest, CopyRowsToFillsAtMostTheRows) {
  auto p = Picture::Allocate(1, 2);
  ASSERT_NE(p, nullptr);
  const std::vector<uint8_t> px = {7, 8, 9};
  p->WriteRow(1, 0, px);
  // The picture holds 2 rows x 4 bytes = 8; the 0xEE filler shows that the last four bytes are
  // left untouched.
  std::vector<uint8_t> out(12, 0xEE);
  p->CopyRowsTo(out);
  EXPECT_THAT(out, ElementsAre(0, 0, 0, 0, 7, 8, 9, 0, 0xEE, 0xEE, 0xEE, 0xEE));
}

// An allocator built with a sanitizer aborts on an impossible size unless told to return null.
bool AllocatorReturnsNullOnFailure() {
  bool sanitized = false;
  const char* options = nullptr;
#if defined(__SANITIZE_ADDRESS__)
  sanitized = true;
  options = std::getenv("ASAN_OPTIONS");
#elif defined(__SANITIZE_THREAD__)
  sanitized = true;
  options = std::getenv("TSAN_OPTIONS");
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  // Clang reports its sanitizers through __has_feature. The nested #if keeps the call away from
  // compilers that lack it and could not parse it.
  sanitized = true;
  options = std::getenv("ASAN_OPTIONS");
#elif __has_feature(thread_sanitizer)
  sanitized = true;
  options = std::getenv("TSAN_OPTIONS");
#endif
#endif
  if (!sanitized) return true;
  // getenv gives null for an unset variable, which must not reach the std::string constructor.
  return options != nullptr &&
         std::string(options).find("allocator_may_return_null=1") != std::string::npos;
}

TEST(PictureTest, AnAbsurdSizeIsAFailedAllocation) {
  // Skipped rather than tried, because an abort in the allocator would end the whole test program.
  if (!AllocatorReturnsNullOnFailure()) {
    GTEST_SKIP() << "sanitizer allocator without allocator_may_return_null=1";
  }
  EXPECT_EQ(Picture::Allocate(4294967295u, 4294967295u), nullptr);
  // Wrapped to 64 bits, this size would be about 4 GB, which an allocator might well grant;
  // saturating it is what makes the allocation fail.
  EXPECT_EQ(Picture::Allocate(4294967295u, 1431655750u), nullptr);
}

class RequestTableTest : public ::testing::Test {
 protected:
  // Returns the slot index, or -1 when the table is full. Release takes that slot, not the
  // request's id.
  int Take(uint32_t id) {
    RequestRecord r;
    r.request_id = id;
    return table_.Take(r);
  }
  RequestTable table_;
};

TEST_F(RequestTableTest, FindRequestSlotGives16WhenAbsent) {
  EXPECT_EQ(FindRequestSlot(table_, 1), 16);
  Take(3);
  Take(4);
  EXPECT_EQ(FindRequestSlot(table_, 4), 1);
  EXPECT_EQ(FindRequestSlot(table_, 5), kNoRequestSlot);
  table_.Release(1);
  EXPECT_EQ(FindRequestSlot(table_, 4), 16);
}

TEST_F(RequestTableTest, LowestLiveSlotWins) {
  // The table accepts the same id twice, so the lookup's order decides which record is found.
  Take(7);
  Take(7);
  EXPECT_EQ(FindRequestSlot(table_, 7), 0);
  table_.Release(0);
  EXPECT_EQ(FindRequestSlot(table_, 7), 1);
}

TEST_F(RequestTableTest, ARequestAfterAFinishedOneReusesItsSlot) {
  Take(1);
  table_.Release(0);  // retired
  EXPECT_EQ(Take(2), 0);
  EXPECT_EQ(FindRequestSlot(table_, 2), 0);
  EXPECT_EQ(FindRequestSlot(table_, 1), 16);
}

TEST_F(RequestTableTest, SixteenRequestsFillTheTable) {
  for (uint32_t id = 1; id <= 16; ++id) EXPECT_EQ(Take(id), static_cast<int>(id - 1));
  EXPECT_EQ(Take(17), -1);
  // The refused request displaced nothing: id 16 still sits in the last slot.
  EXPECT_EQ(FindRequestSlot(table_, 16), 15);
}

}  // namespace
}  // namespace dryx
