// Pictures written through strips: rows written in place stay unseen until published, a strip
// must lie inside its picture, and readers copying while writers write see every row either
// black or whole.
#include "core/picture.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace dryx {
namespace {

std::vector<uint8_t> RowOf(const std::vector<uint8_t>& rows, const Picture& p, uint32_t y,
                           uint32_t x0, uint32_t columns) {
  const auto at = rows.begin() + static_cast<long>(y * p.stride() + 3 * size_t{x0});
  return {at, at + 3 * static_cast<long>(columns)};
}

TEST(PictureStripTest, RowsWrittenInPlaceShowOnlyOncePublished) {
  auto p = Picture::Allocate(10, 6);
  ASSERT_NE(p, nullptr);
  Picture::Strip* strip = p->OpenStrip(4, 3, 2, 3);  // columns 4-6, rows 2-4
  ASSERT_NE(strip, nullptr);
  for (uint32_t y = 2; y <= 4; ++y) std::memset(strip->Row(y).data(), 0x40 + y, 9);
  EXPECT_EQ(RowOf(p->Snapshot(), *p, 2, 4, 3), std::vector<uint8_t>(9, 0));
  EXPECT_EQ(p->revision(), 0u);

  strip->Publish(2);
  const std::vector<uint8_t> shown = p->Snapshot();
  EXPECT_EQ(RowOf(shown, *p, 2, 4, 3), std::vector<uint8_t>(9, 0x42));
  EXPECT_EQ(RowOf(shown, *p, 3, 4, 3), std::vector<uint8_t>(9, 0x43));
  EXPECT_EQ(RowOf(shown, *p, 4, 4, 3), std::vector<uint8_t>(9, 0)) << "not yet published";
  EXPECT_EQ(RowOf(shown, *p, 3, 0, 4), std::vector<uint8_t>(12, 0)) << "beside the strip";
  EXPECT_EQ(p->revision(), 2u);
  strip->Publish(1);  // never back
  EXPECT_EQ(strip->published(), 2u);
  EXPECT_EQ(p->revision(), 2u);
}

TEST(PictureStripTest, AStripMustLieInsideItsPicture) {
  auto p = Picture::Allocate(10, 6);
  ASSERT_NE(p, nullptr);
  struct Case {
    uint32_t x0, columns, y0, rows;
    bool opens;
  };
  const Case cases[] = {
      {0, 10, 0, 6, true},           {9, 1, 5, 1, true},  {0, 0, 0, 6, false},
      {0, 10, 0, 0, false},          {9, 2, 0, 1, false}, {0, 1, 5, 2, false},
      {10, 1, 0, 1, false},          {0, 1, 6, 1, false}, {1, 0xFFFFFFFFu, 0, 1, false},
      {0, 1, 1, 0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p->OpenStrip(c.x0, c.columns, c.y0, c.rows) != nullptr, c.opens)
        << c.x0 << "+" << c.columns << " x " << c.y0 << "+" << c.rows;
  }
}

// Writers fill their strips row by row in place while a reader copies the picture again and
// again: no copy may hold a row of a strip that is neither black nor whole.
TEST(PictureStripTest, ReadersCopyingDuringTheWritesSeeRowsBlackOrWhole) {
  constexpr uint32_t kStrips = 4;
  constexpr uint32_t kColumns = 40;
  constexpr uint32_t kRows = 300;
  auto p = Picture::Allocate(kStrips * kColumns, kRows);
  ASSERT_NE(p, nullptr);
  std::vector<Picture::Strip*> strips;
  for (uint32_t i = 0; i < kStrips; ++i)
    strips.push_back(p->OpenStrip(i * kColumns, kColumns, 0, kRows));
  ASSERT_EQ(std::count(strips.begin(), strips.end(), nullptr), 0);
  auto value = [](uint32_t strip, uint32_t y) { return static_cast<uint8_t>(1 + strip * 61 + y); };

  std::vector<std::thread> writers;
  for (uint32_t i = 0; i < kStrips; ++i) {
    writers.emplace_back([&, i] {
      for (uint32_t y = 0; y < kRows; ++y) {
        const std::span<uint8_t> row = strips[i]->Row(y);
        // Byte by byte, so that a copy taken amid the row would show a mixed row.
        for (uint8_t& b : row) b = value(i, y);
        strips[i]->Publish(y + 1);
      }
    });
  }
  std::vector<uint8_t> copy(p->stride() * kRows);
  int mixed = 0;
  bool done = false;
  for (int pass = 0; pass < 20'000 && !done && mixed == 0; ++pass) {
    done =
        p->revision() == uint64_t{kStrips} * kRows;  // read before the copy: the last copy is whole
    p->CopyRowsTo(copy);
    for (uint32_t i = 0; i < kStrips; ++i) {
      for (uint32_t y = 0; y < kRows; ++y) {
        const std::vector<uint8_t> row = RowOf(copy, *p, y, i * kColumns, kColumns);
        const bool black = std::all_of(row.begin(), row.end(), [](uint8_t b) { return b == 0; });
        const bool whole =
            std::all_of(row.begin(), row.end(), [&](uint8_t b) { return b == value(i, y); });
        if (!black && !whole) ++mixed;
        if (done && !whole) ++mixed;
      }
    }
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_TRUE(done) << "the writers' rows were never all published";
}

// A picture large enough to have its pages brought in by a thread of its own: rows written
// meanwhile land as they would without it, and a picture dropped at once waits for nothing.
TEST(PictureStripTest, ALargePictureBroughtInAheadKeepsItsRowsAndGoesAtOnce) {
  constexpr uint32_t kWidth = 4096;
  constexpr uint32_t kHeight = 1600;  // about 20 MB
  Picture::Allocate(kWidth, kHeight).reset();
  PageBlock::DropRecycled();  // fresh pages: those are what the thread brings in
  auto p = Picture::Allocate(kWidth, kHeight);
  ASSERT_NE(p, nullptr);
  Picture::Strip* strip = p->OpenStrip(1000, 50, 0, kHeight);
  ASSERT_NE(strip, nullptr);
  for (uint32_t y = 0; y < kHeight; ++y) {
    strip->Prepare(y);
    std::memset(strip->Row(y).data(), static_cast<int>(y % 251) + 1, 150);
    strip->Publish(y + 1);
  }
  const std::vector<uint8_t> shown = p->Snapshot();
  for (const uint32_t y : {0u, 777u, kHeight - 1}) {
    EXPECT_EQ(RowOf(shown, *p, y, 1000, 50), std::vector<uint8_t>(150, y % 251 + 1)) << y;
    EXPECT_EQ(RowOf(shown, *p, y, 1050, 50), std::vector<uint8_t>(150, 0)) << y;
  }
}

// A picture that takes over the pages of the one before shows nothing of it: every row and
// column that no strip of its own has published is black, the stride's padding included, also
// where the last picture's bytes are still in the buffer.
TEST(PictureStripTest, APictureOnTheLastOnesPagesShowsOnlyItsOwnRows) {
  constexpr uint32_t kWidth = 2047;   // a stride with padding
  constexpr uint32_t kHeight = 2000;  // about 12 MB: its buffer is kept for the next picture
  PageBlock::DropRecycled();
  const uint8_t* first_buffer = nullptr;
  {
    auto last = Picture::Allocate(kWidth, kHeight);
    ASSERT_NE(last, nullptr);
    Picture::Strip* all = last->OpenStrip(0, kWidth, 0, kHeight);
    ASSERT_NE(all, nullptr);
    first_buffer = all->Row(0).data();
    for (uint32_t y = 0; y < kHeight; ++y) {
      all->Prepare(y);
      // The padding too: a writer that overran its row would leave just this.
      std::memset(all->Row(y).data(), 0xAB, last->stride());
      all->Publish(y + 1);
    }
  }
  auto p = Picture::Allocate(kWidth, kHeight - 10);
  ASSERT_NE(p, nullptr);
  Picture::Strip* strip = p->OpenStrip(100, 20, 50, 30);
  ASSERT_NE(strip, nullptr);
  ASSERT_EQ(strip->Row(50).data() - 3 * 100 - 50 * p->stride(), first_buffer)
      << "the new picture did not take the last one's pages: nothing here is tested";
  for (uint32_t y = 50; y < 60; ++y) {
    std::memset(strip->Row(y).data(), 0x11, 60);
    strip->Publish(y - 50 + 1);
  }
  std::memset(strip->Row(60).data(), 0x22, 30);  // a row in progress: not shown

  const std::vector<uint8_t> shown = p->Snapshot();
  std::vector<uint8_t> expected(shown.size(), 0);
  for (uint32_t y = 50; y < 60; ++y) std::memset(&expected[y * p->stride() + 300], 0x11, 60);
  EXPECT_TRUE(shown == expected) << "bytes of the last picture, or a row in progress, show";
  const Picture::Published rows = p->PublishedStrips().at(0);
  EXPECT_EQ(rows.rows, 10u);
  PageBlock::DropRecycled();
}

// The bytes of [data, data + size) that the system holds in memory now.
size_t ResidentBytes(const uint8_t* data, size_t size) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((size + page - 1) / page);
  if (mincore(const_cast<uint8_t*>(data), size, in.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : in) n += (c & 1) != 0 ? page : 0;
  return n;
}

// Waits, within a bound, until the picture's preparing thread sleeps for the writers.
bool PreparerAsleep(const Picture& p) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!p.PreparerWaitingForTest()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A large picture whose writers are slow (one slave on a wide picture) is brought in a window
// ahead of them, not whole: after its first rows, what is resident is those rows and the window
// (some tens of MB), not its 200 MB; when a writer goes further down, the window follows.
TEST(PictureStripTest, PagesAreBroughtInAWindowAheadOfTheWriters) {
  constexpr uint32_t kWidth = 8192;
  constexpr uint32_t kHeight = 8192;                 // about 200 MB
  constexpr size_t kWindowBytes = size_t{64} << 20;  // the window and the writers' own reach
  PageBlock::DropRecycled();
  auto p = Picture::Allocate(kWidth, kHeight);
  ASSERT_NE(p, nullptr);
  Picture::Strip* strip = p->OpenStrip(0, 100, 0, kHeight);
  ASSERT_NE(strip, nullptr);
  const uint8_t* base = strip->Row(0).data();
  for (uint32_t y = 0; y < 77; ++y) {
    strip->Prepare(y);
    std::memset(strip->Row(y).data(), 7, 300);
    strip->Publish(y + 1);
  }
  ASSERT_TRUE(PreparerAsleep(*p)) << "the preparing thread never stopped ahead of the writers";
  const size_t rows_bytes = 77 * p->stride();
  EXPECT_LE(p->PreparedBytesForTest(), rows_bytes + kWindowBytes);
  EXPECT_LE(ResidentBytes(base, p->size()), rows_bytes + kWindowBytes);
  EXPECT_GT(p->size(), 3 * kWindowBytes);

  // A writer far down: the window moves there, and the pages above are all in.
  const uint32_t far = 6000;
  Picture::Strip* low = p->OpenStrip(200, 100, far, kHeight - far);
  ASSERT_NE(low, nullptr);
  low->Prepare(far);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (p->PreparedBytesForTest() < (far + 1) * p->stride() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_GE(p->PreparedBytesForTest(), (far + 1) * p->stride());
  ASSERT_TRUE(PreparerAsleep(*p));
  EXPECT_LE(p->PreparedBytesForTest(), (far + 1) * p->stride() + kWindowBytes);
}

}  // namespace
}  // namespace dryx
