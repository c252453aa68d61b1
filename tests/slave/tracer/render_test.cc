// The renderer: strips and threads give the bytes of a whole render, anti-aliasing is a pure
// function of the pixel, and the picture's orientation, colour order, shadows and reflections
// are right.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "slave/tracer/local_render.h"
#include "slave/tracer/render.h"
#include "slave/tracer/scene.h"

namespace dryx::slave {
namespace {

const std::string kScenes = std::string(DRYX_SOURCE_DIR) + "/examples/scenes";

ScenePtr MustParse(const std::string& text) {
  std::string error;
  ScenePtr s = ParseScene(text, kScenes, error);
  EXPECT_NE(s, nullptr) << error;
  return s;
}

RenderSettings Settings(uint32_t w, uint32_t h, bool aa = false, double threshold = 0) {
  RenderSettings s;
  s.width = w;
  s.height = h;
  s.aa_enabled = aa;
  s.aa_threshold = threshold;
  return s;
}

// The picture assembled from strips of columns [first, last], each rendered row by row.
std::vector<uint8_t> RenderStrips(const Scene& scene, const RenderSettings& s,
                                  const std::vector<std::pair<uint32_t, int64_t>>& strips) {
  std::vector<uint8_t> picture(size_t{3} * s.width * s.height, 0xAB);
  for (auto [c0, c1] : strips) {
    std::vector<uint8_t> row(size_t{3} * static_cast<size_t>(c1 - c0 + 1));
    for (uint32_t y = 0; y < s.height; ++y) {
      RenderRow(scene, s, y, c0, c1, row);
      std::copy(row.begin(), row.end(), picture.begin() + 3 * (size_t{y} * s.width + c0));
    }
  }
  return picture;
}

// The pixel's blue, green, red bytes.
std::array<int, 3> Pixel(const std::vector<uint8_t>& picture, const RenderSettings& s, uint32_t x,
                         uint32_t y) {
  size_t i = 3 * (size_t{y} * s.width + x);
  return {picture[i], picture[i + 1], picture[i + 2]};
}

class SampleScenes : public ::testing::TestWithParam<std::string> {};

// Strips of uneven widths, a zero-width strip and the two edges, with and without
// anti-aliasing: the bytes of the whole render.
TEST_P(SampleScenes, StripsGiveTheBytesOfTheWholePicture) {
  std::string error;
  ScenePtr scene = LoadScene(kScenes, GetParam(), error);
  ASSERT_NE(scene, nullptr) << error;
  for (bool aa : {false, true}) {
    SCOPED_TRACE(aa ? "anti-aliased" : "one ray per pixel");
    RenderSettings s = Settings(400, 150, aa, 0.05);
    std::vector<uint8_t> whole = RenderWholePicture(*scene, s);
    std::vector<uint8_t> strips =
        RenderStrips(*scene, s, {{0, 99}, {100, 349}, {350, 349}, {350, 399}});
    EXPECT_TRUE(whole == strips);
    std::vector<uint8_t> columns = RenderStrips(*scene, s, {{0, 0}, {1, 398}, {399, 399}});
    EXPECT_TRUE(whole == columns);
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, SampleScenes,
                         ::testing::Values("spheres.ryx", "room.ryx", "towers.ryx"));

TEST(RenderTest, RowsRenderedByThreadsInAnyOrderMatch) {
  std::string error;
  ScenePtr scene = LoadScene(kScenes, "spheres.ryx", error);
  ASSERT_NE(scene, nullptr) << error;
  RenderSettings s = Settings(160, 120, true, 0.02);
  std::vector<uint8_t> whole = RenderWholePicture(*scene, s);
  std::vector<uint8_t> threaded(whole.size());
  constexpr uint32_t kThreads = 4;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int64_t y = int64_t{s.height} - 1 - t; y >= 0; y -= kThreads) {  // bottom up
        std::span<uint8_t> row(threaded.data() + size_t{3} * s.width * y, size_t{3} * s.width);
        RenderRow(*scene, s, static_cast<uint32_t>(y), 0, s.width - 1, row);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_TRUE(whole == threaded);
}

TEST(RenderTest, AntiAliasingSmoothsEdgesOnlyAboveTheThreshold) {
  ScenePtr scene = MustParse(
      "camera pos 0 0 -5 look 0 0 0 fov 40\nbackground 0 0 0\nambient 1\n"
      "sphere radius 1 diffuse 1 1 1\n");
  std::vector<uint8_t> plain = RenderWholePicture(*scene, Settings(64, 48));
  std::vector<uint8_t> aa = RenderWholePicture(*scene, Settings(64, 48, true, 0.1));
  std::vector<uint8_t> never = RenderWholePicture(*scene, Settings(64, 48, true, 1.0));
  EXPECT_TRUE(never == plain);  // no difference can exceed 1
  EXPECT_FALSE(aa == plain);
  int grey = 0;
  for (size_t i = 0; i < aa.size(); ++i) {
    // A flat pixel keeps its one-ray value; only edge pixels change, and to an in-between grey.
    if (aa[i] == plain[i]) continue;
    ++grey;
    EXPECT_TRUE(aa[i] > 0 && aa[i] < 255) << i;
  }
  EXPECT_GT(grey, 0);
}

TEST(RenderTest, RowZeroIsTheTopAndBytesAreBlueGreenRed) {
  // Red floor below the horizon, blue sky above it, pure colours under full ambient light.
  ScenePtr scene = MustParse(
      "camera pos 0 1 -5 look 0 1 0 fov 60\nbackground 0 0 1\nambient 1\n"
      "plane normal 0 1 0 offset 0 diffuse 1 0 0\n");
  RenderSettings s = Settings(20, 10);
  std::vector<uint8_t> p = RenderWholePicture(*scene, s);
  EXPECT_EQ(Pixel(p, s, 10, 0), (std::array<int, 3>{255, 0, 0}));  // sky: blue byte first
  EXPECT_EQ(Pixel(p, s, 10, 9), (std::array<int, 3>{0, 0, 255}));  // floor: red byte last
}

TEST(RenderTest, BoxCastsAHardShadow) {
  ScenePtr scene = MustParse(
      "camera pos 0 6 -0.01 look 0 0 0 fov 60\nambient 0\nlight pos 0 3 0\n"
      "plane normal 0 1 0 offset 0 diffuse 1\n"
      "box min -0.5 2 -0.5 max 0.5 2.2 0.5 diffuse 0\n");  // a black slab between light and floor
  RenderSettings s = Settings(40, 40);
  std::vector<uint8_t> p = RenderWholePicture(*scene, s);
  // The centre sees the slab (black); near the corners the floor is lit; just outside the
  // slab's image, its shadow on the floor, larger than the slab, is black too.
  EXPECT_EQ(Pixel(p, s, 20, 20), (std::array<int, 3>{0, 0, 0}));
  EXPECT_GT(Pixel(p, s, 2, 2)[1], 150);
  EXPECT_EQ(Pixel(p, s, 20, 13), (std::array<int, 3>{0, 0, 0}));
}

TEST(RenderTest, MirrorShowsWhatIsBehindTheCamera) {
  const std::string base =
      "camera pos 0 0 -5 look 0 0 0\nbackground 0 0 0\nambient 1\n"
      "sphere center 0 0 -20 radius 3 diffuse 0 1 0\n";  // behind the camera
  ScenePtr mirror = MustParse(base + "plane normal 0 0 -1 offset 0 diffuse 0 reflect 1\n");
  ScenePtr matte = MustParse(base + "plane normal 0 0 -1 offset 0 diffuse 0 reflect 0\n");
  RenderSettings s = Settings(9, 9);
  EXPECT_EQ(Pixel(RenderWholePicture(*mirror, s), s, 4, 4), (std::array<int, 3>{0, 255, 0}));
  EXPECT_EQ(Pixel(RenderWholePicture(*matte, s), s, 4, 4), (std::array<int, 3>{0, 0, 0}));
}

TEST(RenderTest, EmptyStripAndBrokenContractsWriteNothingHarmful) {
  ScenePtr scene = MustParse("camera pos 0 0 -5 look 0 0 0\nbackground 1\n");
  RenderSettings s = Settings(10, 10, true, 0);
  std::vector<uint8_t> none;
  RenderRow(*scene, s, 0, 5, 4, none);  // c1 = c0 - 1
  RenderRow(*scene, s, 0, 0, -1, none);
  std::vector<uint8_t> row(30, 7);
  RenderRow(*scene, s, 10, 0, 9, row);  // row out of range
  EXPECT_EQ(row, std::vector<uint8_t>(30, 0));
  RenderRow(*scene, s, 0, 0, 10, row);                               // column out of range
  RenderRow(*scene, s, 0, 0, 9, std::span<uint8_t>(row).first(29));  // span too small
  RenderRow(*scene, s, 9, 0, 9, row);
  EXPECT_EQ(row, std::vector<uint8_t>(30, 255));
}

}  // namespace
}  // namespace dryx::slave
