// The slave's cache over many requests: it keeps the files of at most --cache-requests of them,
// dropping the least recently used first, and a request used again stays.
#include <gtest/gtest.h>

#include <filesystem>

#include "slave_server_fixture.h"

namespace dryx::slave::testing {
namespace {

constexpr char kStrip[] = "+Ispheres.RYX +W40 +H30 +SC1 +EC5 +SR1 +ER3";

TEST_F(SlaveServerTest, KeepsTheFilesOfTheLastRequestsOnly) {
  ASSERT_NO_FATAL_FAILURE(
      StartSlave(kHostCacheLimit, [](ServerOptions& o) { o.cache_requests = 2; }));
  const std::filesystem::path cache = server_->cache_directory();
  RunJob(1, kStrip, kSendFiles);
  RunJob(2, kStrip, kSendFiles);
  RunJob(1, kStrip, kHaveFiles);  // used again: now the most recent
  RunJob(3, kStrip, kSendFiles);  // request 2 goes
  EXPECT_EQ(output_.CountContaining("Cache: removed the files of request 2"), 1);
  EXPECT_FALSE(std::filesystem::exists(cache / "2"));
  EXPECT_TRUE(std::filesystem::exists(cache / "1" / "spheres.RYX"));
  EXPECT_TRUE(std::filesystem::exists(cache / "3" / "spheres.RYX"));
  RunJob(1, kStrip, kHaveFiles);
  RunJob(2, kStrip, kSendFiles);  // uploaded again; request 3 goes
  EXPECT_FALSE(std::filesystem::exists(cache / "3"));
  EXPECT_EQ(output_.CountContaining("Cache: removed"), 2);
}

}  // namespace
}  // namespace dryx::slave::testing
