// The New Request form: OK's conversions and threshold check, the wire checks at OK and at
// "Add File...", and the working-directory label.
#include "coordinator/request_form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "wire/protocol.h"

namespace dryx {
namespace {

TEST(ParseDialogUintTest, AcceptsWhatTheDialogConversionAccepts) {
  const struct {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"0", 0},
      {"640", 640},
      {"  12", 12},
      {"12  ", 12},
      {"\t7 ", 7},
      {"00012", 12},
      {"4294967295", 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t v = 99;
    EXPECT_TRUE(ParseDialogUint(c.text, v));
    EXPECT_EQ(v, c.value);
  }
}

TEST(ParseDialogUintTest, RefusesEverythingElse) {
  const char* cases[] = {"",   " ",   "abc", "12a",  "a12",        "-1",
                         "+1", "1 2", "1.5", "0x10", "4294967296", "99999999999999999999"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    uint32_t v = 99;
    EXPECT_FALSE(ParseDialogUint(text, v));
    EXPECT_EQ(v, 99u);  // untouched on failure
  }
}

TEST(IsValidThresholdTest, Table) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"0", true},    {"1", true},   {"0.5", true}, {"1.0", true},  {"19", true},   {"0.", true},
      {"000", true},  {"", false},   {".5", false}, {"2", false},   {"0..", false}, {"0,5", false},
      {" 0", false},  {"1a", false}, {"-0", false}, {"0.25", true},  // read as "0.2"
      {"0.2x", true},                                                // read as "0.2"
      {"0.x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValidThreshold(c.text), c.valid);
  }
}

RequestForm Form(const char* width, const char* height, bool aa, const char* threshold = "") {
  RequestForm f;
  f.width = width;
  f.height = height;
  f.aa_checked = aa;
  f.aa_text = threshold;
  return f;
}

bool SameBytes(const char (&a)[5], const char (&b)[5]) { return std::memcmp(a, b, 5) == 0; }

TEST(ConvertRequestFormTest, ZeroWidthAndHeightPass) {
  StagedRequest s;
  ASSERT_TRUE(ConvertRequestForm(Form("0", "0", false), s));
  EXPECT_EQ(s.width, 0u);
  EXPECT_EQ(s.height, 0u);
}

TEST(ConvertRequestFormTest, ClearCheckBoxIgnoresTheThresholdBox) {
  StagedRequest s;
  std::memset(s.aa_threshold, 'z', sizeof s.aa_threshold);
  s.aa_enabled = true;
  ASSERT_TRUE(ConvertRequestForm(Form("640", "480", false, "garbage"), s));
  EXPECT_EQ(s.width, 640u);
  EXPECT_EQ(s.height, 480u);
  const char nuls[5] = {};
  EXPECT_TRUE(SameBytes(s.aa_threshold, nuls));
  EXPECT_FALSE(s.aa_enabled);
}

TEST(ConvertRequestFormTest, ThresholdIsReadToThreeCharacters) {
  StagedRequest s;
  ASSERT_TRUE(ConvertRequestForm(Form("64", "48", true, "0.25"), s));
  const char expected[5] = {'0', '.', '2', 0, 0};
  EXPECT_TRUE(SameBytes(s.aa_threshold, expected));
  EXPECT_TRUE(s.aa_enabled);
}

TEST(ConvertRequestFormTest, ShortThresholdIsNulPadded) {
  StagedRequest s;
  ASSERT_TRUE(ConvertRequestForm(Form("64", "48", true, "1"), s));
  const char expected[5] = {'1', 0, 0, 0, 0};
  EXPECT_TRUE(SameBytes(s.aa_threshold, expected));
}

TEST(ConvertRequestFormTest, FailuresLeaveTheRecordAlone) {
  const RequestForm cases[] = {
      Form("", "480", false),       Form("abc", "480", false),     Form("640", "", false),
      Form("640", "480", true, ""), Form("640", "480", true, "2"), Form("640", "480", true, ".5"),
      Form("-1", "480", false),
  };
  for (const RequestForm& f : cases) {
    SCOPED_TRACE(f.width + "|" + f.height + "|" + f.aa_text);
    StagedRequest s;
    s.width = 11;
    s.height = 22;
    EXPECT_FALSE(ConvertRequestForm(f, s));
    EXPECT_EQ(s.width, 11u);
    EXPECT_EQ(s.height, 22u);
    EXPECT_FALSE(s.aa_enabled);
  }
}

