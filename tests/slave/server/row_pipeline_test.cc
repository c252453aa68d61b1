// Rows rendered on several threads come out in order, and a cancel stops the workers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "slave/server/row_pipeline.h"

namespace dryx::slave {
namespace {

TEST(RowPipelineTest, HandsRowsOutInOrderWhateverTheThreads) {
  for (unsigned threads : {1u, 2u, 7u}) {
    SCOPED_TRACE(threads);
    std::atomic<uint32_t> in_flight{0}, most{0};
    RowPipeline pipeline(
        50, 4, threads, 2 * threads, [&](uint32_t index, std::vector<uint8_t>& out) {
          const uint32_t now = ++in_flight;
          uint32_t seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Later rows take less work, so they tend to be ready before the earlier ones.
          std::this_thread::sleep_for(std::chrono::microseconds(20 * (50 - index)));
          std::fill(out.begin(), out.end(), static_cast<uint8_t>(index));
          --in_flight;
        });
    ASSERT_TRUE(pipeline.ok());
    std::vector<uint8_t> row;
    for (uint32_t i = 0; i < 50; ++i) {
      ASSERT_TRUE(pipeline.Next(row));
      EXPECT_EQ(row, std::vector<uint8_t>(4, static_cast<uint8_t>(i)));
    }
    EXPECT_FALSE(pipeline.Next(row));
    EXPECT_LE(most.load(), threads);
  }
}

TEST(RowPipelineTest, RendersAtMostTheWindowAhead) {
  std::atomic<uint32_t> highest{0};
  RowPipeline pipeline(100, 1, 3, 5, [&](uint32_t index, std::vector<uint8_t>&) {
    uint32_t seen = highest.load();
    while (index > seen && !highest.compare_exchange_weak(seen, index)) {
    }
  });
  std::vector<uint8_t> row;
  ASSERT_TRUE(pipeline.Next(row));  // row 0 handed out: rows up to 5 may be claimed
  ASSERT_TRUE(pipeline.Next(row));  // row 1: up to 6
  pipeline.Cancel();
  EXPECT_FALSE(pipeline.Next(row));
  EXPECT_LE(highest.load(), 6u);
}

TEST(RowPipelineTest, CancelReleasesAWaitingConsumer) {
  std::atomic<bool> release{false};
  RowPipeline pipeline(3, 1, 1, 2, [&](uint32_t, std::vector<uint8_t>&) {
    while (!release.load()) std::this_thread::yield();
  });
  std::thread canceller([&] {
    pipeline.Cancel();
    release = true;
  });
  // Row 0 can only be ready after the cancel: the consumer waiting for it is let go.
  std::vector<uint8_t> row;
  EXPECT_FALSE(pipeline.Next(row));
  canceller.join();
}

TEST(RowPipelineTest, AStripWithoutRowsHasNothing) {
  RowPipeline pipeline(0, 3, 2, 4, [](uint32_t, std::vector<uint8_t>&) { FAIL(); });
  EXPECT_TRUE(pipeline.ok());
  std::vector<uint8_t> row;
  EXPECT_FALSE(pipeline.Next(row));
}

}  // namespace
}  // namespace dryx::slave
