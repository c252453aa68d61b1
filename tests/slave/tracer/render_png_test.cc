// The PNG writer and the local render: what is written reads back with libpng as the same
// picture, top row first, in red-green-blue order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "slave/tracer/local_render.h"
#include "wire/png_writer.h"

namespace dryx {
namespace {

struct Decoded {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// Uses libpng's simplified read API, which converts whatever the file stores to 8-bit RGB. On
// false, `out` may already hold the size and a buffer, so use it only after true.
bool ReadPng(const std::string& path, Decoded& out) {
  png_image image{};
  // libpng refuses the read unless the version is set beforehand; the other fields must start at
  // zero.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  out.width = image.width;
  out.height = image.height;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, top row first, so `rgb` holds exactly 3 * width *
  // height bytes.
  bool ok = png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

class PngTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so it needs a writable string; each test gets its own
    // directory.
    std::string tmpl = ::testing::TempDir() + "/png_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  std::string error_;
};

TEST_F(PngTest, WritesRowsTopFirstAndSwapsBlueAndRed) {
  // 3 x 2 pixels, rows 12 bytes apart (3 bytes of padding that must not leak into the file).
  const std::vector<uint8_t> bgr = {
      1,  2,  3,  4,  5,  6,  7,  8,  9,  0xEE, 0xEE, 0xEE,  // row 0
      10, 20, 30, 40, 50, 60, 70, 80, 90, 0xEE, 0xEE, 0xEE,  // row 1
  };
  // The stride of 12 is 3 * 3 pixel bytes plus 3 of padding; a writer that ignored it would put
  // 0xEE into the second row.
  ASSERT_TRUE(WritePngBgr(Path("a.png"), 3, 2, 12, bgr, error_)) << error_;
  Decoded d;
  ASSERT_TRUE(ReadPng(Path("a.png"), d));
  EXPECT_EQ(d.width, 3u);
  EXPECT_EQ(d.height, 2u);
  EXPECT_EQ(d.rgb,
            (std::vector<uint8_t>{3, 2, 1, 6, 5, 4, 9, 8, 7, 30, 20, 10, 60, 50, 40, 90, 80, 70}));
}

TEST_F(PngTest, RefusesBadArgumentsWithAReason) {
  // Twelve bytes hold exactly two rows of 6, so each call below breaks one condition at a time.
  const std::vector<uint8_t> bgr(12, 0);
  EXPECT_FALSE(WritePngBgr(Path("z.png"), 0, 2, 6, bgr, error_));
  EXPECT_THAT(error_, ::testing::HasSubstr("size"));
  EXPECT_FALSE(WritePngBgr(Path("s.png"), 2, 2, 5, bgr, error_));  // stride below 3 * width
  // Three rows need 2 * 6 + 6 = 18 bytes, more than the 12 given.
  EXPECT_FALSE(WritePngBgr(Path("b.png"), 2, 3, 6, bgr, error_));  // buffer holds two rows
  EXPECT_THAT(error_, ::testing::HasSubstr("smaller"));
  // The size, stride and buffer are valid here, so only creating the file can fail.
  EXPECT_FALSE(WritePngBgr(Path("no/such/dir.png"), 2, 2, 6, bgr, error_));
  EXPECT_THAT(error_, ::testing::HasSubstr("cannot create"));
  // The last row needs only its pixels, not a whole stride.
  EXPECT_TRUE(WritePngBgr(Path("tight.png"), 1, 2, 6, std::span(bgr).first(9), error_)) << error_;
}

TEST_F(PngTest, RenderToPngWritesTheWholePicture) {
  const std::string scenes = std::string(DRYX_SOURCE_DIR) + "/examples/scenes";
  slave::RenderSettings s;
  s.width = 64;
  s.height = 48;
  s.aa_enabled = true;
  s.aa_threshold = 0.1;
  ASSERT_TRUE(slave::RenderToPng(Path("room.png"), scenes, "room.ryx", s, error_)) << error_;
  std::string error;
  slave::ScenePtr scene = slave::LoadScene(scenes, "room.ryx", error);
  ASSERT_NE(scene, nullptr) << error;
  // A second render with the same settings can serve as the reference because rendering is
  // deterministic.
  std::vector<uint8_t> bgr = slave::RenderWholePicture(*scene, s);
  Decoded d;
  ASSERT_TRUE(ReadPng(Path("room.png"), d));
  // The loop indexes `d.rgb` up to the size of `bgr`, so unequal sizes must stop the test first.
  ASSERT_EQ(d.rgb.size(), bgr.size());
  for (size_t i = 0; i < bgr.size(); i += 3) {
    ASSERT_EQ(d.rgb[i], bgr[i + 2]) << i;
    ASSERT_EQ(d.rgb[i + 1], bgr[i + 1]) << i;
    ASSERT_EQ(d.rgb[i + 2], bgr[i]) << i;
  }
}

TEST_F(PngTest, RenderToPngReportsSceneAndSizeErrors) {
  slave::RenderSettings s;
  s.width = 8;
  s.height = 8;
  EXPECT_FALSE(slave::RenderToPng(Path("x.png"), dir_, "missing.ryx", s, error_));
  EXPECT_THAT(error_, ::testing::HasSubstr("missing.ryx"));
  // The scene is still missing, so an error about the size shows that the size is checked before
  // the scene is loaded.
  s.width = 0;
  EXPECT_FALSE(slave::RenderToPng(Path("x.png"), dir_, "missing.ryx", s, error_));
  EXPECT_THAT(error_, ::testing::HasSubstr("size"));
  EXPECT_FALSE(std::filesystem::exists(Path("x.png")));
}

}  // namespace
}  // namespace dryx
