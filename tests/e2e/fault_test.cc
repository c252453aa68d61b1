// Slaves that fail in the middle of their strip, each beside a healthy slave: the request
// still ends with the exact picture, the lists empty, the surviving slaves idle and no runner
// left.
#include "e2e/e2e_fixture.h"

namespace dryx::e2e {
namespace {

constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 240;

struct FaultCase {
  const char* name;
  Site test;                         // the test's loopback addresses
  std::vector<std::string> args;     // the faulty slave's fault option
  const char* failed_line;           // the faulty slave's job as the Jobs list shows it failed
  std::vector<std::string> console;  // lines that tell how the fault was seen ("%s": the slave)
  bool survives;                     // the faulty slave stays in the table, idle
  int exit_code = -1;                // the faulty slave's process ends with it (-1: it runs on)
};

// Test names and failure messages show the case by its name.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

std::string WithSlave(std::string line, const std::string& slave) {
  const size_t at = line.find("%s");
  if (at != std::string::npos) line.replace(at, 2, slave);
  return line;
}

class EndToEndFaultTest : public CoordinatorTest,
                          public ::testing::WithParamInterface<FaultCase> {};

TEST_P(EndToEndFaultTest, TheRequestEndsExactAfterTheFault) {
  REQUIRE_SLAVE_BINARY();
  const FaultCase& c = GetParam();
  StartCoordinator(c.test);
  SlaveProcess* faulty = StartSlave(0, 100, c.args);
  ASSERT_NE(faulty, nullptr);
  StartSlave(1, 100);
  const uint32_t id = Submit(RoomScene(), kWidth, kHeight);
  ASSERT_TRUE(WaitFinished(id));
  ExpectPictureExact(id, RoomScene(), kWidth, kHeight);

  EXPECT_TRUE(observer_.EverAdded(ListId::kJobs, c.failed_line));
  for (const std::string& line : c.console) {
    EXPECT_TRUE(console_.HasLine(WithSlave(line, faulty->address()))) << line;
  }
  std::vector<std::pair<uint32_t, uint32_t>> survivors = {{SlaveAddress(c.test, 1), 100}};
  if (c.survives) survivors.push_back({SlaveAddress(c.test, 0), 100});
  ExpectQuiet(survivors);
  if (c.exit_code >= 0) {
    const std::optional<int> exit_code = faulty->WaitForExit(kQuietMs);
    ASSERT_TRUE(exit_code.has_value());
    EXPECT_FALSE(faulty->EndedBySignal());
    EXPECT_EQ(*exit_code, c.exit_code);
  }
}

const FaultCase kFaults[] = {
    // The process ends after 40 rows: the stream ends, no completion reply comes.
    {"DiesMidStrip",
     Site::kFaultDies,
     {"--die-after-rows", "40"},
     "Job 1 (0,0)->(159,239) of Request 1 [FAILED]",
     {"Slave %s has failed!"},
     false,
     3},
    // The stream is closed after 40 rows, then the completion reply comes: the rows received
    // stay, the job resumes at row 40 (on the same slave, which has the files already).
    {"ClosesItsStreamEarly",
     Site::kFaultClosesStream,
     {"--close-after-rows", "40"},
     "Job 1 (0,40)->(159,239) of Request 1 [FAILED]",
     {"Already have files..."},
     true},
    // No more rows and no answers, the stream left open: the strip stopped moving, so it is
    // taken back with the 40 rows that came.
    {"HangsWithItsStreamOpen",
     Site::kFaultHangs,
     {"--hang-after-rows", "40"},
     "Job 1 (0,40)->(159,239) of Request 1 [FAILED]",
     {"Slave %s stopped sending its strip: its rows from 40 go elsewhere.", "Slave %s has failed!"},
     false},
    // SLAVEFAILED after 40 rows: the listener ends the job at once and prints the reason the
    // slave gave with it.
    {"ReportsSlaveFailed",
     Site::kFaultReportsFailed,
     {"--report-failed-after-rows", "40"},
     "Job 1 (0,0)->(159,239) of Request 1 [FAILED]",
     {"Slave %s said it has failed.",
      "Slave %s gave its reason: told to fail after 40 rows (--report-failed-after-rows)"},
     false},
};

INSTANTIATE_TEST_SUITE_P(Faults, EndToEndFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace dryx::e2e
