// The scene parser: values, includes within the file directory, errors with file and line, and
// survival of arbitrary text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "slave/tracer/scene.h"
#include "slave/tracer/scene_model.h"

namespace dryx::slave {
namespace {

using ::testing::HasSubstr;

// A fresh directory that plays the slave's file cache.
class SceneTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's of the template in place, so dir_ is copied from it only afterwards.
  // A fatal failure here makes GoogleTest skip the test body.
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/scene_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next Load. Binary mode keeps bytes as given. A name with a directory part needs that directory
  // to exist already.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(std::filesystem::path(dir_) / name, std::ios::binary) << text;
  }
  // Reads the main file from dir_, so errors carry that file's name.
  ScenePtr Load(const std::string& main_file) { return LoadScene(dir_, main_file, error_); }
  // Takes the main text from memory, with dir_ still serving its includes; errors then call the
  // main text "scene".
  ScenePtr Parse(const std::string& text) { return ParseScene(text, dir_, error_); }
  // Parses `text` and expects it to fail with an error containing `expected`.
  void ExpectError(const std::string& text, const std::string& expected) {
    // Prints the scene text with a failure, which tells the rows of a table apart.
    SCOPED_TRACE(text);
    // Without this, a message left by an earlier case could satisfy the substring check below.
    error_.clear();
    EXPECT_EQ(Parse(text), nullptr);
    EXPECT_THAT(error_, HasSubstr(expected));
  }

  std::string dir_;
  std::string error_;
};

constexpr const char* kCamera = "camera pos 0 1 -5 look 0 1 0 fov 60\n";

TEST_F(SceneTest, ReadsEveryStatementWithItsValues) {
  // The text also mixes in accepted variants: both spellings of colour, one number in place of
  // three, a signed number and an exponent.
  ScenePtr s = Parse(R"(# a comment line
camera pos 0 2 -5 look 0 2 0 up 0 1 0 fov 40   # trailing comment
background 0.1 0.2 0.3
ambient 0.05
light pos 1 2 3 colour 2 2 2
light pos -1 5 0 color 0.5
material gold diffuse 0.9 0.7 0.2 specular 0.8 shininess 120 reflect 0.25
sphere center 1 2 3 radius 0.5 material gold reflect 0
plane normal 0 2 0 point 0 -1 0 diffuse 1 checker 0.2 cell 0.5
box min -1 -1 -1 max 1 +2 1e0 material gold diffuse 0 0 1
)");
  ASSERT_NE(s, nullptr) << error_;
  EXPECT_EQ(s->camera.pos, (Vec3{0, 2, -5}));
  // look - pos is (0, 0, 5), scaled to length 1.
  EXPECT_EQ(s->camera.forward, (Vec3{0, 0, 1}));
  // This is up x forward: (0, 1, 0) x (0, 0, 1) = (1, 0, 0), so +x lies to the right when looking
  // along +z.
  EXPECT_EQ(s->camera.right, (Vec3{1, 0, 0}));
  EXPECT_EQ(s->camera.true_up, (Vec3{0, 1, 0}));
  EXPECT_EQ(s->camera.fov_degrees, 40);
  EXPECT_EQ(s->background, (Colour{0.1, 0.2, 0.3}));
  // A single number is spread over the three channels.
  EXPECT_EQ(s->ambient, (Colour{0.05, 0.05, 0.05}));
  ASSERT_EQ(s->lights.size(), 2u);
  EXPECT_EQ(s->lights[0].colour, (Colour{2, 2, 2}));
  EXPECT_EQ(s->lights[1].colour, (Colour{0.5, 0.5, 0.5}));
  ASSERT_EQ(s->spheres.size(), 1u);
  EXPECT_EQ(s->spheres[0].material.diffuse, (Colour{0.9, 0.7, 0.2}));
  EXPECT_EQ(s->spheres[0].material.shininess, 120);
  EXPECT_EQ(s->spheres[0].material.reflect, 0);  // overridden after the named material
  ASSERT_EQ(s->planes.size(), 1u);
  EXPECT_EQ(s->planes[0].normal, (Vec3{0, 1, 0}));  // normalised
  // normal . point is (0, 1, 0) . (0, -1, 0) = -1. Taken with the normal as written, (0, 2, 0), it
  // would be -2, so the offset must go with the normalised one.
  EXPECT_EQ(s->planes[0].offset, -1);               // from the point
  EXPECT_EQ(s->planes[0].material.checker_size, 0.5);
  ASSERT_EQ(s->boxes.size(), 1u);
  // "+2" and "1e0" are read as 2 and 1.
  EXPECT_EQ(s->boxes[0].max, (Vec3{1, 2, 1}));
  // The box names gold and then its own diffuse, so the later property wins, while the specular
  // below still comes from gold.
  EXPECT_EQ(s->boxes[0].material.diffuse, (Colour{0, 0, 1}));
  EXPECT_EQ(s->boxes[0].material.specular, (Colour{0.8, 0.8, 0.8}));
}

