/*
 * Checks the parsing of console command lines in stages: a line becomes a command word and a
 * trimmed rest, the rest becomes arguments, and one argument becomes an id or a time in
 * milliseconds. Arguments, ids and times that cannot be parsed come back as an empty optional.
 */
#include "ui/console/command_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace dryx {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(CommandArgsTest, SplitCommandTakesTheFirstWordAndTheTrimmedRest) {
  const CommandText c = SplitCommand("  add   /a b/c.ryx \r");
  EXPECT_EQ(c.word, "add");
  EXPECT_EQ(c.rest, "/a b/c.ryx");
  EXPECT_EQ(SplitCommand("lists").rest, "");
  EXPECT_EQ(SplitCommand("\t").word, "");
}

TEST(CommandArgsTest, SplitArgumentsHonoursQuotes) {
  struct Case {
    const char* text;
    std::vector<std::string> args;
  };
  // A quote opens an argument just at its start: "" gives an empty argument and " 0" keeps its
  // space, while the quote inside a"b is an ordinary character.
  const Case cases[] = {
      {"", {}},
      {"640 480", {"640", "480"}},
      {"  640\t480  0.3 ", {"640", "480", "0.3"}},
      {"\"\" 480", {"", "480"}},
      {"\" 0\"", {" 0"}},
      {"a\"b", {"a\"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto args = SplitArguments(c.text);
    ASSERT_TRUE(args.has_value());
    EXPECT_THAT(*args, ElementsAreArray(c.args));
  }
  EXPECT_FALSE(SplitArguments("640 \"480").has_value());
}

TEST(CommandArgsTest, ParseIdTakesPlainDecimalsWithin32Bits) {
  EXPECT_EQ(ParseId("0"), 0u);
  EXPECT_EQ(ParseId("17"), 17u);
  EXPECT_EQ(ParseId("4294967295"), 4294967295u);
  for (const char* bad : {"", "-1", "+1", " 1", "1x", "4294967296", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseId(bad).has_value());
  }
}

TEST(CommandArgsTest, ParseSecondsGivesMillisecondsRoundedUp) {
  EXPECT_EQ(ParseSeconds("0"), 0);
  EXPECT_EQ(ParseSeconds("10"), 10000);
  EXPECT_EQ(ParseSeconds("0.5"), 500);
  EXPECT_EQ(ParseSeconds(".25"), 250);
  // 0.0001 s is 0.1 ms; rounding up gives 1, so a short wait does not become 0.
  EXPECT_EQ(ParseSeconds("0.0001"), 1);
  // Longer times are capped at a day, 86,400,000 ms.
  EXPECT_EQ(ParseSeconds("1000000"), 24LL * 60 * 60 * 1000);
  for (const char* bad : {"", "-1", "1e3", "soon", "1.5s", "nan", "inf"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseSeconds(bad).has_value());
  }
}

}  // namespace
}  // namespace dryx
