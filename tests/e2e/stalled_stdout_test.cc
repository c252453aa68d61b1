// A standard output that nobody reads stalls nothing: the coordinator prints to the queued
// console on a pipe that is full from the start, and a whole request on two reference slaves
// still renders to the end, exactly, while every line it printed waits in the queue. Once a
// reader comes, the lines arrive, each job's in the order it printed them.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "platform/queued_writer.h"
#include "platform/stalled_pipe.h"

namespace dryx::e2e {
namespace {

constexpr Site kTest = Site::kStalledStdout;  // this file's loopback addresses

class StalledStdoutTest : public CoordinatorTest {
 protected:
  // As StartCoordinator, with `out` as the coordinator's console.
  void StartCoordinatorPrintingTo(Log& out) {
    site_ = kTest;
    CoordinatorOptions o = ShortOptions();
    o.bind_address = CoordinatorAddress(kTest);
    o.broadcast_address = SlaveAddress(kTest, 0);
    o.log = &out;
    o.errors = &console_;
    coordinator_ = std::make_unique<Coordinator>(o, observer_);
    ASSERT_TRUE(coordinator_->Start());
  }

  void TearDown() override {
    if (coordinator_) coordinator_->Shutdown();
    coordinator_.reset();  // it prints to stdout_, which goes first otherwise
    CoordinatorTest::TearDown();
  }

  static std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // The index after `story` found in `lines` as a subsequence, or the index of the first
  // missing line in `story`.
  static size_t FoundInOrder(const std::vector<std::string>& lines,
                             const std::vector<std::string>& story) {
    size_t next = 0;
    for (const std::string& l : lines) {
      if (next < story.size() && l == story[next]) ++next;
    }
    return next;
  }

  testing::StalledPipe pipe_;
  std::unique_ptr<QueuedWriter> stdout_;
};

TEST_F(StalledStdoutTest, RequestRendersExactlyWhileNobodyReadsTheConsole) {
  REQUIRE_SLAVE_BINARY();
  ASSERT_TRUE(pipe_.ok());
  stdout_ = std::make_unique<QueuedWriter>(pipe_.write_fd());
  StartCoordinatorPrintingTo(*stdout_);
  StartSlave(0, 100);
  StartSlave(1, 200);
  const uint32_t id = Submit(SpheresScene(), 240, 160);
  ASSERT_EQ(id, 1u);
  ASSERT_TRUE(WaitFinished(id)) << "the request stalled behind the console";
  ExpectPictureExact(id, SpheresScene(), 240, 160);
  ExpectQuiet({{SlaveAddress(kTest, 0), 100}, {SlaveAddress(kTest, 1), 200}});
  coordinator_->Shutdown();
  coordinator_.reset();

  // Not one byte could leave while the request ran: everything printed is still queued.
  const uint64_t queued = stdout_->QueuedBytesForTest();
  EXPECT_GT(queued, 0u);
  pipe_.StartReading(kQuietMs);
  ASSERT_TRUE(stdout_->Flush(kQuietMs));
  stdout_.reset();
  const std::string delivered = pipe_.Finish();
  EXPECT_EQ(delivered.size(), queued) << "every queued byte arrives, and only those";

  const std::vector<std::string> lines = SplitLines(delivered);
  for (const int job : {1, 2}) {
    SCOPED_TRACE("job " + std::to_string(job));
    const std::string j = std::to_string(job);
    const std::vector<std::string> story = {"New Request 1 (240x160) is now working...",
                                            "Job Id = " + j,
                                            "Request Id = 1",
                                            "Job " + j + " terminating ...",
                                            "Job " + j + " acquired lock Global",
                                            "Job " + j + " releasing lock Global"};
    const size_t found = FoundInOrder(lines, story);
    EXPECT_EQ(found, story.size())
        << "missing or out of order: \"" << story[std::min(found, story.size() - 1)] << "\"\n"
        << delivered;
  }
}

}  // namespace
}  // namespace dryx::e2e