TEST_F(SceneTest, ToleratesBlankLinesCarriageReturnsAndAMissingFinalNewline) {
  // Covers lines of nothing but whitespace, CRLF endings and a last statement ended by the end of
  // the text. The sphere gives just a radius, so its other properties must have defaults.
  ScenePtr s = Parse("\r\n   \t\r\ncamera pos 0 0 -1 look 0 0 0\r\n\r\nsphere radius 2");
  ASSERT_NE(s, nullptr) << error_;
  ASSERT_EQ(s->spheres.size(), 1u);
  EXPECT_EQ(s->spheres[0].radius, 2);
}

TEST_F(SceneTest, IncludedFileSharesMaterialsAndLights) {
  Write("mats.ryx", "material red diffuse 1 0 0\nlight pos 0 10 0\n");
  // The include stands before the sphere because "red" has to be defined by the time the sphere
  // names it.
  Write("main.ryx", std::string(kCamera) + "include \"mats.ryx\"\nsphere material red\n");
  ScenePtr s = Load("main.ryx");
  ASSERT_NE(s, nullptr) << error_;
  EXPECT_EQ(s->lights.size(), 1u);
  ASSERT_EQ(s->spheres.size(), 1u);
  EXPECT_EQ(s->spheres[0].material.diffuse, (Colour{1, 0, 0}));
}

// The coordinator upper-cases the extension of the names it uploads and of the main file.
TEST_F(SceneTest, NamesMatchIgnoringCase) {
  // The include below spells the extension in lower case, so on a case-sensitive file system an
  // exact lookup would miss this file.
  Write("room-mats.RYX", "material red diffuse 1 0 0\n");
  Write("room.RYX", std::string(kCamera) +
                        "include \"room-mats.ryx\"\nbox min 0 0 0 max 1 1 1 "
                        "material red\n");
  // The file on disk is room.RYX; a name in lower case and one wholly in upper case must both
  // reach it.
  EXPECT_NE(Load("room.ryx"), nullptr) << error_;
  EXPECT_NE(Load("ROOM.RYX"), nullptr) << error_;
}

// The second include begins after the first has ended, so the file is not inside itself. Its
// statements take effect both times, which gives two lights.
TEST_F(SceneTest, SameFileMayBeIncludedTwiceWithoutACycle) {
  Write("light.ryx", "light pos 0 5 0\n");
  Write("main.ryx", std::string(kCamera) + "include \"light.ryx\"\ninclude \"light.ryx\"\n");
  ScenePtr s = Load("main.ryx");
  ASSERT_NE(s, nullptr) << error_;
  EXPECT_EQ(s->lights.size(), 2u);
}

