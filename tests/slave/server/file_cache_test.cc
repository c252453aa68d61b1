// The slave's file cache: what it holds per request, and that nothing it writes can land
// outside its directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "slave/server/file_cache.h"

namespace dryx::slave {
namespace {

namespace fs = std::filesystem;

class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    cache_ = FileCache::OpenTemporary(error);
    ASSERT_NE(cache_, nullptr) << error;
    root_ = cache_->directory();
  }

  // Writes `bytes` as `name` of `request` and records it, as a finished upload does.
  bool Store(uint32_t request, const std::string& name, const std::string& bytes) {
    std::string error;
    auto file = cache_->Create(request, name, error);
    if (file == nullptr) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    if (!file->Write(std::span<const uint8_t>(p, bytes.size()), error)) return false;
    file.reset();
    cache_->Record(request, name, static_cast<uint32_t>(bytes.size()));
    return true;
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::unique_ptr<FileCache> cache_;
  fs::path root_;
};

TEST_F(FileCacheTest, HoldsARequestsFilesWithTheirListedSizes) {
  ASSERT_TRUE(Store(1, "a.RYX", "12345"));
  ASSERT_TRUE(Store(1, "b.INC", ""));
  EXPECT_TRUE(cache_->Holds(1, std::vector<ListedFile>{{5, "C:\\s\\a.RYX"}, {0, "/x/b.INC"}}));
  EXPECT_TRUE(cache_->Holds(1, std::vector<ListedFile>{}));               // nothing to upload
  EXPECT_FALSE(cache_->Holds(1, std::vector<ListedFile>{{6, "a.RYX"}}));  // another size
  EXPECT_FALSE(cache_->Holds(1, std::vector<ListedFile>{{5, "c.RYX"}}));  // not there
  EXPECT_FALSE(cache_->Holds(2, std::vector<ListedFile>{{5, "a.RYX"}}));  // another request
  EXPECT_FALSE(cache_->Holds(1, std::vector<ListedFile>{{5, ".."}}));     // never held
  EXPECT_EQ(Read(root_ / "1" / "a.RYX"), "12345");
}

TEST_F(FileCacheTest, OnlyFinishedUploadsCount) {
  std::string error;
  auto file = cache_->Create(1, "a.RYX", error);
  ASSERT_NE(file, nullptr) << error;
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE(file->Write(bytes, error));
  file.reset();
  EXPECT_FALSE(cache_->Holds(1, std::vector<ListedFile>{{3, "a.RYX"}}));  // not recorded
  cache_->Record(1, "a.RYX", 3);
  EXPECT_TRUE(cache_->Holds(1, std::vector<ListedFile>{{3, "a.RYX"}}));
  cache_->Forget(1);  // a new upload of the request begins
  EXPECT_FALSE(cache_->Holds(1, std::vector<ListedFile>{{3, "a.RYX"}}));
}

TEST_F(FileCacheTest, AFileChangedOnDiskIsNoLongerHeld) {
  ASSERT_TRUE(Store(4, "a.RYX", "12345"));
  fs::resize_file(root_ / "4" / "a.RYX", 2);
  EXPECT_FALSE(cache_->Holds(4, std::vector<ListedFile>{{5, "a.RYX"}}));
  ASSERT_TRUE(Store(4, "b.RYX", "xyz"));
  fs::remove(root_ / "4" / "b.RYX");
  EXPECT_FALSE(cache_->Holds(4, std::vector<ListedFile>{{3, "b.RYX"}}));
}

TEST_F(FileCacheTest, RequestsSharingANameKeepTheirOwnBytes) {
  ASSERT_TRUE(Store(1, "scene.RYX", "first"));
  ASSERT_TRUE(Store(2, "scene.RYX", "other"));  // same size, other bytes
  EXPECT_EQ(Read(cache_->RequestDirectory(1) + "/scene.RYX"), "first");
  EXPECT_EQ(Read(cache_->RequestDirectory(2) + "/scene.RYX"), "other");
}

TEST_F(FileCacheTest, PlantedLinksDoNotRedirectWrites) {
  const fs::path outside = root_.parent_path() / (root_.filename().string() + "-outside");
  fs::create_directory(outside);
  { std::ofstream(outside / "victim") << "precious"; }
  // A symbolic link and a hard link where the upload's file goes, and a request directory that
  // is a symbolic link to somewhere else.
  fs::create_directory(root_ / "1");
  fs::create_symlink(outside / "victim", root_ / "1" / "sym.RYX");
  std::error_code hard_error;
  fs::create_hard_link(outside / "victim", root_ / "1" / "hard.RYX", hard_error);
  fs::create_directory_symlink(outside, root_ / "2");

  EXPECT_TRUE(Store(1, "sym.RYX", "overwritten"));
  if (!hard_error) {
    EXPECT_TRUE(Store(1, "hard.RYX", "overwritten"));
  }
  EXPECT_FALSE(Store(2, "victim", "overwritten"));
  EXPECT_FALSE(Store(2, "new.RYX", "overwritten"));

  EXPECT_EQ(Read(outside / "victim"), "precious");
  EXPECT_FALSE(fs::exists(outside / "new.RYX"));
  EXPECT_FALSE(fs::is_symlink(root_ / "1" / "sym.RYX"));
  EXPECT_EQ(Read(root_ / "1" / "sym.RYX"), "overwritten");
  fs::remove_all(outside);
}

TEST(FileCacheLifetimeTest, ATemporaryCacheIsRemovedAGivenOneKept) {
  std::string error;
  auto temporary = FileCache::OpenTemporary(error);
  ASSERT_NE(temporary, nullptr) << error;
  const std::string dir = temporary->directory();
  ASSERT_TRUE(fs::is_directory(dir));
  std::string ignored;
  (void)temporary->Create(1, "a", ignored);
  temporary.reset();
  EXPECT_FALSE(fs::exists(dir));

  const fs::path given =
      fs::temp_directory_path() / ("dryx-given-cache-" + std::to_string(getpid()));
  auto kept = FileCache::Open(given.string(), error);
  ASSERT_NE(kept, nullptr) << error;
  kept.reset();
  EXPECT_TRUE(fs::is_directory(given));
  fs::remove_all(given);
  EXPECT_EQ(FileCache::Open("/nonexistent/dir/cache", error), nullptr);
  EXPECT_FALSE(error.empty());
}

// The cache keeps the files of at most `limit` requests: each job's request becomes the most
// recently used, the least recently used others go (files and record), never the job's own.
TEST_F(FileCacheTest, KeepsTheMostRecentlyUsedRequestsUpToItsLimit) {
  for (uint32_t r = 1; r <= 3; ++r) {
    EXPECT_TRUE(cache_->Use(r, 3).empty());
    ASSERT_TRUE(Store(r, "s.RYX", "abc"));
  }
  EXPECT_TRUE(cache_->Use(1, 3).empty());  // request 1 again: now the most recent
  EXPECT_EQ(cache_->Use(4, 3), std::vector<uint32_t>{2});
  ASSERT_TRUE(Store(4, "s.RYX", "abc"));
  EXPECT_FALSE(fs::exists(root_ / "2"));
  EXPECT_FALSE(cache_->Holds(2, std::vector<ListedFile>{{3, "s.RYX"}}));
  for (uint32_t r : {1u, 3u, 4u}) {
    EXPECT_TRUE(cache_->Holds(r, std::vector<ListedFile>{{3, "s.RYX"}})) << r;
  }
  EXPECT_EQ(cache_->Requests(), (std::vector<uint32_t>{3, 1, 4}));
  // A lower limit drops several at once, the job's own request kept even at a limit of 1.
  EXPECT_EQ(cache_->Use(3, 1), (std::vector<uint32_t>{1, 4}));
  EXPECT_TRUE(cache_->Holds(3, std::vector<ListedFile>{{3, "s.RYX"}}));
  EXPECT_EQ(cache_->Requests(), std::vector<uint32_t>{3});
  // 0 is no limit.
  for (uint32_t r = 10; r < 40; ++r) EXPECT_TRUE(cache_->Use(r, 0).empty());
  EXPECT_EQ(cache_->Requests().size(), 31u);
}

// Request directories left on disk by an earlier run count as the oldest and go first; other
// entries of the directory are not the cache's and stay.
TEST(FileCacheReopenTest, DirectoriesOfAnEarlierRunGoFirst) {
  const fs::path dir = fs::path(::testing::TempDir()) / "dryx-cache-reopen";
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::create_directories(dir / "7");
  fs::create_directories(dir / "notes");
  fs::create_directories(dir / "007");  // not a name the cache gives
  std::string error;
  {
    auto cache = FileCache::Open(dir.string(), error);
    ASSERT_NE(cache, nullptr) << error;
    EXPECT_EQ(cache->Requests(), std::vector<uint32_t>{7});
    EXPECT_TRUE(cache->Use(1, 2).empty());
    EXPECT_EQ(cache->Use(2, 2), std::vector<uint32_t>{7});
  }
  EXPECT_FALSE(fs::exists(dir / "7"));
  EXPECT_TRUE(fs::exists(dir / "notes"));
  EXPECT_TRUE(fs::exists(dir / "007"));
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace dryx::slave