// The largest side passes; one past it is refused, whatever the other side (a picture of no
// pixels included: its sides still go on as signed numbers).
TEST(ConvertRequestFormTest, SidesStopAtTheLargestSignedNumber) {
  StagedRequest s;
  ASSERT_TRUE(ConvertRequestForm(Form("2147483647", "0", false), s));
  EXPECT_EQ(s.width, 2147483647u);
  ASSERT_TRUE(ConvertRequestForm(Form("1", "2147483647", false), s));
  EXPECT_EQ(s.height, 2147483647u);
  for (const RequestForm& f : {Form("0", "2147483648", false), Form("2147483648", "0", false),
                               Form("4294967295", "1", false), Form("1", "4294967295", false)}) {
    SCOPED_TRACE(f.width + "x" + f.height);
    EXPECT_FALSE(ConvertRequestForm(f, s));
  }
}

// Each refusal is explained by the rules of the fields that do not pass, in field order.
TEST(FormExplanationTest, NamesEachFieldThatDoesNotPass) {
  const std::string w = kWidthRule;
  const std::string h = kHeightRule;
  const std::string t = kThresholdRule;
  const struct {
    RequestForm form;
    std::string explanation;
  } cases[] = {
      {Form("640", "480", false), ""},
      {Form("640", "480", true, "0.25"), ""},
      {Form("640", "480", false, "junk"), ""},  // the box is not read
      {Form("", "480", false), w},
      {Form("abc", "480", false), w},
      {Form("2147483648", "1", false), w},
      {Form("640", "48x", false), h},
      {Form("0", "2147483648", false), h},
      {Form("640", "480", true, "2"), t},
      {Form("640", "480", true, ""), t},
      {Form("-1", "", true, ".5"), w + " " + h + " " + t},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form.width + "|" + c.form.height + "|" + c.form.aa_text);
    EXPECT_EQ(FormExplanation(c.form), c.explanation);
    StagedRequest s;
    EXPECT_EQ(ConvertRequestForm(c.form, s), c.explanation.empty());
  }
  EXPECT_EQ(w, "Width: a whole number from 0 to 2147483647.");
  EXPECT_EQ(t, "Threshold: 0 or 1, then digits and at most one point, at most three characters.");
}

void ExpectOneLine(const std::string& message) {
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

class PendingFilesTest : public ::testing::Test {
 protected:
  void Pick(const std::string& path) {
    SceneFileRecord r;
    r.path = path;
    ASSERT_GE(pending_.Take(r), 0);
  }
  StagedRequest Request(uint32_t w, uint32_t h, const char* aa = nullptr) {
    StagedRequest s;
    s.width = w;
    s.height = h;
    if (aa != nullptr) {
      std::memcpy(s.aa_threshold, aa, std::min<size_t>(std::strlen(aa), 3));
      s.aa_enabled = true;
    }
    return s;
  }
  // "name" padded with 'n' to `length` characters, ending in ".ryx".
  static std::string SceneName(size_t length) { return std::string(length - 4, 'n') + ".ryx"; }

  PendingFileList pending_;
};

TEST_F(PendingFilesTest, RequestNeedsAFileEndingInRyx) {
  ExpectOneLine(CheckRequestFitsWire(Request(64, 48), pending_));
  Pick("C:\\scenes\\textures.inc");
  ExpectOneLine(CheckRequestFitsWire(Request(64, 48), pending_));
  Pick("C:\\scenes\\room.RyX");
  EXPECT_EQ(CheckRequestFitsWire(Request(64, 48), pending_), "");
}

// 100 x 100: the longest line of a strip, "+I" + name + " +W100 +H100 +SC101 +EC101 +SR101
// +ER101", is 42 characters + the name.
TEST_F(PendingFilesTest, RenderCommandOf63FitsAnd64DoesNot) {
  Pick("C:\\a\\long\\directory\\does\\not\\count\\" + SceneName(21));
  EXPECT_EQ(FormatRenderCommand(SceneName(21), 100, 100, 100, 100, 100, 100, false, "").size(),
            63u);
  EXPECT_EQ(CheckRequestFitsWire(Request(100, 100), pending_), "");

  PendingFileList longer;
  SceneFileRecord r;
  r.path = "C:\\" + SceneName(22);
  longer.Take(r);
  ExpectOneLine(CheckRequestFitsWire(Request(100, 100), longer));
}

TEST_F(PendingFilesTest, ThresholdCountsInTheCommand) {
  Pick("C:\\" + SceneName(14));  // 56 characters without anti-aliasing
  EXPECT_EQ(CheckRequestFitsWire(Request(100, 100, "0.5"), pending_), "");   // + " +AA0.5" = 63
  ExpectOneLine(CheckRequestFitsWire(Request(1000, 100, "0.5"), pending_));  // two digits more
}

// The whole picture's line fits, but a strip that starts further right or a restarted strip has
// longer numbers: OK measures the longest line any of them can get.
TEST_F(PendingFilesTest, TheLongestStripLineDecides) {
  const struct {
    const char* name;
    uint32_t width, height;
    const char* aa;
    bool fits;
  } cases[] = {
      // "+Itowers.RYX +W1920 +H1080 +SC1 +EC1920 +SR1 +ER1080 +AA0.3" is 59 characters, but a
      // strip restarted at row 1000 of columns 1000 on is 64, and the longest one is 65.
      {"TowersFullHdAntiAliased", 1920, 1080, "0.3", false},
      {"TowersFullHd", 1920, 1080, nullptr, true},            // 58 at the longest
      {"TowersAntiAliasedNarrower", 998, 1080, "0.3", true},  // +SC999 at the longest: 62
      // 9 x 9: a strip of no columns at the right starts at +SC10.
      {"ShareOfNothingAtTheRight", 9, 9, "0.3", true},
  };
  Pick("/scenes/towers.ryx");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refusal = CheckRequestFitsWire(Request(c.width, c.height, c.aa), pending_);
    if (c.fits) {
      EXPECT_EQ(refusal, "");
    } else {
      ExpectOneLine(refusal);
    }
  }
  // The boundary itself: the name that makes the whole picture's line 63 is refused.
  PendingFileList exact;
  SceneFileRecord r;
  r.path = "/s/" + SceneName(25);
  exact.Take(r);
  ASSERT_EQ(FormatRenderCommand(SceneName(25), 100, 100, 0, 99, 0, 99, false, "").size(), 63u);
  ExpectOneLine(CheckRequestFitsWire(Request(100, 100), exact));
}

