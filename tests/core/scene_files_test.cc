// Scene files: registration at intake, release when the request retires, and the path helpers
// the job runners and the form use.
#include "core/scene_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace dryx {
namespace {

// Tests the table of scene files and the path helpers around it, first in memory and then against
// real files in a temporary directory. Table tests build records with this helper, register them
// into one SceneFileTable and read its slots back directly, so slot order, merging and release
// show in the records themselves. The main-scene test sends the same picks through a
// PendingFileList and a SceneFileTable and requires both to give the same order. Each TEST_F gets
// a fresh fixture, so no records or files carry over.
SceneFileRecord File(const std::string& path, uint32_t request_id, uint32_t file_id,
                     uint32_t size = 100) {
  SceneFileRecord r;
  r.path = path;
  r.size = size;
  r.file_id = file_id;
  r.request_id = request_id;
  return r;
}

class SceneFileTableTest : public ::testing::Test {
 protected:
  // Size stays at File's default of 100, so a test that looks at the size calls RegisterSceneFile
  // itself.
  bool Register(const std::string& path, uint32_t request_id, uint32_t file_id) {
    return RegisterSceneFile(table_, File(path, request_id, file_id));
  }
  // Fills every slot with distinct files of request 1.
  void Fill() {
    for (int i = 0; i < kSceneFileSlots; ++i) {
      // Slot i ends up with file id i + 1. A failed ASSERT leaves only Fill, so callers wrap it in
      // ASSERT_NO_FATAL_FAILURE to stop as well.
      ASSERT_TRUE(Register("C:\\f" + std::to_string(i) + ".inc", 1, static_cast<uint32_t>(i + 1)));
    }
  }

  SceneFileTable table_;
};

TEST_F(SceneFileTableTest, FilesTakeSlotsInOrder) {
  EXPECT_TRUE(Register("C:\\a.ryx", 1, 1));
  EXPECT_TRUE(Register("C:\\b.inc", 1, 2));
  EXPECT_EQ(table_.CountLive(), 2);
  EXPECT_EQ(table_.records[0].path, "C:\\a.ryx");
  EXPECT_EQ(table_.records[1].path, "C:\\b.inc");
  EXPECT_EQ(table_.records[1].file_id, 2u);
}

TEST_F(SceneFileTableTest, SamePathTwiceForOneRequestKeepsOneSlotWithTheLaterId) {
  Register("C:\\a.ryx", 1, 1);
  Register("C:\\b.inc", 1, 2);
  // The merge overwrites slot 0 in place: the id goes from 1 to 3 and the size from 100 to 555.
  EXPECT_TRUE(RegisterSceneFile(table_, File("C:\\a.ryx", 1, 3, 555)));
  EXPECT_EQ(table_.CountLive(), 2);
  EXPECT_EQ(table_.records[0].file_id, 3u);
  EXPECT_EQ(table_.records[0].size, 555u);
}

// A file is matched by path and request id together, so releasing one request cannot take the file
// from another that uses the same path.
TEST_F(SceneFileTableTest, SamePathForTwoRequestsTakesTwoSlots) {
  Register("C:\\a.ryx", 1, 1);
  Register("C:\\a.ryx", 2, 2);
  EXPECT_EQ(table_.CountLive(), 2);
  EXPECT_EQ(table_.records[1].request_id, 2u);
}

TEST_F(SceneFileTableTest, PathsAreComparedWithRegardToCase) {
  Register("C:\\a.ryx", 1, 1);
  Register("C:\\A.ryx", 1, 2);
  EXPECT_EQ(table_.CountLive(), 2);
}

TEST_F(SceneFileTableTest, The65thFileIsNotStored) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  EXPECT_FALSE(Register("C:\\one-too-many.ryx", 2, 99));
  EXPECT_EQ(table_.CountLive(), kSceneFileSlots);
  // A refused file leaves no trace: FindFirst answers -1 when no slot matches.
  EXPECT_EQ(table_.FindFirst([](const SceneFileRecord& r) { return r.file_id == 99; }), -1);
  // A file already registered is still updated in place.
  EXPECT_TRUE(Register("C:\\f5.inc", 1, 100));
  // Fill gave this path slot 5 and id 6. Updating it needs no free slot, so a full table still
  // accepts it.
  EXPECT_EQ(table_.records[5].file_id, 100u);
}