TEST_F(SceneTest, ReportsBadStatementsWithLineAndReason) {
  struct Case {
    std::string text, expected;
  };
  // The rows without this prefix test the camera itself, or its absence, which is reported without
  // a line number.
  const std::string c = kCamera;  // line 1
  // Some rows pin down where a rule starts. "diffuse 0.5 0.2" takes one number as a grey, so 0.2
  // is then read as a property name. The box with max 1 0 1 has equal y bounds, so equality is
  // refused too. inf, nan and 0x10 are forms that strtod would accept but the scene language does
  // not. A camera without "up" that looks along +y fails, so the default up lies along the y axis.
  const std::vector<Case> cases = {
      {c + "spher center 0 0 0", "scene:2: unknown keyword \"spher\""},
      {c + "sphere center 0 0 x", "scene:2: bad number \"x\" for center"},
      {c + "sphere center 0 0", "scene:2: missing number for center"},
      {c + "sphere radius 0", "radius 0 out of range"},
      {c + "sphere radius -1", "out of range"},
      {c + "sphere radius 1e400", "bad number"},
      {c + "sphere radius inf", "bad number"},
      {c + "sphere radius nan", "bad number"},
      {c + "sphere radius 0x10", "bad number"},
      {c + "sphere radius 1.5.5", "bad number"},
      {c + "sphere radius ++1", "bad number"},
      {c + "sphere center 2e6 0 0", "out of range"},
      {c + "sphere colour 1 0 0", "unknown property \"colour\" for sphere"},
      {c + "sphere diffuse 1.5", "diffuse 1.5 out of range"},
      {c + "sphere diffuse 0.5 0.2", "unknown property \"0.2\""},
      {c + "sphere material nosuch", "unknown material \"nosuch\""},
      {c + "sphere \"quoted\"", "expected property name, found a quoted string"},
      {c + "box min 0 0 0", "box needs min and max"},
      {c + "box min 0 0 0 max 1 0 1", "below max on every axis"},
      {c + "plane normal 0 0 0", "plane normal is the zero vector"},
      {c + "light colour 1", "light needs pos"},
      {c + "light pos 0 0 0 colour 101", "out of range"},
      {c + "material m diffuse 1\nmaterial m", "scene:3: material \"m\" defined twice"},
      {c + "background 0 0 0 extra", "unexpected words at the end"},
      {c + "include mats.ryx", "include file name must be in double quotes"},
      {c + "include \"a.ryx\" \"b.ryx\"", "text after include file name"},
      {c + "sphere \"unterminated", "unterminated string"},
      {c + c, "scene:2: a second camera"},
      {"camera pos 0 0 0 look 0 0 0", "scene:1: camera pos and look are the same point"},
      {"camera pos 0 0 0 look 0 1 0", "camera up is parallel to the view"},
      {"camera pos 0 0 0 look 0 0 1 fov 180", "fov 180 out of range"},
      {"sphere radius 1", "scene: the scene has no camera"},
      {"", "no camera"},
  };
  for (const Case& k : cases) ExpectError(k.text, k.expected);
}

TEST_F(SceneTest, RejectsBadIncludeNames) {
  Write("ok.ryx", "light pos 0 1 0\n");
  // The directory and the file inside it exist, so "sub/inner.ryx" cannot be refused merely
  // because nothing is there.
  std::filesystem::create_directory(std::filesystem::path(dir_) / "sub");
  Write("sub/inner.ryx", "light pos 0 1 0\n");
  const std::vector<std::string> names = {"missing.ryx", "sub/inner.ryx",  "..", ".",
                                          "../ok.ryx",   "sub\\inner.ryx", "",   "sub"};
  // Checks just that the refusal points at the include line; the two checks after the loop tell
  // the reasons apart.
  for (const std::string& name : names) {
    ExpectError(std::string(kCamera) + "include \"" + name + "\"", "scene:2: ");
  }
  ExpectError(std::string(kCamera) + "include \"missing.ryx\"", "no file \"missing.ryx\"");
  // "bad file name" rather than "no file" shows that the name itself is refused, not a failed
  // search for it.
  ExpectError(std::string(kCamera) + "include \"../ok.ryx\"", "bad file name");
}

TEST_F(SceneTest, RejectsBadMainFileNames) {
  Write("ok.ryx", kCamera);
  // The absolute path matters because joining one to a directory with std::filesystem's operator/
  // gives the absolute path itself, outside that directory.
  for (const std::string name : {"", ".", "..", "../ok.ryx", "/etc/passwd", "nosuch.ryx"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Load(name), nullptr);
    EXPECT_FALSE(error_.empty());
  }
  // The same directory loads under a plain name, so the refusals above came from the names.
  EXPECT_NE(Load("ok.ryx"), nullptr) << error_;
}

TEST_F(SceneTest, ErrorInIncludedFileNamesThatFileAndLine) {
  Write("inner.ryx", "light pos 0 1 0\n\nsphere radius -2\n");
  Write("main.ryx", std::string(kCamera) + "include \"inner.ryx\"\n");
  EXPECT_EQ(Load("main.ryx"), nullptr);
  // StartsWith, not HasSubstr: the included file must come first in the message, with no mention
  // of main.ryx before it.
  EXPECT_THAT(error_, ::testing::StartsWith("inner.ryx:3: radius -2 out of range"));
}

TEST_F(SceneTest, DetectsIncludeCycles) {
  Write("self.ryx", "include \"self.ryx\"\n");
  Write("a.ryx", std::string(kCamera) + "include \"b.ryx\"\n");
  // Written in upper case so that the cycle has to be recognised by the file found, not by the
  // spelling of its name.
  Write("b.ryx", "include \"A.RYX\"\n");
  EXPECT_EQ(Load("self.ryx"), nullptr);
  EXPECT_THAT(error_, HasSubstr("self.ryx:1: include cycle"));
  EXPECT_EQ(Load("a.ryx"), nullptr);
  // The error names the include that closes the cycle, the one in b.ryx, not the main file's.
  EXPECT_THAT(error_, HasSubstr("b.ryx:1: include cycle"));
}

