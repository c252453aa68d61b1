// What --quiet hides and what --log writes.
#include "ui/console/operator_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/recording_log.h"

namespace dryx {
namespace {

using ::testing::ContainsRegex;
using testing::RecordingLog;

TEST(OperatorConsoleTest, QuietHidesTheTraceAndKeepsWhatTheOperatorActsOn) {
  const struct {
    const char* line;
    bool trace;
  } cases[] = {
      {"Job 7 acquired lock Global", true},
      {"Job 7 releasing lock Global", true},
      {"Job 12 terminating forced by STOPTHREAD...", true},
      {"Scheduler relasing lock on global", true},
      {"JobStopped_Event Detected  & Scheduler acquired lock", true},
      {"New Request has arrived...", true},
      {"Sending GETFILES command...", true},
      {"Waiting completion command...", true},
      {"Job Id = 3", true},
      {"Job stopped by scheduler, because there's a new free slave. Scheduler'last line = 4, "
       "Slave's last line = 5.",
       true},
      {"", true},
      {"New Slave arrived (127.0.0.11).", false},
      {"Slave 127.0.0.11 has failed!", false},
      {"New Request 2 (64x48) is now working...", false},
      {"Request 2 has failed, check files!", false},
      {"Request 2 has failed: scene file /a.ryx: no such file.", false},
      {"Job 7 could not be started: no thread.", false},
      {"Jobs:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTraceLine(c.line), c.trace) << c.line;

  RecordingLog screen;
  OperatorLog quiet(screen, nullptr, /*quiet=*/true);
  quiet.Write("----------------------------------\nJob Id = 1\nRequest Id = 1\n\n");
  quiet.Write("New Slave arrived (127.0.0.11).\nJob 1 acquired lock Global\n");
  EXPECT_EQ(screen.Take(), "New Slave arrived (127.0.0.11).\n");
}

TEST(OperatorConsoleTest, TheLogHasEveryLineTimestampedAndTheScreenIsUnchanged) {
  RecordingLog screen;
  RecordingLog log;
  OperatorLog console(screen, &log, /*quiet=*/false);
  console.Write("Job 1 acquired lock Global\nRequest 1 accepted.\n");
  EXPECT_EQ(screen.Take(), "Job 1 acquired lock Global\nRequest 1 accepted.\n");
  const std::string logged = log.Take();
  EXPECT_THAT(logged,
              ContainsRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z "
                            "Job 1 acquired lock Global\n"
                            "[0-9-]+ [0-9:.]+Z Request 1 accepted\\.\n$"));
  EXPECT_EQ(LogTimestamp(1'700'000'000'123), "2023-11-14 22:13:20.123Z ");
}

}  // namespace
}  // namespace dryx
