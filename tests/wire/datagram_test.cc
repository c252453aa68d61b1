// The 320-byte Datagram byte for byte: little-endian fields, the builders of every Datagram the
// coordinator sends, and the two builders' refusals at the exact limits of the layout.
#include "wire/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/scene_files.h"

namespace dryx {
namespace {

// Every byte from `from` to the end is zero.
::testing::AssertionResult ZeroFrom(const Datagram& d, size_t from) {
  // Stops at the first nonzero byte and names its offset and value, so a failing test shows which
  // field spilled over.
  for (size_t i = from; i < kDatagramSize; ++i) {
    if (d.bytes[i] != 0) {
      return ::testing::AssertionFailure() << "byte " << i << " is " << int{d.bytes[i]};
    }
  }
  return ::testing::AssertionSuccess();
}

// The range is not checked: `from + n` may be at most 320, or the iterators run past the end of
// the array.
std::vector<uint8_t> Bytes(const Datagram& d, size_t from, size_t n) {
  return {d.bytes.begin() + static_cast<long>(from), d.bytes.begin() + static_cast<long>(from + n)};
}

// The length comes from the view, so a NUL inside the text is kept if the caller gives the length,
// as with the 6 bytes of "x.RYX\0".
std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DatagramTest, StartsAs320ZeroBytes) {
  Datagram d;
  // The declaration has no initializer, so the zeros come from the type itself; the later checks
  // of unused tail bytes start from this state.
  EXPECT_EQ(d.bytes.size(), 320u);
  EXPECT_TRUE(ZeroFrom(d, 0));
}

TEST(DatagramTest, FieldsAreLittleEndian) {
  Datagram d;
  d.set_serial(0x01020304u);
  d.set_type(3);
  d.set_argument(0xA1B2C3D4u);
  // Serial is at offset 0, type at 4 and argument at 8. The bytes within serial and argument all
  // differ, so a swapped order cannot pass.
  EXPECT_THAT(Bytes(d, 0, 12), ::testing::ElementsAre(0x04, 0x03, 0x02, 0x01, 0x03, 0x00, 0x00,
                                                      0x00, 0xD4, 0xC3, 0xB2, 0xA1));
  EXPECT_EQ(d.serial(), 0x01020304u);
  EXPECT_EQ(d.type(), 3u);
  EXPECT_EQ(d.argument(), 0xA1B2C3D4u);
  EXPECT_TRUE(ZeroFrom(d, 12));
}

TEST(DatagramTest, ReadsAnyOffset) {
  Datagram d;
  // Offset 13 is not a multiple of four, and it is where the first GetFiles entry puts its size.
  // 300 is 0x012C, hence 2C 01 00 00.
  d.SetU32(13, 300);
  EXPECT_THAT(Bytes(d, 13, 4), ::testing::ElementsAre(0x2C, 0x01, 0x00, 0x00));
  EXPECT_EQ(d.U32(13), 300u);
  // 316 is the last offset with room for four bytes, 316 to 319.
  d.SetU32(316, 0xFFFFFFFFu);
  EXPECT_EQ(d.U32(316), 0xFFFFFFFFu);
}

// The Datagrams without payload: only serial and type are set.
TEST(DatagramTest, PlainDatagrams) {
  const struct {
    const char* name;
    uint32_t type;
    uint32_t serial;
    uint8_t type_byte;
  } cases[] = {
      {"CALLSLAVES", kCallSlaves, 0, 0x02},
      {"PINGREPLY", kPingReply, 0, 0x06},
      {"QUIT", kQuit, 0, 0x0D},
      {"QUITANDKILL", kQuitAndKill, 0, 0x11},
      {"STOPTHREAD", kStopThread, 77, 0x0E},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Datagram d = MakeDatagram(c.type, c.serial);
    EXPECT_EQ(d.serial(), c.serial);
    EXPECT_THAT(Bytes(d, 4, 4), ::testing::ElementsAre(c.type_byte, 0, 0, 0));
    // Starting at 8 covers the argument too, which MakeDatagram leaves at zero.
    EXPECT_TRUE(ZeroFrom(d, 8));
  }
  EXPECT_EQ(MakeDatagram(kQuit).serial(), 0u);  // the serial defaults to 0
}

TEST(GetFilesTest, OneSceneFileOf300Bytes) {
  // Only the extension is put in upper case; the directory and the base name keep theirs, as the
  // bytes at 17 show below.
  const std::string wire = WirePath("C:\\a\\b.ryx");
  ASSERT_EQ(wire.size(), 10u);
  const GetFilesEntry entries[] = {{300, wire}};
  Datagram d;
  ASSERT_TRUE(BuildGetFiles(9, 5, entries, d));
  EXPECT_EQ(d.serial(), 9u);
  EXPECT_THAT(Bytes(d, 4, 4), ::testing::ElementsAre(0x03, 0x00, 0x00, 0x00));
  EXPECT_EQ(d.argument(), 5u);
  EXPECT_EQ(d.bytes[12], 1);
  EXPECT_THAT(Bytes(d, 13, 4), ::testing::ElementsAre(0x2C, 0x01, 0x00, 0x00));
  EXPECT_EQ(Bytes(d, 17, 10), Text("C:\\a\\b.RYX"));
  EXPECT_EQ(d.bytes[27], 0);
  EXPECT_TRUE(ZeroFrom(d, 27));
}

TEST(GetFilesTest, EntriesFollowEachOtherWithoutGaps) {
  // An entry is a four-byte size, the path and its NUL. The first starts at 13 and takes 4 + 5 + 1
  // bytes, so the second starts at 23; its empty path makes it 5 bytes long, so the third starts
  // at 28 and ends before 42.
  const GetFilesEntry entries[] = {{0x11223344u, "x.RYX"}, {7, ""}, {65536, "dir/t.INC"}};
  Datagram d;
  ASSERT_TRUE(BuildGetFiles(1, 2, entries, d));
  EXPECT_EQ(d.bytes[12], 3);
  EXPECT_EQ(d.U32(13), 0x11223344u);
  EXPECT_EQ(Bytes(d, 17, 6), Text(std::string_view("x.RYX\0", 6)));
  EXPECT_EQ(d.U32(23), 7u);
  EXPECT_EQ(d.bytes[27], 0);  // the empty path's NUL
  EXPECT_EQ(d.U32(28), 65536u);
  EXPECT_EQ(Bytes(d, 32, 10), Text(std::string_view("dir/t.INC\0", 10)));
  EXPECT_TRUE(ZeroFrom(d, 42));
}

TEST(GetFilesTest, NoEntries) {
  Datagram d;
  // An empty list is accepted, not refused: the count at byte 12 is zero and nothing follows it.
  ASSERT_TRUE(BuildGetFiles(4, 8, {}, d));
  EXPECT_EQ(d.type(), kGetFiles);
  EXPECT_EQ(d.argument(), 8u);
  EXPECT_TRUE(ZeroFrom(d, 12));
}

// The entries have the 307 bytes from offset 13 to 319; an entry is 4 + path + 1 bytes.
TEST(GetFilesTest, ListOf307BytesFitsAnd308DoesNot) {
  // Each entry costs 5 bytes besides its path: 302 + 5, 150 + 147 + 10 and 100 + 100 + 92 + 15 all
  // make 307. Each refused case is one byte longer.
  const struct {
    std::vector<size_t> path_lengths;
    bool fits;
  } cases[] = {
      {{302}, true},       {{303}, false},         {{150, 147}, true},
      {{150, 148}, false}, {{100, 100, 92}, true}, {{100, 100, 93}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path_lengths));
    std::vector<std::string> paths;
    for (size_t n : c.path_lengths) paths.emplace_back(n, 'p');
    std::vector<GetFilesEntry> entries;
    size_t bytes = 0;
    for (const std::string& p : paths) {
      entries.push_back({static_cast<uint32_t>(p.size()), p});
      bytes += GetFilesEntryBytes(p);
    }
    // GetFilesEntryBytes and kGetFilesEntryRoom must predict exactly what BuildGetFiles accepts.
    EXPECT_EQ(bytes <= kGetFilesEntryRoom, c.fits);
    Datagram d;
    d.set_type(99);  // a refusal leaves `out` as it was
    EXPECT_EQ(BuildGetFiles(1, 1, entries, d), c.fits);
    if (c.fits) {
      EXPECT_EQ(d.bytes[12], entries.size());
      EXPECT_EQ(d.bytes[13 + bytes - 1], 0);  // the last entry's NUL
      EXPECT_EQ(d.bytes[13 + bytes - 2], 'p');
    } else {
      EXPECT_EQ(d.type(), 99u);
    }
  }
}