TEST_F(SceneFileTableTest, ReleaseFreesOnlyThatRequestsSlots) {
  Register("C:\\a.ryx", 1, 1);
  Register("C:\\b.ryx", 2, 2);
  Register("C:\\c.inc", 1, 3);
  Register("C:\\d.inc", 3, 4);
  // Slots 0 to 3 belong to requests 1, 2, 1 and 3, so this leaves holes at 0 and 2, and the
  // surviving records do not move.
  ReleaseSceneFiles(table_, 1);
  EXPECT_FALSE(table_.live(0));
  EXPECT_TRUE(table_.live(1));
  EXPECT_FALSE(table_.live(2));
  EXPECT_TRUE(table_.live(3));
  // Freed slots are reused from the lowest up, and a released file no longer merges.
  Register("C:\\a.ryx", 1, 5);
  EXPECT_TRUE(table_.live(0));
  EXPECT_EQ(table_.records[0].file_id, 5u);
  EXPECT_FALSE(table_.live(2));
}

TEST_F(SceneFileTableTest, ReleaseMakesRoomInAFullTable) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  ReleaseSceneFiles(table_, 1);
  EXPECT_EQ(table_.CountLive(), 0);
  EXPECT_TRUE(Register("C:\\next.ryx", 2, 70));
  EXPECT_EQ(table_.records[0].file_id, 70u);
}

TEST_F(SceneFileTableTest, ReleaseOfAnUnknownRequestChangesNothing) {
  Register("C:\\a.ryx", 1, 1);
  ReleaseSceneFiles(table_, 9);
  EXPECT_EQ(table_.CountLive(), 1);
}