// A path picked again keeps the place of its first pick in the SceneFileTable, so the main scene
// is the one the runner will name, not the last pick.
TEST_F(PendingFilesTest, APathPickedTwiceIsTheMainSceneAtItsFirstPlace) {
  const std::string long_scene = "/s/" + SceneName(40);
  Pick(long_scene);
  Pick("/s/short.ryx");
  Pick(long_scene);  // the runner still names short.RYX
  EXPECT_EQ(CheckRequestFitsWire(Request(100, 100), pending_), "");

  PendingFileList other;
  SceneFileRecord r;
  for (const std::string& p :
       {std::string("/s/short.ryx"), long_scene, std::string("/s/short.ryx")}) {
    r.path = p;
    other.Take(r);
  }
  ExpectOneLine(CheckRequestFitsWire(Request(100, 100), other));  // the runner names the long one
}

// Files that reached the pending list without "Add File..."'s check are still measured at OK.
TEST_F(PendingFilesTest, OkRefusesAFileListOver307Bytes) {
  Pick("/s/" + std::string(146, 'a') + ".ryx");  // 158 bytes
  Pick("/s/" + std::string(144, 'b'));           // 152: 310 in all
  ExpectOneLine(CheckRequestFitsWire(Request(10, 10), pending_));
}

TEST_F(PendingFilesTest, TheLastRyxFileInSlotOrderIsTheMainScene) {
  Pick("C:\\" + SceneName(40));
  Pick("C:\\short.ryx");
  EXPECT_EQ(CheckRequestFitsWire(Request(100, 100), pending_), "");

  PendingFileList reversed;
  SceneFileRecord r;
  r.path = "C:\\short.ryx";
  reversed.Take(r);
  r.path = "C:\\" + SceneName(40);
  reversed.Take(r);
  ExpectOneLine(CheckRequestFitsWire(Request(100, 100), reversed));
}

// Width and height are unsigned and unchecked: the last column and row of the whole picture are
// width - 1 and height - 1 whatever their size.
TEST_F(PendingFilesTest, ExtremeSizesAreMeasuredWithoutOverflow) {
  Pick("C:\\s.ryx");
  EXPECT_EQ(CheckRequestFitsWire(Request(0, 0), pending_), "");
  EXPECT_EQ(CheckRequestFitsWire(Request(2147483648u, 1), pending_), "");  // 53 characters
  ExpectOneLine(CheckRequestFitsWire(Request(4294967295u, 4294967295u), pending_));  // 71
}

