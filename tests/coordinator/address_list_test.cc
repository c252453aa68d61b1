// Address lists: what one entry may be, how a list file and a line of words are read (comments,
// blanks, the line of each problem), the addresses a call to a block goes to, and membership.
#include "coordinator/address_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/socket.h"
#include "wire/protocol.h"

namespace dryx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives the address in network order, the form BlocksHold takes. Block ends are in host order, so
// comparisons with them go through NetworkToHostAddress.
uint32_t Net(const char* dotted) {
  uint32_t a = 0;
  EXPECT_TRUE(ParseDottedAddress(dotted, a)) << dotted;
  return a;
}

std::vector<std::string> Dotted(const std::vector<uint32_t>& addresses) {
  std::vector<std::string> out;
  for (const uint32_t a : addresses) out.push_back(DottedAddress(a));
  return out;
}

// Goes from an entry's text to the dotted addresses a call would use, in the order
// AppendCallAddresses adds them. The entry must be an address or a block, as a host name has no
// block to expand.
std::vector<std::string> CallAddresses(const char* entry) {
  std::string why;
  const std::optional<AddressEntry> e = ParseAddressEntry(entry, why);
  EXPECT_TRUE(e && e->block) << entry << ": " << why;
  std::vector<uint32_t> out;
  // EXPECT_TRUE lets the function go on after a failure, so the block is tested again before it is
  // dereferenced.
  if (e && e->block) AppendCallAddresses(*e->block, out);
  return Dotted(out);
}