// "f3.ryx" and its include line.
std::string Numbered(char prefix, int i) {
  return std::string(1, prefix).append(std::to_string(i)) + ".ryx";
}
// Ends with a newline, so several of these can be joined into one file.
std::string IncludeLine(const std::string& name) {
  return std::string("include \"").append(name) + "\"\n";
}

TEST_F(SceneTest, BoundsIncludeDepthAndFanOut) {
  // A chain of 40 files, each including the next: too deep.
  for (int i = 0; i < 40; ++i) Write(Numbered('f', i), IncludeLine(Numbered('f', i + 1)));
  // The last link exists and holds the camera, so the chain is complete and its depth is the one
  // thing wrong with it.
  Write("f40.ryx", kCamera);
  EXPECT_EQ(Load("f0.ryx"), nullptr);
  EXPECT_THAT(error_, HasSubstr("nested too deeply"));
  // Ten levels of ten includes each would be 10^10 files read: refused after a bounded count.
  for (int i = 0; i < 10; ++i) {
    // Only the first file has the camera; in the others it would end the parse as a second camera
    // before the includes were counted.
    std::string text = i == 0 ? kCamera : "";
    for (int k = 0; k < 10; ++k) text += IncludeLine(Numbered('g', i + 1));
    Write(Numbered('g', i), text);
  }
  // The bottom level exists too, so a missing file cannot be the reason for the refusal.
  Write("g10.ryx", "\n");
  EXPECT_EQ(Load("g0.ryx"), nullptr);
  EXPECT_THAT(error_, HasSubstr("too many includes"));
}

TEST_F(SceneTest, BoundsObjectAndLightCounts) {
  std::string many = kCamera;
  for (int i = 0; i < 10001; ++i) many += "sphere\n";
  ExpectError(many, "scene:10002: too many objects");
  std::string lights = kCamera;
  for (int i = 0; i < 65; ++i) lights += "light pos 0 1 0\n";
  ExpectError(lights, "too many lights");
  std::string words = std::string(kCamera) + "sphere";
  // "a" is no sphere property, so the limit on words has to be applied before the words are
  // interpreted.
  for (int i = 0; i < 300; ++i) words += " a";
  ExpectError(words, "scene:2: too many words on one line");
}

// Deterministic mutations of a valid scene: whatever comes out, the parser returns either a
// scene or an error, and never crashes or hangs (the sanitizer builds check the rest).
TEST_F(SceneTest, SurvivesMutatedText) {
  Write("inc.ryx", "material m diffuse 0.5\n");
  const std::string seed = std::string(kCamera) +
                           "include \"inc.ryx\"\nlight pos 1 2 3 colour 1 1 1\n"
                           "sphere center 0 1 0 radius 1 material m specular 0.5 shininess 9\n"
                           "plane normal 0 1 0 offset 0 checker 0 cell 2\n"
                           "box min 0 0 0 max 1 1 1 reflect 0.5 # c\n";
  // Characters with a meaning in the scene language, letters, and bytes such as NUL, DEL and 0xff
  // that plain text seldom holds.
  const char kAlphabet[] = "0123456789.-+e \"#\n\tabcxyz\\/\0\x7f\xff";
  uint64_t state = 0x9E3779B97F4A7C15ull;
  // A linear congruential generator modulo 2^64, relying on unsigned wrap-around. The upper bits
  // are returned because the low bits of such a generator repeat after short periods. With a fixed
  // start, a failing round comes back on the next run.
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text = seed;
    int edits = 1 + next() % 8;
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size: an insertion there appends, while the other two edits
      // check for it and leave the text alone.
      size_t at = next() % (text.size() + 1);
      // sizeof - 1 drops the terminator but keeps the NUL written inside the literal, which strlen
      // would stop at.
      char ch = kAlphabet[next() % (sizeof kAlphabet - 1)];
      switch (next() % 3) {
        case 0:
          text.insert(at, 1, ch);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = ch;
          break;
      }
    }
    error_.clear();
    ScenePtr s = Parse(text);
    // A mutated text may still be valid, so a scene is accepted as well; a null result must come
    // with a message.
    if (!s) {
      ASSERT_FALSE(error_.empty()) << text;
    }
  }
}

}  // namespace
}  // namespace dryx::slave