TEST_F(PendingFilesTest, AddFileAcceptsUpTo16Files) {
  for (int i = 0; i < kPendingFileSlots; ++i) {
    ASSERT_EQ(CheckAddFile("C:\\" + std::to_string(i), pending_), "");
    Pick("C:\\" + std::to_string(i));
  }
  ExpectOneLine(CheckAddFile("C:\\x.ryx", pending_));
}

TEST_F(PendingFilesTest, AddFileTakesPathsOfAtMost259Characters) {
  EXPECT_EQ(CheckAddFile(std::string(259, 'p'), PendingFileList{}), "");
  ExpectOneLine(CheckAddFile(std::string(260, 'p'), PendingFileList{}));
}

// Each GETFILES entry takes 4 + path + 1 bytes of the 307.
TEST_F(PendingFilesTest, AddFileKeepsTheFileListWithin307Bytes) {
  Pick(std::string(150, 'a'));                                   // 155 bytes
  EXPECT_EQ(CheckAddFile(std::string(147, 'b'), pending_), "");  // 155 + 152 = 307
  ExpectOneLine(CheckAddFile(std::string(148, 'b'), pending_));  // 308
}

TEST_F(PendingFilesTest, AFilePickedTwiceCountsOnceInTheFileList) {
  const std::string path = "C:\\" + std::string(196, 'a') + ".ryx";  // 208 bytes in the list
  Pick(path);
  EXPECT_EQ(CheckAddFile(path, pending_), "");
}

// A slave keeps files by base name only (as the wire has it), so a second file of that name
// would overwrite the first on the slave.
TEST_F(PendingFilesTest, AddFileRefusesASecondFileOfTheSameName) {
  Pick("/scenes/room.ryx");
  const struct {
    const char* path;
    bool added;
  } cases[] = {
      {"/scenes/room.ryx", true},  // the same path again is the same file
      {"/other/room.ryx", false}, {"/other/room.RYX", false}, {"C:\\x\\room.ryx", false},
      {"/other/room2.ryx", true}, {"/other/Room.ryx", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string refusal = CheckAddFile(c.path, pending_);
    if (c.added) {
      EXPECT_EQ(refusal, "");
    } else {
      ExpectOneLine(refusal);
    }
  }
}

TEST_F(PendingFilesTest, AddFileRefusesAPathWithANul) {
  ExpectOneLine(CheckAddFile(std::string("C:\\a\0b.ryx", 10), pending_));
}

TEST(WorkingDirectoryLabelTest, CutsThePathToTheLengthOfTheFileName) {
  EXPECT_EQ(WorkingDirectoryLabel("C:\\scenes\\room.ryx"), "C:\\scene");
  EXPECT_EQ(WorkingDirectoryLabel("C:\\a.ryx"), "C:\\a.");
  EXPECT_EQ(WorkingDirectoryLabel("room.ryx"), "room.ryx");
}

}  // namespace
}  // namespace dryx

namespace dryx {
namespace {

TEST(ThresholdNoteTest, OnlyAThresholdTheWireCutsGetsALine) {
  const struct {
    const char* typed;
    const char* note;
  } cases[] = {
      {"0.2", ""},
      {"1", ""},
      {"0.25", "Threshold 0.25 goes out as 0.2: the wire carries three characters.\n"},
      {"0.05", "Threshold 0.05 goes out as 0.0: the wire carries three characters.\n"},
      {"0.123456", "Threshold 0.123456 goes out as 0.1: the wire carries three characters.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ThresholdNote(c.typed), c.note) << c.typed;
}

TEST(CheckPictureSizeTest, RefusesOnlyPicturesBeyondTheBuffer) {
  EXPECT_EQ(CheckPictureSize(0, 0), "");
  EXPECT_EQ(CheckPictureSize(0, 4'000'000'000u), "");  // no columns: no bytes
  EXPECT_EQ(CheckPictureSize(1920, 1080), "");
  EXPECT_EQ(CheckPictureSize(30000, 30000), "");  // 2.5 GB still fits the header's 32 bits
  const std::string refusal = CheckPictureSize(100000, 100000);
  EXPECT_EQ(refusal,
            "A 100000x100000 picture is too large to hold (28614 MB, at most 4095 MB): choose a "
            "smaller size.");
  EXPECT_NE(CheckPictureSize(4'294'967'295u, 4'294'967'295u), "");
}

}  // namespace
}  // namespace dryx
