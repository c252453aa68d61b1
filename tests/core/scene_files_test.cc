// Scene files: registration at intake, release when the request retires, and the path helpers
// the job runners and the form use.
#include "core/scene_files.h"

#include <gtest/gtest.h>

#include <string>

namespace dryx {
namespace {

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
  bool Register(const std::string& path, uint32_t request_id, uint32_t file_id) {
    return RegisterSceneFile(table_, File(path, request_id, file_id));
  }
  // Fills every slot with distinct files of request 1.
  void Fill() {
    for (int i = 0; i < kSceneFileSlots; ++i) {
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
  EXPECT_TRUE(RegisterSceneFile(table_, File("C:\\a.ryx", 1, 3, 555)));
  EXPECT_EQ(table_.CountLive(), 2);
  EXPECT_EQ(table_.records[0].file_id, 3u);
  EXPECT_EQ(table_.records[0].size, 555u);
}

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
  EXPECT_EQ(table_.FindFirst([](const SceneFileRecord& r) { return r.file_id == 99; }), -1);
  // A file already registered is still updated in place.
  EXPECT_TRUE(Register("C:\\f5.inc", 1, 100));
  EXPECT_EQ(table_.records[5].file_id, 100u);
}

TEST_F(SceneFileTableTest, ReleaseFreesOnlyThatRequestsSlots) {
  Register("C:\\a.ryx", 1, 1);
  Register("C:\\b.ryx", 2, 2);
  Register("C:\\c.inc", 1, 3);
  Register("C:\\d.inc", 3, 4);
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

TEST(BaseNameTest, TakesWhatFollowsTheLastSeparator) {
  EXPECT_EQ(BaseName("C:\\scenes\\room.RYX"), "room.RYX");
  EXPECT_EQ(BaseName("/home/op/scenes/room.ryx"), "room.ryx");
  EXPECT_EQ(BaseName("C:\\mixed/dir\\x.inc"), "x.inc");
  EXPECT_EQ(BaseName("room.ryx"), "room.ryx");
  EXPECT_EQ(BaseName("C:\\dir\\"), "");
}

}  // namespace
}  // namespace dryx