TEST(AddressEntryTest, ParsesAddressesBlocksAndHostNames) {
  // `first` chooses which of three outcomes a row expects. `last` and `prefix` are compared only
  // when the row expects a block; a single address is a block of prefix 32 whose two ends are
  // equal.
  struct Case {
    const char* text;
    const char* first;  // null: a host name; "" : refused
    const char* last;
    int prefix;
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5", "10.0.0.5", 32},
      {"  10.0.0.5\t", "10.0.0.5", "10.0.0.5", 32},
      {"10.0.0.5/32", "10.0.0.5", "10.0.0.5", 32},
      {"10.0.1.0/24", "10.0.1.0", "10.0.1.255", 24},
      {"10.0.1.77/24", "10.0.1.0", "10.0.1.255", 24},  // host bits dropped
      {"192.168.4.6/31", "192.168.4.6", "192.168.4.7", 31},
      {"0.0.0.0/0", "0.0.0.0", "255.255.255.255", 0},
      {"render-3", nullptr, nullptr, 0},
      {"node7.farm.example", nullptr, nullptr, 0},
      {"", "", "", 0},
      {"10.0.0", "", "", 0},
      {"10.0.0.256", "", "", 0},
      {"10.0.0.0/33", "", "", 0},
      {"10.0.0.0/", "", "", 0},
      {"10.0.0.0/-1", "", "", 0},
      {"10.0.0.0/8x", "", "", 0},
      {"host/24", "", "", 0},
      {"under_score", "", "", 0},
      {".leading", "", "", 0},
      {"a..b", "", "", 0},
      {"two words", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    const std::optional<AddressEntry> e = ParseAddressEntry(c.text, why);
    // The null test must come first, because the next branch dereferences `first` to see whether
    // it is empty.
    if (c.first == nullptr) {
      ASSERT_TRUE(e);
      EXPECT_FALSE(e->block);
      EXPECT_EQ(e->host, std::string(c.text));
    } else if (*c.first == '\0') {
      EXPECT_FALSE(e);
      // A refusal must also give its reason, since the callers build their problem lines from it.
      EXPECT_NE(why, "");
    } else {
      ASSERT_TRUE(e && e->block) << why;
      EXPECT_EQ(DottedAddress(HostToNetworkAddress(e->block->first)), c.first);
      EXPECT_EQ(DottedAddress(HostToNetworkAddress(e->block->last)), c.last);
      EXPECT_EQ(e->block->prefix, c.prefix);
    }
  }
}

TEST(AddressListTest, ReadsOneEntryALineWithCommentsAndTellsTheLineOfEachProblem) {
  const AddressListText list = ParseAddressList(
      "# the render room\n"
      "10.0.0.5\n"
      "\n"
      "   render-3   # the big one\n"
      "10.0.0.0/16\n"
      "not_a_host\n"
      "10.0.2.0/24\r\n"
      "10.0.3.1",  // no line end on the last line
      "farm.txt", kMaxCalledBlock);
  ASSERT_EQ(list.entries.size(), 4u);
  EXPECT_EQ(list.entries[0].block->first, NetworkToHostAddress(Net("10.0.0.5")));
  EXPECT_EQ(list.entries[1].host, "render-3");
  // This line ended in "\r\n", so the carriage return must not become part of the prefix.
  EXPECT_EQ(BlockSize(*list.entries[2].block), 256u);
  EXPECT_EQ(list.entries[3].block->first, NetworkToHostAddress(Net("10.0.3.1")));
  ASSERT_EQ(list.problems.size(), 2u);
  // A /16 leaves 16 host bits, and 2^16 = 65536 is over the limit of 256. A /24 has exactly 256
  // and is still taken, as entry 2 shows.
  EXPECT_EQ(list.problems[0],
            "farm.txt:5: 10.0.0.0/16 has 65536 addresses; a block may have at most 256");
  EXPECT_THAT(list.problems[1], HasSubstr("farm.txt:6: not_a_host is not"));
}

TEST(AddressListTest, WithoutALimitAnyBlockIsTaken) {
  // A limit of 0 means no limit, not that every block is too large.
  const AddressListText list = ParseAddressList("10.0.0.0/8\n", "allow.txt", 0);
  EXPECT_EQ(list.problems, std::vector<std::string>{});
  ASSERT_EQ(list.entries.size(), 1u);
  // 32 - 8 = 24 host bits, so the block has 2^24 = 16777216 addresses.
  EXPECT_EQ(BlockSize(*list.entries[0].block), 1u << 24);
}

TEST(AddressListTest, WordsAreSeparatedByBlanksOrCommas) {
  const AddressListText words =
      ParseAddressWords(" 10.0.0.5,render-3  10.0.1.0/30,,\t10.0.0.0/23 ", "call", 256);
  // Leading, trailing and repeated separators, such as the ",," here, make no empty entries. Of
  // the four words only the /23 is refused: 2^9 = 512 addresses.
  ASSERT_EQ(words.entries.size(), 3u);
  EXPECT_EQ(words.entries[1].host, "render-3");
  EXPECT_EQ(BlockSize(*words.entries[2].block), 4u);
  // Words have no line numbers, so the problem starts with the source name alone.
  EXPECT_THAT(words.problems,
              ElementsAre("call: 10.0.0.0/23 has 512 addresses; a block may have at most 256"));
  EXPECT_TRUE(ParseAddressWords("  ", "call", 256).entries.empty());
}

TEST(AddressListTest, ABlockIsCalledOnItsHostAddressesOnly) {
  EXPECT_THAT(CallAddresses("10.0.0.5"), ElementsAre("10.0.0.5"));
  // Blocks of one or two addresses are called in full. From /30 on, the first and last addresses
  // are left out: 4 - 2 = 2 for the /30 and 256 - 2 = 254 for the /24.
  EXPECT_THAT(CallAddresses("10.0.0.6/31"), ElementsAre("10.0.0.6", "10.0.0.7"));
  EXPECT_THAT(CallAddresses("10.0.0.4/30"), ElementsAre("10.0.0.5", "10.0.0.6"));
  const std::vector<std::string> c24 = CallAddresses("10.0.1.0/24");
  ASSERT_EQ(c24.size(), 254u);
  EXPECT_EQ(c24.front(), "10.0.1.1");
  EXPECT_EQ(c24.back(), "10.0.1.254");
}

TEST(AddressListTest, BlocksHoldTheirAddressesAndNoOthers) {
  std::string why;
  // Both optionals are dereferenced unchecked, so these texts must be ones that parse as blocks.
  const std::vector<AddressBlock> blocks = {*ParseAddressEntry("10.0.1.0/24", why)->block,
                                            *ParseAddressEntry("10.0.9.9", why)->block};
  EXPECT_TRUE(BlocksHold(blocks, Net("10.0.1.0")));
  EXPECT_TRUE(BlocksHold(blocks, Net("10.0.1.255")));
  EXPECT_TRUE(BlocksHold(blocks, Net("10.0.9.9")));
  EXPECT_FALSE(BlocksHold(blocks, Net("10.0.2.0")));
  EXPECT_FALSE(BlocksHold(blocks, Net("10.0.9.10")));
  // An empty list holds no address; it does not stand for "all addresses".
  EXPECT_FALSE(BlocksHold({}, Net("10.0.1.1")));
}

TEST(AddressListTest, HostNamesResolveThroughTheResolverGiven) {
  // Answers for one name only, so the test needs no real name lookup. It writes the address in
  // network order, and ResolveEntry turns it into a one-address block in host order.
  const HostResolver resolver = [](const std::string& host, uint32_t& a) {
    if (host != "render-3") return false;
    a = Net("10.0.0.3");
    return true;
  };
  std::string why;
  // The empty first member leaves the entry without a block, which is what marks it as a host
  // name.
  const std::optional<AddressBlock> b = ResolveEntry(AddressEntry{{}, "render-3"}, resolver, why);
  ASSERT_TRUE(b);
  EXPECT_EQ(BlockSize(*b), 1u);
  EXPECT_EQ(DottedAddress(HostToNetworkAddress(b->first)), "10.0.0.3");
  EXPECT_FALSE(ResolveEntry(AddressEntry{{}, "render-4"}, resolver, why));
  EXPECT_EQ(why, "render-4 has no IPv4 address");
}

}  // namespace
}  // namespace dryx
