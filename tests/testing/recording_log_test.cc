// The test kit's recording log, on which the suites' exact line checks rest.
#include "testing/recording_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace dryx::testing {
namespace {

using std::chrono::milliseconds;

// The recording log keeps writes, whole text and complete lines apart: a line still without
// its end is not a line, and Print adds the end.
TEST(RecordingConsoleTest, WritesTextAndLines) {
  RecordingLog console;
  dryx::Log& coordinator_side = console;
  slave::SlaveOutput& slave_side = console;
  coordinator_side.Write("Job Id = 1\nSlave: ");
  coordinator_side.Printf("%s\n", "127.0.0.11");
  slave_side.Print("Slave ready on 127.0.0.11");
  coordinator_side.Write("partial");
  EXPECT_EQ(console.writes(), (std::vector<std::string>{"Job Id = 1\nSlave: ", "127.0.0.11\n",
                                                        "Slave ready on 127.0.0.11\n", "partial"}));
  EXPECT_EQ(console.Lines(), (std::vector<std::string>{"Job Id = 1", "Slave: 127.0.0.11",
                                                       "Slave ready on 127.0.0.11"}));
  EXPECT_TRUE(console.HasLine("Slave: 127.0.0.11"));
  EXPECT_FALSE(console.HasLine("partial"));
  EXPECT_TRUE(console.HasWrite("127.0.0.11\n"));
  EXPECT_EQ(console.CountContaining("127.0.0.11"), 2);
  EXPECT_FALSE(console.WaitForLineContaining("partial", milliseconds(10)));
  coordinator_side.Write(" line\n");
  EXPECT_TRUE(console.WaitForLineContaining("partial line", milliseconds(0)));
  EXPECT_EQ(console.Take(),
            "Job Id = 1\nSlave: 127.0.0.11\nSlave ready on 127.0.0.11\npartial line\n");
  EXPECT_EQ(console.text(), "");
  EXPECT_TRUE(console.Lines().empty());
}

// Each write keeps its level; the slave's lines are at the operator level.
TEST(RecordingLogTest, WritesKeepTheirLevels) {
  RecordingLog log;
  slave::SlaveOutput& slave_side = log;
  log.Trace("Job %u acquired lock Global\n", 1u);
  log.Printf("Request %u accepted.\n", 1u);
  slave_side.Print("Slave ready");
  log.WriteTrace("Sending files...\n");
  EXPECT_EQ(log.WritesAt(Level::kTrace),
            (std::vector<std::string>{"Job 1 acquired lock Global\n", "Sending files...\n"}));
  EXPECT_EQ(log.WritesAt(Level::kOperator),
            (std::vector<std::string>{"Request 1 accepted.\n", "Slave ready\n"}));
  log.Clear();
  EXPECT_TRUE(log.WritesAt(Level::kTrace).empty());
}

}  // namespace
}  // namespace dryx::testing
