// The slave's parsers of GETFILES and RENDER, and its file names: every bad input is refused
// with a reason, every good one read exactly.
#include <gtest/gtest.h>

#include <cstring>

#include "slave/server/commands.h"
#include "wire/protocol.h"

namespace dryx::slave {
namespace {

// The exact length is the only thing checked on the bytes as such: one short, one over, none at
// all and a far longer buffer are refused alike.
TEST(ParseDatagramTest, TakesExactly320Bytes) {
  for (size_t size : {0u, 1u, 319u, 321u, 4096u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> bytes(size, 7);
    Datagram d;
    std::string error;
    EXPECT_FALSE(ParseDatagram(bytes, d, error));
    // The reason must name the size received, so a log line alone shows what came in.
    EXPECT_NE(error.find(std::to_string(size)), std::string::npos) << error;
  }
  std::vector<uint8_t> bytes(kDatagramSize, 0);
  // All other bytes are zero, so setting byte 4 to 3 is enough for type() to read kGetFiles.
  bytes[4] = 3;
  Datagram d;
  std::string error;
  ASSERT_TRUE(ParseDatagram(bytes, d, error));
  EXPECT_EQ(d.type(), kGetFiles);
}

TEST(ParseGetFilesTest, ReadsTheEntriesBackToBack) {
  // The second and third entries hold the extremes of the size field, 0 and the largest 32-bit
  // value. Parsing only reads a listed size and sets no limit on it, and it keeps the path whole
  // with its separators; cutting it down to a file name is SafeBaseName's work.
  const std::vector<GetFilesEntry> entries = {
      {300, "C:\\scenes\\chess.RYX"}, {0, "b"}, {0xFFFFFFFFu, "D:/x/y/z.INC"}};
  Datagram d;
  ASSERT_TRUE(BuildGetFiles(12, 34, entries, d));
  GetFilesCommand c;
  std::string error;
  ASSERT_TRUE(ParseGetFiles(d, c, error)) << error;
  EXPECT_EQ(c.request_id, 34u);
  EXPECT_EQ(c.files, (std::vector<ListedFile>{
                         {300, "C:\\scenes\\chess.RYX"}, {0, "b"}, {0xFFFFFFFFu, "D:/x/y/z.INC"}}));
}

TEST(ParseGetFilesTest, TheLayoutOfOneEntry) {
  // One file of 300 bytes with a ten-character path.
  Datagram d = MakeDatagram(kGetFiles, 1);
  d.set_argument(9);
  // Byte 12 holds the number of entries; the first entry starts right after it.
  d.bytes[12] = 1;
  // The size is little-endian: 0x2C + 0x01 * 256 = 44 + 256 = 300.
  const uint8_t size[] = {0x2C, 0x01, 0x00, 0x00};
  std::memcpy(&d.bytes[13], size, 4);
  // Only the ten characters are copied, into bytes 17 to 26. The path ends because byte 27 is
  // still zero in the fresh Datagram.
  std::memcpy(&d.bytes[17], "C:\\a\\b.RYX", 10);
  GetFilesCommand c;
  std::string error;
  ASSERT_TRUE(ParseGetFiles(d, c, error)) << error;
  EXPECT_EQ(c.files, (std::vector<ListedFile>{{300, "C:\\a\\b.RYX"}}));
}

// An entry takes at least 5 bytes, 4 for its size and 1 for the NUL of an empty path. Entries
// start at byte 13, so 307 bytes are left for them and at most 61 can fit, though the count byte
// can claim 255.
TEST(ParseGetFilesTest, RefusesACountThatRunsPastTheDatagram) {
  struct Case {
    const char* what;
    uint8_t count;
    size_t fill_from;  // bytes from here on are 'x' (no NUL)
  };
  const Case kCases[] = {
      {"255 empty entries need 1275 bytes", 255, kDatagramSize},
      {"a path without its NUL", 1, 17},
      {"the second entry's size field cut", 2, kDatagramSize},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    Datagram d = MakeDatagram(kGetFiles);
    d.bytes[12] = k.count;
    // A fill from byte 17 spares the count and the first size, so only the path is spoilt. A fill
    // from kDatagramSize writes nothing.
    std::fill(d.bytes.begin() + k.fill_from, d.bytes.end(), 'x');
    if (k.count == 2) {
      // The first entry takes everything up to the last 3 bytes.
      std::fill(d.bytes.begin() + 17, d.bytes.end() - 4, 'p');
      // This NUL at byte 316 ends the first path. Bytes 317 to 319 remain, one too few for the
      // second entry's size.
      d.bytes[kDatagramSize - 4] = 0;
    }
    GetFilesCommand c;
    std::string error;
    EXPECT_FALSE(ParseGetFiles(d, c, error));
    EXPECT_NE(error.find("GETFILES entry"), std::string::npos) << error;
  }
  // An entry that ends on the last byte fits exactly.
  Datagram d = MakeDatagram(kGetFiles);
  d.bytes[12] = 1;
  std::fill(d.bytes.begin() + 17, d.bytes.end() - 1, 'p');
  GetFilesCommand c;
  std::string error;
  ASSERT_TRUE(ParseGetFiles(d, c, error)) << error;
  // The path fills bytes 17 to 318, which is 320 - 18 = 302 characters, and its NUL is byte 319.
  EXPECT_EQ(c.files.at(0).path.size(), kDatagramSize - 18);
}

TEST(SafeBaseNameTest, TakesTheNameAfterEitherSeparator) {
  const std::pair<const char*, const char*> kGood[] = {
      {"C:\\scenes\\chess.RYX", "chess.RYX"},
      {"/home/u/a.ryx", "a.ryx"},
      {"C:\\mixed/dirs\\last.INC", "last.INC"},
      {"plain", "plain"},
      {"dir\\my scene.RYX", "my scene.RYX"},
      {"..a", "..a"},
      {"C:\\a\\...", "..."},
  };
  // Only the exact names "." and ".." are special, so "..a" and "..." pass as ordinary names.
  for (auto [path, expected] : kGood) {
    SCOPED_TRACE(path);
    std::string name, error;
    ASSERT_TRUE(SafeBaseName(path, name, error)) << error;
    EXPECT_EQ(name, expected);
  }
  // Each of these leaves nothing after its last separator, or leaves "." or "..", which would name
  // a directory instead of a file.
  const char* const kBad[] = {"", "C:\\scenes\\", "/", "..", ".", "C:\\..", "a/.", "x/../"};
  for (const char* path : kBad) {
    SCOPED_TRACE(path);
    std::string name = "untouched", error;
    EXPECT_FALSE(SafeBaseName(path, name, error));
    EXPECT_FALSE(error.empty());
    // A refusal leaves the output as it was, so a caller never sees half a result.
    EXPECT_EQ(name, "untouched");
  }
  std::string name, error;
  EXPECT_FALSE(SafeBaseName(std::string(256, 'n'), name, error));
  EXPECT_TRUE(SafeBaseName(std::string(255, 'n'), name, error));
}

TEST(ParseRenderCommandTest, ReadsTheCoordinatorsLines) {
  RenderCommand c;
  std::string error;
  ASSERT_TRUE(ParseRenderCommand("+Ichess.RYX +W640 +H480 +SC1 +EC320 +SR1 +ER480", c, error));
  EXPECT_EQ(c.scene, "chess.RYX");
  EXPECT_EQ(c.width, 640u);
  EXPECT_EQ(c.height, 480u);
  EXPECT_EQ(c.first_column, 1u);
  EXPECT_EQ(c.last_column, 320u);
  EXPECT_EQ(c.first_row, 1u);
  EXPECT_EQ(c.last_row, 480u);
  EXPECT_FALSE(c.aa_enabled);
  // Columns are counted from 1 with both ends included, so 1 to 320 is 320 pixels of 3 bytes each.
  EXPECT_EQ(c.row_bytes(), 960u);

  // Spaces inside the scene name belong to it; they do not end the option.
  ASSERT_TRUE(ParseRenderCommand("+Imy big scene.RYX +W640 +H480 +SC321 +EC640 +SR7 +ER480 +AA0.3",
                                 c, error));
  EXPECT_EQ(c.scene, "my big scene.RYX");
  EXPECT_TRUE(c.aa_enabled);
  EXPECT_DOUBLE_EQ(c.aa_threshold, 0.3);
  // Both ends count here too: 480 - 7 + 1 = 474.
  EXPECT_EQ(c.rows(), 474u);
}

// An empty strip is written with its last column or row exactly one below its first, as in 50 - 51
// + 1 = 0. It is a valid command, not an error.
TEST(ParseRenderCommandTest, TakesTheEmptyStrips) {
  const char* const kEmpty[] = {
      "+Ia.RYX +W50 +H30 +SC51 +EC50 +SR1 +ER30",  // a share of 0 at the right edge
      "+Ia.RYX +W50 +H30 +SC11 +EC10 +SR1 +ER30",
      "+Ia.RYX +W0 +H0 +SC1 +EC0 +SR1 +ER0",       // a picture of width 0
      "+Ia.RYX +W50 +H30 +SC1 +EC50 +SR31 +ER30",  // no rows left
  };
  for (const char* text : kEmpty) {
    SCOPED_TRACE(text);
    RenderCommand c;
    std::string error;
    ASSERT_TRUE(ParseRenderCommand(text, c, error)) << error;
    EXPECT_TRUE(c.columns() == 0 || c.rows() == 0);
  }
}

TEST(ParseRenderCommandTest, RefusesWhatItCannotUse) {
  // The cases cover a missing, repeated or unknown option, an unusable scene name, malformed or
  // overflowing numbers, and ranges outside the picture. +SC300 +EC200 is refused because the end
  // lies more than one below the start, and +SC642 +EC641 because it is empty but beyond the width
  // of 640.
  const char* const kBad[] = {
      "",
      "chess.RYX +W640 +H480 +SC1 +EC320 +SR1 +ER480",
      "+I +W640 +H480 +SC1 +EC320 +SR1 +ER480",
      "+I.. +W640 +H480 +SC1 +EC320 +SR1 +ER480",
      "+Ia\\.. +W640 +H480 +SC1 +EC320 +SR1 +ER480",
      "+Ia.RYX +W640 +H480 +SC1 +EC320 +SR1",
      "+Ia.RYX +H480 +SC1 +EC320 +SR1 +ER480",
      "+Ia.RYX +W640 +W640 +H480 +SC1 +EC320 +SR1 +ER480",
      "+Ia.RYX +W640 +H480 +SC1 +EC320 +SR1 +ER480 +AA0.1 +AA0.2",
      "+Ia.RYX +W640 +H480 +SC1 +EC320 +SR1 +ER480 +Ib.RYX",
      "+Ia.RYX +W640 +H480 +SC1 +EC320 +SR1 +ER480 +Q1",
      "+Ia.RYX +W640 +H480 +SC1 +EC320 +SR1 +ER480 ",
      "+Ia.RYX +W640 +H480 +SC1 +EC320 +SR1 +ER480 +AA",
      "+Ia.RYX +W640 +H480 +SC1 +EC320 +SR1 +ER480 +AA-0.5",
      "+Ia.RYX +W640 +H480 +SC1 +EC320 +SR1 +ER480 +AAnan",
      "+Ia.RYX +W640 +H480 +SC1 +EC320 +SR1 +ER480 +AA1e400",
      "+Ia.RYX +W640 +H480 +SC1 +EC320 +SR1 +ER480 +AA0.1x",
      "+Ia.RYX +W-640 +H480 +SC1 +EC320 +SR1 +ER480",
      "+Ia.RYX +W640 +H480 +SC+1 +EC320 +SR1 +ER480",
      "+Ia.RYX +W640 +H480 +SC1 +EC320 +SR1 +ER 480",
      "+Ia.RYX +W640 +H480 +SC1 +EC3x0 +SR1 +ER480",
      "+Ia.RYX +W99999999999 +H480 +SC1 +EC320 +SR1 +ER480",
      "+Ia.RYX +W65536 +H480 +SC1 +EC320 +SR1 +ER480",
      "+Ia.RYX +W640 +H480 +SC0 +EC320 +SR1 +ER480",
      "+Ia.RYX +W640 +H480 +SC1 +EC641 +SR1 +ER480",
      "+Ia.RYX +W640 +H480 +SC300 +EC200 +SR1 +ER480",
      "+Ia.RYX +W640 +H480 +SC642 +EC641 +SR1 +ER480",
      "+Ia.RYX +W640 +H480 +SC1 +EC320 +SR0 +ER480",
      "+Ia.RYX +W640 +H480 +SC1 +EC320 +SR1 +ER481",
      "+Ia.RYX +W640 +H480 +SC1 +EC320 +SR400 +ER300",
  };
  for (const char* text : kBad) {
    // The quotes make the empty text and the trailing space visible in a failure message.
    SCOPED_TRACE(std::string("\"") + text + "\"");
    RenderCommand c;
    c.scene = "untouched";
    std::string error;
    EXPECT_FALSE(ParseRenderCommand(text, c, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(c.scene, "untouched");
  }
}

TEST(ParseRenderDatagramTest, NeedsTheTextsEnd) {
  Datagram d;
  ASSERT_TRUE(BuildRender(5, "+Ia.RYX +W4 +H4 +SC1 +EC4 +SR1 +ER4", d));
  RenderCommand c;
  std::string error;
  EXPECT_TRUE(ParseRenderDatagram(d, c, error)) << error;
  // Text up to the very last byte, with no NUL anywhere.
  std::fill(d.bytes.begin() + kRenderTextOffset, d.bytes.end(), 'x');
  // Only the text was overwritten, so the Datagram is still a RENDER and the missing NUL is what
  // gets it refused.
  EXPECT_FALSE(ParseRenderDatagram(d, c, error));
  EXPECT_NE(error.find("without an end"), std::string::npos);
  // A text of 311 characters, the most that fits, is read whole up to its NUL in byte 319.
  const std::string text =
      "+I" + std::string(255, 'n') + " +W4 +H4 +SC1 +EC4 +SR1 +ER4 +AA0." + std::string(20, '0');
  // The sum is 2 + 255 for the scene, 28 for the six numbers, 6 for " +AA0." and 20 zeros.
  ASSERT_EQ(text.size(), 311u);
  std::memcpy(&d.bytes[kRenderTextOffset], text.data(), text.size());
  // The earlier fill left an 'x' in this byte, so the end has to be written by hand.
  d.bytes[kDatagramSize - 1] = 0;
  ASSERT_TRUE(ParseRenderDatagram(d, c, error)) << error;
  EXPECT_EQ(c.scene, std::string(255, 'n'));
  // The threshold here is 0, yet anti-aliasing is on: giving the option enables it, whatever its
  // value.
  EXPECT_TRUE(c.aa_enabled);
}

TEST(PrintableTest, EscapesAndCuts) {
  EXPECT_EQ(Printable("ab\x01\xff"), "ab\\x01\\xFF");
  // The limit counts the characters kept; the three dots come on top of it.
  EXPECT_EQ(Printable(std::string(100, 'a'), 5), "aaaaa...");
}

}  // namespace
}  // namespace dryx::slave