// The rule counts characters and does not look for an extension: "abcdef" becomes "abCDEF", a path
// shorter than four is upper-cased whole, and ".ryx" inside a directory name keeps its case.
TEST(WirePathTest, UpperCasesTheLastFourCharacters) {
  const struct {
    const char* path;
    const char* wire;
  } cases[] = {
      {"C:\\scenes\\room.ryx", "C:\\scenes\\room.RYX"},
      {"c:\\dir.ryx\\x.inc", "c:\\dir.ryx\\x.INC"},
      {"abcdef", "abCDEF"},
      {"ab", "AB"},
      {"", ""},
      {"scene.RyX", "scene.RYX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(WirePath(c.path), c.wire);
  }
}

// A slave splits the GETFILES paths at "\", so a picked "/" path goes out with "\" throughout.
TEST(WirePathTest, CarriesTheWiresSeparator) {
  EXPECT_EQ(WirePath("/home/op/scenes/room.ryx"), "\\home\\op\\scenes\\room.RYX");
  EXPECT_EQ(WirePath("rel/dir\\x.inc"), "rel\\dir\\x.INC");
  EXPECT_EQ(WireBaseName("/home/op/scenes/room.ryx"), "room.RYX");
}

TEST(MainSceneIndexTest, TheLastRyxFileInRegistrationOrder) {
  const struct {
    const char* name;
    std::vector<std::string> pending;  // in pick order
    const char* main;                  // "" when none
  } cases[] = {
      {"OneScene", {"/s/a.inc", "/s/room.ryx"}, "/s/room.ryx"},
      {"TheLaterOfTwo", {"/s/a.ryx", "/s/b.RYX", "/s/c.inc"}, "/s/b.RYX"},
      {"None", {"/s/a.inc"}, ""},
      // Picked again, a path keeps the slot of its first pick, as intake registers it there.
      {"PickedTwiceKeepsItsFirstPlace", {"/s/a.ryx", "/s/b.ryx", "/s/a.ryx"}, "/s/b.ryx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingFileList pending;
    SceneFileTable table;
    for (const std::string& p : c.pending) {
      SceneFileRecord r;
      r.path = p;
      ASSERT_GE(pending.Take(r), 0);
      // The pending list took the record without a request id; the table needs one, because it
      // merges only within a request.
      r.request_id = 1;
      ASSERT_TRUE(RegisterSceneFile(table, r));
    }
    // What the runner sees: the table's paths in slot order.
    std::vector<std::string> registered;
    for (int i = 0; i < kSceneFileSlots; ++i) {
      if (table.live(i)) registered.push_back(table.records[i].path);
    }
    // The index is only meaningful if both lists agree entry by entry. Picks a, b, a give a, b in
    // both, so the index is 1 and the main scene is b, not the last pick.
    EXPECT_EQ(DistinctPendingPaths(pending), registered);
    const int main = MainSceneIndex(registered);
    // A negative index means there is no main scene and must be ruled out before indexing.
    EXPECT_EQ(main < 0 ? "" : registered[main], std::string(c.main));
  }
}

class SceneFileOnDiskTest : public ::testing::Test {
 protected:
  SceneFileOnDiskTest() {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ =
        std::filesystem::temp_directory_path() / ("dryx_scene_files_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~SceneFileOnDiskTest() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  std::string Write(const char* name, const std::string& bytes) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  }

  std::filesystem::path dir_;
};

TEST_F(SceneFileOnDiskTest, OnlyAReadableRegularFileOpens) {
  const std::string regular = Write("scene.ryx", "sphere center 0 0 0 radius 1\n");
  std::filesystem::create_symlink(regular, Path("link.ryx"));
  // Nobody opens this pipe for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(mkfifo(Path("pipe.ryx").c_str(), 0600), 0);
  std::filesystem::create_directory(Path("dir.ryx"));
  // "scene.ryx/x" uses a regular file as a directory, which the system reports differently from a
  // missing name, yet both must give the same reason.
  const struct {
    std::string path;
    const char* reason;  // "" when it opens
  } cases[] = {
      {regular, ""},
      {Path("link.ryx"), ""},  // a link to a scene file is that file
      {Path("missing.ryx"), "no such file"},
      {Path("scene.ryx/x"), "no such file"},
      {Path("dir.ryx"), "a directory, not a file"},
      {Path("pipe.ryx"), "not a regular file (a pipe, a device or a socket)"},  // never blocks
      {"/dev/null", "not a regular file (a pipe, a device or a socket)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SceneFileProblem(c.path), c.reason);
  }
}

TEST_F(SceneFileOnDiskTest, AnUnreadableFileIsRefused) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string path = Write("locked.ryx", "x");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(SceneFileProblem(path).rfind("cannot be read: ", 0), 0u) << SceneFileProblem(path);
}

TEST_F(SceneFileOnDiskTest, TheReaderGivesTheSizeAtOpenAndTheBytes) {
  const std::string bytes(2500, 'b');
  std::string why;
  auto reader = SceneFileReader::Open(Write("big.ryx", bytes), why);
  ASSERT_NE(reader, nullptr) << why;
  EXPECT_EQ(reader->size(), 2500u);
  std::string read;
  uint8_t buf[1024];
  // 2500 bytes through a 1024-byte buffer need at least three reads, and 0 marks the end. The
  // limit of ten ends the loop even if 0 never came.
  for (int i = 0; i < 10; ++i) {
    const size_t n = reader->Read(buf);
    if (n == 0) break;
    read.append(reinterpret_cast<const char*>(buf), n);
  }
  EXPECT_EQ(read, bytes);
}

// The dot is part of the match, so ".ryx" alone counts while "ryx" and "C:\\aryx" do not.
TEST(MainSceneFileTest, EndsInRyxInAnyCase) {
  const struct {
    const char* path;
    bool main;
  } cases[] = {
      {"C:\\a.ryx", true},  {"C:\\a.RYX", true}, {"C:\\a.rYx", true},
      {".ryx", true},       {"ryx", false},      {"C:\\a.ryxx", false},
      {"C:\\a.inc", false}, {"C:\\aryx", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsMainSceneFile(c.path), c.main);
  }
}

// Either separator counts, whichever comes last, and a path ending in one has an empty base name.
TEST(BaseNameTest, TakesWhatFollowsTheLastSeparator) {
  EXPECT_EQ(BaseName("C:\\scenes\\room.RYX"), "room.RYX");
  EXPECT_EQ(BaseName("/home/op/scenes/room.ryx"), "room.ryx");
  EXPECT_EQ(BaseName("C:\\mixed/dir\\x.inc"), "x.inc");
  EXPECT_EQ(BaseName("room.ryx"), "room.ryx");
  EXPECT_EQ(BaseName("C:\\dir\\"), "");
}

}  // namespace
}  // namespace dryx
