// What --quiet hides and what --log writes.
#include "ui/console/operator_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/recording_log.h"

namespace dryx {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using testing::RecordingLog;

// The screen gets what the filter lets through, at the level it was written, whole: a
// multi-line text is one write, blank lines and all.
TEST(OperatorLogTest, QuietShowsTheOperatorLevelAloneAndNothingElseChanges) {
  const struct {
    Level level;
    const char* text;
  } writes[] = {
      {Level::kTrace, "----------------------------------\nJob Id = 1\nRequest Id = 1\n\n"},
      {Level::kOperator, "New Slave arrived (127.0.0.11).\n"},
      {Level::kTrace, "Job 1 acquired lock Global\n"},
      // The level decides, not the words: an operator text is shown whole.
      {Level::kOperator, "Slave 127.0.0.11 has failed!\n\nJob 1 acquired lock Global\n"},
      {Level::kTrace, "Request 1 has failed, check files!\n"},
  };
  for (const bool quiet : {false, true}) {
    RecordingLog screen;
    OperatorLog log(screen, nullptr, quiet);
    std::vector<std::string> expected;
    for (const auto& w : writes) {
      log.Put(w.level, w.text);
      if (!quiet || w.level == Level::kOperator) expected.emplace_back(w.text);
    }
    EXPECT_EQ(screen.writes(), expected) << "quiet " << quiet;
    EXPECT_EQ(screen.WritesAt(Level::kTrace).empty(), quiet);
  }
}

TEST(OperatorLogTest, PrintfAndTraceWriteTheirLevels) {
  RecordingLog screen;
  OperatorLog log(screen, nullptr, /*quiet=*/false);
  log.Printf("Request %u accepted.\n", 1u);
  log.Trace("Job %u acquired lock Global\n", 1u);
  log.Write("Stopped.\n");
  log.WriteTrace("Sending files...\n");
  EXPECT_THAT(screen.WritesAt(Level::kOperator),
              ElementsAre("Request 1 accepted.\n", "Stopped.\n"));
  EXPECT_THAT(screen.WritesAt(Level::kTrace),
              ElementsAre("Job 1 acquired lock Global\n", "Sending files...\n"));
}

TEST(OperatorLogTest, TheLogHasEveryLineTimestampedAndTheScreenIsUnchanged) {
  for (const bool quiet : {false, true}) {
    RecordingLog screen;
    RecordingLog file;
    OperatorLog log(screen, &file, quiet);
    log.WriteTrace("Job 1 acquired lock Global\n");
    log.Write("Request 1 accepted.\nRequest 2 accepted.\n");
    EXPECT_EQ(screen.Take(), quiet ? "Request 1 accepted.\nRequest 2 accepted.\n"
                                   : "Job 1 acquired lock Global\nRequest 1 accepted.\n"
                                     "Request 2 accepted.\n");
    const std::string logged = file.Take();
    EXPECT_THAT(logged,
                ContainsRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z "
                              "Job 1 acquired lock Global\n"
                              "[0-9-]+ [0-9:.]+Z Request 1 accepted\\.\n"
                              "[0-9-]+ [0-9:.]+Z Request 2 accepted\\.\n$"))
        << "quiet " << quiet;
  }
  EXPECT_EQ(LogTimestamp(1'700'000'000'123), "2023-11-14 22:13:20.123Z ");
}

// A text that leaves its last line open still ends its line in the log, so that the next
// stamp starts a line of its own; the screen gets it as it is.
TEST(OperatorLogTest, AnOpenLineIsEndedInTheLogOnly) {
  RecordingLog screen;
  RecordingLog file;
  OperatorLog log(screen, &file, /*quiet=*/false);
  log.Write("Usage: save ID FILE");
  EXPECT_EQ(screen.Take(), "Usage: save ID FILE");
  EXPECT_THAT(file.Take(), ContainsRegex("Z Usage: save ID FILE\n$"));
}

}  // namespace
}  // namespace dryx
