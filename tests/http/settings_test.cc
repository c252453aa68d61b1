// The web side's command line (--http, --http-token-file) and its token rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/program_options.h"
#include "testing/recording_log.h"
#include "ui/http/http_settings.h"
#include "ui/http/token.h"

namespace dryx {
namespace {

// Exercises the web side's settings without opening a socket: the parser of listen texts, the
// program's option parser that fills the same address and port, and the token helpers. The first
// two tests walk tables of accepted and refused inputs; the last compares tokens in memory, then
// reads them from a temporary file.
TEST(HttpSettingsTest, ListenTextsAreReadOrRefused) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    int port;
  };
  // Ports 0 and 65536 lie just outside the accepted 1 to 65535. A bare port gets the loopback
  // address, and a host name is refused, not resolved.
  const std::vector<Case> cases = {
      {"8080", true, "127.0.0.1", 8080},
      {"127.0.0.9:80", true, "127.0.0.9", 80},
      {"0.0.0.0:65535", true, "0.0.0.0", 65535},
      {"0", false, "", 0},
      {"65536", false, "", 0},
      {"80x", false, "", 0},
      {"", false, "", 0},
      {"localhost:80", false, "", 0},
      {"127.0.0:80", false, "", 0},
      {"127.0.0.1:", false, "", 0},
  };
  for (const Case& c : cases) {
    HttpListen out;
    // An empty return means success; otherwise it is the reason, and the row's address and port
    // are not compared.
    const std::string why = ParseHttpListen(c.text, out);
    EXPECT_EQ(why.empty(), c.ok) << c.text << ": " << why;
    if (c.ok) {
      EXPECT_EQ(out.address, c.address) << c.text;
      EXPECT_EQ(out.port, c.port) << c.text;
    }
  }
}

TEST(HttpSettingsTest, TheProgramTakesHttpBesideEitherFrontEnd) {
  struct Case {
    std::vector<const char*> args;
    bool run;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{"--console", "--http", "8080"}, true, ""},
      {{"--http", "8080"}, true, ""},
      {{"--console", "--http", "99999"}, false, "--http: not a port"},
      {{"--console", "--http-token-file", "t"}, false, "--http-token-file needs --http"},
  };
  for (const Case& c : cases) {
    // As in main, argv[0] is the program's name, so the case's options start at index 1.
    std::vector<const char*> argv{"dryx-coordinator"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::RecordingLog out;
    testing::RecordingLog err;
    const ParsedProgramOptions p =
        ParseProgramOptions(static_cast<int>(argv.size()), argv.data(), out, err);
    EXPECT_EQ(p.run, c.run) << c.args.back();
    if (!c.run) {
      EXPECT_EQ(p.exit_code, 2);
      // Must be an ASSERT: the next line indexes the first error line.
      ASSERT_FALSE(err.Lines().empty());
      EXPECT_NE(err.Lines()[0].find(c.error), std::string::npos) << err.Lines()[0];
    } else {
      EXPECT_EQ(p.options.http.port, 8080);
      EXPECT_EQ(p.options.http.address, "127.0.0.1");
    }
  }
}

TEST(HttpSettingsTest, TokensAreNewEachTimeReadFromTheFileAndComparedWhole) {
  const std::string a = NewToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, NewToken());
  EXPECT_TRUE(SameToken(a, a));
  EXPECT_FALSE(SameToken(a.substr(0, 31), a));
  EXPECT_FALSE(SameToken(a + "0", a));
  EXPECT_FALSE(SameToken("", a));
  // Two empty tokens are equal as strings, yet must not match.
  EXPECT_FALSE(SameToken("", ""));
  std::string flipped = a;
  // Still 32 characters and surely different, so only a comparison reaching the last one notices.
  flipped[31] = flipped[31] == '0' ? '1' : '0';
  EXPECT_FALSE(SameToken(flipped, a));

  const std::string path = ::testing::TempDir() + "/dryx-token-" + std::to_string(getpid());
  std::string error;
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // read. Only the first line counts, without its surrounding spaces.
  std::ofstream(path) << "  a-token-of-twenty-chars \nsecond line\n";
  EXPECT_EQ(ReadTokenFile(path, error), "a-token-of-twenty-chars");
  std::ofstream(path) << "short\n";
  EXPECT_EQ(ReadTokenFile(path, error), "");
  EXPECT_NE(error.find("shorter than 16"), std::string::npos);
  std::remove(path.c_str());
  EXPECT_EQ(ReadTokenFile(path, error), "");
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

}  // namespace
}  // namespace dryx
