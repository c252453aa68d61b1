// dryx-splitcalc as a program: cases on standard input, one answer line each, and status 2 with
// the line number on standard error for a malformed line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/child_process.h"

namespace dryx {
namespace {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the tool with `input` on standard input.
ToolRun RunSplitcalc(const std::string& input) {
  const testing::ChildRun child = testing::RunChild(
      {.args = {DRYX_BINARY_DIR "/tools/dryx-splitcalc"}}, input, std::chrono::seconds(60));
  EXPECT_EQ(child.error, "");
  return {child.exit_code.value_or(-1), child.output, child.errors};
}

TEST(SplitcalcTest, AnswersOneLinePerCase) {
  const ToolRun run = RunSplitcalc(
      "# the worked examples\n"
      "20 100 100 200 / 50\n"
      "\n"
      "   # an indented comment\n"
      "20 100 100 200 / 30 50\n"
      "20 100 / 10 10\n"
      "30 90 60 30/50\n"
      "0 100 100 200 / 50\n"
      "1 1 / 16777217\n"
      "20 100 / -5\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "4 / 10 20 20\n"
            "5 / 10 20 0 / 0 0 50\n"
            "none\n"
            "10 / 30 20 0\n"
            "0 / 50 0 0\n"
            "16777216 / 16777217\n"
            "none\n");
}

TEST(SplitcalcTest, MalformedLineStopsWithItsNumber) {
  struct Bad {
    const char* line;
    const char* says;
  };
  const Bad bad[] = {
      {"20 100 50", "no '/'"},
      {"20 / 50", "at least one power"},
      {"20 100 /", "at least one width"},
      {"20 100 / 5 / 5", "more than one '/'"},
      {"twenty 100 / 50", "rows 'twenty'"},
      {"20 100 / 5x", "width '5x'"},
      {"20 0 / 50", "power '0'"},
      {"20 2147483648 / 50", "power '2147483648'"},
      {"20 100 / 99999999999", "width '99999999999'"},
      {"20 1 1 1 1 1 1 1 1 1 / 5 5", "too many"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.line);
    const ToolRun run =
        RunSplitcalc("20 100 / 50\n# comment\n" + std::string(b.line) + "\n20 100 / 5\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "10 / 50\n");  // the case before it is answered, none after it
    EXPECT_NE(run.err.find("line 3"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(b.says), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace dryx