TEST(GetFilesTest, ThePathOfAFullListEndsAtTheLastByte) {
  const std::string path(302, 'q');
  const GetFilesEntry entries[] = {{1, path}};
  Datagram d;
  ASSERT_TRUE(BuildGetFiles(1, 1, entries, d));
  // The path begins at 13 + 4 = 17, so its 302 bytes fill 17 to 318 and leave 319 for the NUL.
  EXPECT_EQ(d.bytes[318], 'q');
  EXPECT_EQ(d.bytes[319], 0);
}

TEST(GetFilesTest, PathWithANulIsRefused) {
  // A NUL ends each path on the wire, so one inside a path would shift where the next entry seems
  // to begin.
  const GetFilesEntry entries[] = {{1, std::string_view("a\0b", 3)}};
  Datagram d;
  EXPECT_FALSE(BuildGetFiles(1, 1, entries, d));
}

TEST(RenderTest, TextOf63FitsAnd64DoesNot) {
  const std::string text63(63, 'r');
  Datagram d;
  ASSERT_TRUE(BuildRender(42, text63, d));
  EXPECT_EQ(d.serial(), 42u);
  EXPECT_THAT(Bytes(d, 4, 4), ::testing::ElementsAre(0x0A, 0, 0, 0));
  EXPECT_EQ(Bytes(d, 8, 63), Text(text63));
  // The text starts at 8 and 63 bytes end at 70, so byte 71 is the NUL after it.
  EXPECT_TRUE(ZeroFrom(d, 71));

  Datagram untouched;
  untouched.set_type(99);
  EXPECT_FALSE(BuildRender(43, std::string(64, 'r'), untouched));
  EXPECT_EQ(untouched.type(), 99u);
  EXPECT_FALSE(BuildRender(43, std::string_view("ab\0c", 4), untouched));
}

