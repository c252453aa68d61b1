// Whole requests on reference slaves: the split by power, the picture as the slaves render it,
// the console story of one job and the level of each of its lines, the lists at the end, and the
// failure caption.
#include "e2e/e2e_fixture.h"

namespace dryx::e2e {
namespace {

class EndToEndRenderTest : public CoordinatorTest {
 protected:
  // The banner block of job `job_id`: seven lines, from the dashes before its "Job Id" line
  // to the blank line (empty when there is none).
  std::vector<std::string> BannerOf(uint32_t job_id) {
    const std::vector<std::string> lines = console_.Lines();
    const std::string id_line = "Job Id = " + std::to_string(job_id);
    for (size_t i = 1; i + 6 <= lines.size(); ++i) {
      if (lines[i] == id_line) return {lines.begin() + (i - 1), lines.begin() + (i + 6)};
    }
    return {};
  }
  // The lines written at `level`, in order.
  std::vector<std::string> LinesAt(Level level) {
    std::vector<std::string> lines;
    for (const std::string& w : console_.WritesAt(level)) {
      for (size_t start = 0; start < w.size();) {
        const size_t end = w.find('\n', start);
        if (end == std::string::npos) break;
        lines.push_back(w.substr(start, end - start));
        start = end + 1;
      }
    }
    return lines;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static std::vector<std::string> Banner(uint32_t job_id, uint32_t request_id,
                                         const std::string& rectangle, uint32_t slave) {
    const std::string dashes(34, '-');
    return {dashes,
            "Job Id = " + std::to_string(job_id),
            "Request Id = " + std::to_string(request_id),
            "Rectangle " + rectangle,
            "Slave: " + DottedAddress(slave),
            dashes,
            ""};
  }
};

// Part of the picture per power: 160, 160 and 320 of 640 columns, one job per slave in the
// order the slaves arrived, each over every row; the picture is the slave's own whole render.
TEST_F(EndToEndRenderTest, ThreeSlavesShareThePictureByPowerAndItIsExact) {
  REQUIRE_SLAVE_BINARY();
  StartCoordinator(Site::kRenderByPower);
  StartSlave(0, 100);
  StartSlave(1, 100);
  StartSlave(2, 200);
  const uint32_t id = Submit(RoomScene(), 640, 480);
  ASSERT_EQ(id, 1u);
  ASSERT_TRUE(WaitFinished(id));
  ExpectPictureExact(id, RoomScene(), 640, 480);

  EXPECT_TRUE(console_.HasLine("New Request 1 (640x480) is now working..."));
  EXPECT_TRUE(observer_.EverAdded(ListId::kRequests, "Request 1 (640x480) [WORKING]"));
  const struct {
    uint32_t job;
    const char* rectangle;
    const char* strip;
  } kJobs[] = {{1, "(0,0) -> (159,479)", "(0,0)->(159,479)"},
               {2, "(160,0) -> (319,479)", "(160,0)->(319,479)"},
               {3, "(320,0) -> (639,479)", "(320,0)->(639,479)"}};
  for (const auto& j : kJobs) {
    SCOPED_TRACE("job " + std::to_string(j.job));
    const std::string line = "Job " + std::to_string(j.job) + " " + j.strip + " of Request 1";
    EXPECT_TRUE(observer_.EverAdded(ListId::kJobs, line + " [WORKING]"));
    EXPECT_TRUE(observer_.EverAdded(ListId::kJobs, line + " [DONE]"));
    EXPECT_EQ(BannerOf(j.job),
              Banner(j.job, 1, j.rectangle, SlaveAddress(Site::kRenderByPower, j.job - 1)));
  }
  EXPECT_EQ(observer_.Added(ListId::kJobs).size(), 6u) << "no other job was made";
  EXPECT_GE(observer_.repaints(id), 480u);
  ExpectQuiet({{SlaveAddress(Site::kRenderByPower, 0), 100},
               {SlaveAddress(Site::kRenderByPower, 1), 100},
               {SlaveAddress(Site::kRenderByPower, 2), 200}});
}

// One job from its banner to its release of the Global lock, in the console's order; then the
// lists are as they were before the request, the slave idle again ("ADDR power = N [IDLE]").
TEST_F(EndToEndRenderTest, ConsoleTellsAJobsLifeInOrder) {
  REQUIRE_SLAVE_BINARY();
  StartCoordinator(Site::kRenderConsoleLife);
  StartSlave(0, 100);
  const uint32_t id = Submit(SpheresScene(), 160, 120);
  ASSERT_TRUE(WaitFinished(id));
  ExpectPictureExact(id, SpheresScene(), 160, 120);

  EXPECT_EQ(BannerOf(1),
            Banner(1, id, "(0,0) -> (159,119)", SlaveAddress(Site::kRenderConsoleLife, 0)));
  const std::vector<std::string> story = {"Job Id = 1",
                                          "Sending GETFILES command...",
                                          "Received answer to GETFILES...",
                                          "Sending files...",
                                          "Starting to read bitmap from network.",
                                          "Finished reading bitmap from network.",
                                          "Waiting completion command...",
                                          "Received completion command.",
                                          "Job 1 terminating ...",
                                          "Job 1 acquired lock Global",
                                          "Job 1 releasing lock Global"};
  const std::vector<std::string> lines = console_.Lines();
  size_t next = 0;
  for (const std::string& l : lines) {
    if (next < story.size() && l == story[next]) ++next;
  }
  EXPECT_EQ(next, story.size()) << "missing or out of order: \""
                                << story[std::min(next, story.size() - 1)] << "\"";
  EXPECT_EQ(console_.CountContaining("Job stopped by scheduler"), 0);
  EXPECT_TRUE(observer_.EverAdded(
      ListId::kSlaves,
      DottedAddress(SlaveAddress(Site::kRenderConsoleLife, 0)) + " power = 100 [WORKING]"));
  ExpectQuiet({{SlaveAddress(Site::kRenderConsoleLife, 0), 100}});

  // The job's story is trace (--quiet hides it), its banner one write of its own; what the
  // operator acts on is not.
  const std::vector<std::string> trace = LinesAt(Level::kTrace);
  const std::vector<std::string> shown = LinesAt(Level::kOperator);
  for (const std::string& l : story) EXPECT_TRUE(Has(trace, l)) << l;
  const std::vector<std::string> banner = BannerOf(1);
  std::string block;
  for (const std::string& l : banner) block += l + "\n";
  EXPECT_TRUE(console_.HasWrite(block));
  EXPECT_TRUE(Has(trace, "New Request has arrived..."));
  for (const std::string& l : shown) {
    EXPECT_FALSE(Has(trace, l)) << l;
    EXPECT_FALSE(l.empty()) << "a blank line shown to the operator";
  }
  EXPECT_TRUE(Has(shown, "New Slave arrived (" +
                             DottedAddress(SlaveAddress(Site::kRenderConsoleLife, 0)) + ")."));
  EXPECT_TRUE(Has(shown, "New Request 1 (160x120) is now working..."));
}

// A slave that cannot render the request answers RENDER with REQUESTFAILED: the preview's
// caption says so, and the job, the request and the slave end as after any completion.
TEST_F(EndToEndRenderTest, RequestFailedSetsTheFailureCaption) {
  REQUIRE_SLAVE_BINARY();
  StartCoordinator(Site::kRenderFailedCaption);
  StartSlave(0, 100, {"--request-failed"});
  const uint32_t id = Submit(SpheresScene(), 64, 48);
  ASSERT_TRUE(WaitFinished(id));
  EXPECT_EQ(observer_.captions(id), std::vector<std::string>{"Request " + std::to_string(id) +
                                                             " has failed, check files!"});
  EXPECT_TRUE(observer_.EverAdded(ListId::kJobs, "Job 1 (0,0)->(63,47) of Request 1 [DONE]"));
  ExpectQuiet({{SlaveAddress(Site::kRenderFailedCaption, 0), 100}});
}

}  // namespace
}  // namespace dryx::e2e
