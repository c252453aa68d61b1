// The failure reason's text in REQUESTFAILED and SLAVEFAILED: where it sits, how it is cut, what
// a reader makes of a peer's bytes, and how wire names become the operator's paths.
#include "wire/failure_reason.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace dryx {
namespace {

TEST(FailureReason, SitsAfterTheArgumentAndLeavesEveryOtherByte) {
  Datagram d = MakeDatagram(kRequestFailed, 77);
  d.set_argument(12);
  Datagram plain = d;
  WriteReason(d, "room.RYX:3: no file \"room-materials.inc\"");
  EXPECT_EQ(d.serial(), 77u);
  EXPECT_EQ(d.type(), uint32_t{kRequestFailed});
  EXPECT_EQ(d.argument(), 12u);
  EXPECT_EQ(d.bytes[12], 'r');
  EXPECT_EQ(ReadReason(d), "room.RYX:3: no file \"room-materials.inc\"");
  // Everything after the text's NUL stays zero, everything before offset 12 as it was.
  for (size_t i = 0; i < kReasonOffset; ++i) EXPECT_EQ(d.bytes[i], plain.bytes[i]) << i;
  for (size_t i = 12 + 41; i < kDatagramSize; ++i) EXPECT_EQ(d.bytes[i], 0) << i;
  EXPECT_EQ(ReadReason(plain), "");  // a slave that sends none
  // No reason at all (a completion): the bytes are cleared, from an empty view too.
  WriteReason(d, std::string_view());
  EXPECT_EQ(ReadReason(d), "");
  for (size_t i = kReasonOffset; i < kDatagramSize; ++i) EXPECT_EQ(d.bytes[i], 0) << i;
}

TEST(FailureReason, IsCutToFitWithItsNul) {
  struct Case {
    std::string text;
    std::string read;
  };
  const std::string long_text(400, 'x');
  // A two-byte character straddling the 307th byte goes whole.
  const std::string utf8 = std::string(306, 'a') + "\xC3\xA8" + "b";
  const std::vector<Case> cases = {
      {long_text, std::string(kMaxReasonText, 'x')},
      {std::string(kMaxReasonText, 'y'), std::string(kMaxReasonText, 'y')},
      {utf8, std::string(306, 'a')},
      {std::string("cut\0here", 8), "cut"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Datagram d = MakeDatagram(kSlaveFailed);
    WriteReason(d, std::string(kMaxReasonText, 'z'));  // earlier text is cleared
    WriteReason(d, c.text);
    EXPECT_EQ(ReadReason(d), c.read) << c.text.size();
    EXPECT_EQ(d.bytes[kDatagramSize - 1], 0);
  }
}

TEST(FailureReason, ReadsAPeersBytesSafely) {
  Datagram d = MakeDatagram(kRequestFailed);
  // No NUL at all: the text runs to the end of the Datagram.
  for (size_t i = kReasonOffset; i < kDatagramSize; ++i) d.bytes[i] = 'q';
  EXPECT_EQ(ReadReason(d), std::string(kDatagramSize - kReasonOffset, 'q'));
  // Control characters cannot break the operator's line.
  WriteReason(d, "two\nlines\x1b[2J\x7f");
  EXPECT_EQ(ReadReason(d), "two?lines?[2J?");
}

TEST(FailureReason, WireNamesBecomeTheOperatorsPaths) {
  const std::vector<ReasonName> names = {
      {"room.RYX", "/home/ada/scenes/room.ryx"},
      {"room-materials.INC", "/home/ada/scenes/room-materials.inc"},
      {"a.RYX", "/tmp/a.ryx"},
  };
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"room.RYX:3: no file \"room-materials.inc\"",
       "/home/ada/scenes/room.ryx:3: no file \"room-materials.inc\""},
      {"room-materials.INC:1: bad number", "/home/ada/scenes/room-materials.inc:1: bad number"},
      {"cannot read room.RYX.", "cannot read /home/ada/scenes/room.ryx."},
      {"bigroom.RYX:1: x", "bigroom.RYX:1: x"},  // not a whole word
      {"room.RYX2 x", "room.RYX2 x"},
      {"extra.a.RYX", "extra.a.RYX"},
      {"a.RYX and a.RYX", "/tmp/a.ryx and /tmp/a.ryx"},
      {"no names here", "no names here"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithOperatorNames(c.in, names), c.out) << c.in;
}

}  // namespace
}  // namespace dryx