TEST(RenderTest, CarriesTheCommandLine) {
  const std::string line = FormatRenderCommand("room.RYX", 640, 480, 0, 319, 0, 479, false, "");
  Datagram d;
  ASSERT_TRUE(BuildRender(3, line, d));
  EXPECT_EQ(Bytes(d, 8, line.size()), Text(line));
  EXPECT_TRUE(ZeroFrom(d, 8 + line.size()));
}

TEST(RenderCommandTest, Format) {
  // Columns and rows go in counted from 0 and come out counted from 1, so 319 becomes +EC320. With
  // antialiasing off, the threshold "0.3" is left out.
  EXPECT_EQ(FormatRenderCommand("room.RYX", 640, 480, 0, 319, 0, 479, false, "0.3"),
            "+Iroom.RYX +W640 +H480 +SC1 +EC320 +SR1 +ER480");
  EXPECT_EQ(FormatRenderCommand("room.RYX", 640, 480, 320, 639, 17, 479, true, "0.3"),
            "+Iroom.RYX +W640 +H480 +SC321 +EC640 +SR18 +ER480 +AA0.3");
  // A picture without columns: the last column is -1, shown as 0.
  EXPECT_EQ(FormatRenderCommand("s.RYX", 0, 0, 0, -1, 0, -1, false, ""),
            "+Is.RYX +W0 +H0 +SC1 +EC0 +SR1 +ER0");
}

// Sizes are unsigned and unchecked, so the last column of a picture 2^31 wide is INT32_MAX: the
// 1-based form must come out as 2147483648, without signed overflow.
TEST(RenderCommandTest, LargestColumnsAndRows) {
  // The last row 4294967294 arrives as the int32_t -2; taken as unsigned, adding 1 gives
  // 4294967295. The same wrap turns -1 into 0 for an empty picture.
  EXPECT_EQ(FormatRenderCommand("s.RYX", 2147483648u, 4294967295u, 2147483647, 2147483647, 0,
                                static_cast<int32_t>(4294967294u), false, ""),
            "+Is.RYX +W2147483648 +H4294967295 +SC2147483648 +EC2147483648 +SR1 +ER4294967295");
}

TEST(AddressTextTest, DottedFormIsNetworkOrder) {
  uint32_t a = 0;
  ASSERT_TRUE(ParseDottedAddress("10.0.0.12", a));
  // Looks at the bytes in memory, so the first part of the address must come first whatever the
  // byte order of the machine.
  const auto* b = reinterpret_cast<const uint8_t*>(&a);
  EXPECT_EQ(b[0], 10);
  EXPECT_EQ(b[3], 12);
  EXPECT_EQ(DottedAddress(a), "10.0.0.12");
  // All four parts are required, and a host name is refused, not looked up.
  EXPECT_FALSE(ParseDottedAddress("10.0.0", a));
  EXPECT_FALSE(ParseDottedAddress("host", a));
  EXPECT_FALSE(ParseDottedAddress("", a));
}

}  // namespace
}  // namespace dryx
