/*
 * Checks the text the coordinator prints at startup, as exact bytes. BannerText builds the banner
 * from a version string, and PrintStartupHeader writes it to a log, with a window title sequence
 * in front only when told the output is a terminal.
 */
#include "coordinator/startup.h"

#include <gtest/gtest.h>

#include "testing/recording_log.h"

namespace dryx {
namespace {

// The blank before the line end after "balancing" is part of the expected text.
constexpr const char* kBannerAfterTitleLine =
    "===================================================\n"
    "COORDINATOR MODULE.\n"
    "* This work is based on the free distribution code, and is freely available too\n"
    "* The new code implements support for network load sharing and balancing \n"
    "\n";

TEST(StartupTest, BannerIsAnEmptyLineATitleLineAndTheFixedPieces) {
  const std::string banner = BannerText("1.2.3");
  ASSERT_EQ(banner.front(), '\n');
  // The search starts at 1 because the banner's own first character is a line end.
  const size_t title_end = banner.find('\n', 1);
  ASSERT_NE(title_end, std::string::npos);
  const std::string title = banner.substr(1, title_end - 1);
  EXPECT_NE(title.find("dRyx"), std::string::npos) << title;
  EXPECT_NE(title.find("distributed Ryx ray tracer"), std::string::npos) << title;
  EXPECT_NE(title.find("dRyx 1.2.3 "), std::string::npos) << title;
  EXPECT_EQ(banner.substr(title_end + 1), kBannerAfterTitleLine);
}

TEST(StartupTest, TitleSequenceOnlyOnATerminal) {
  testing::RecordingLog out;
  PrintStartupHeader(out, /*terminal=*/true, "1.2.3");
  EXPECT_EQ(out.Take(), "\x1b]0;dRyx - Distributed Ryx [COORDINATOR MODULE] - Console Output\a" +
                            BannerText("1.2.3"));
  PrintStartupHeader(out, /*terminal=*/false, "1.2.3");
  EXPECT_EQ(out.Take(), BannerText("1.2.3"));
}

TEST(StartupTest, TitleSequenceDropsControlCharacters) {
  // The bell character ends the sequence, so one inside the title would cut it short and spill the
  // rest onto the screen.
  EXPECT_EQ(TitleSequence("a\ab\x1b]c\n"), "\x1b]0;ab]c\a");
}

}  // namespace
}  // namespace dryx
