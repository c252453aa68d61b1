// The fault options, each doing what it says, against the coordinator stand-in. --die-after-rows
// ends the process, so here its hook only notes the exit; slave_process_test.cc runs the real one.
#include "slave_server_fixture.h"
#include "wire/failure_reason.h"

namespace dryx::slave::testing {
namespace {

constexpr char kTenRows[] = "+Ispheres.RYX +W40 +H30 +SC1 +EC20 +SR3 +ER12";
constexpr size_t kRowBytes = 3 * 20;

using FaultTest = SlaveServerTest;

TEST_F(FaultTest, DelaysGrowWithTheStripsWidth) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostPixelDelay, [](ServerOptions& o) {
    o.faults.pixel_delay_us = 7;
    o.faults.row_delay_ms = 2;
  }));
  RunJob(1, kTenRows);
  // One feigned delay per row: 7 us for each of its 20 pixels and 2 ms for the row.
  EXPECT_EQ(fake_hooks_.sleeps(), std::vector<int64_t>(10, 7 * 20 + 2000));
  RunJob(1, "+Ispheres.RYX +W40 +H30 +SC1 +EC40 +SR1 +ER1");
  EXPECT_EQ(fake_hooks_.sleeps().back(), 7 * 40 + 2000);
}

TEST_F(FaultTest, CloseAfterRowsEndsTheStreamThenCompletes) {
  ASSERT_NO_FATAL_FAILURE(
      StartSlave(kHostCloseAfter, [](ServerOptions& o) { o.faults.close_after_rows = 3; }));
  auto job = OpenJob(1, {SpheresFile()});
  ASSERT_NE(job, nullptr);
  SendRender(kTenRows);
  const std::vector<uint8_t> expected = ExpectedStrip(kTenRows);
  EXPECT_EQ(job->Read(expected.size()),
            std::vector<uint8_t>(expected.begin(), expected.begin() + 3 * kRowBytes));
  EXPECT_EQ(coordinator().Expect(kCompletion).argument(), 5u);  // rows 3, 4, 5
}

TEST_F(FaultTest, DieAfterRowsExitsWithoutAReply) {
  ASSERT_NO_FATAL_FAILURE(
      StartSlave(kHostDieAfterInProcess, [](ServerOptions& o) { o.faults.die_after_rows = 2; }));
  auto job = OpenJob(1, {SpheresFile()});
  ASSERT_NE(job, nullptr);
  SendRender(kTenRows);
  EXPECT_EQ(job->Read(10 * kRowBytes).size(), 2 * kRowBytes);
  EXPECT_EQ(fake_hooks_.exit_codes(), std::vector<int>{kDieExitCode});
  coordinator().ExpectNothingPending();
}

TEST_F(FaultTest, HangAfterRowsStopsSendingAndAnswering) {
  ASSERT_NO_FATAL_FAILURE(
      StartSlave(kHostHangAfter, [](ServerOptions& o) { o.faults.hang_after_rows = 2; }));
  auto job = OpenJob(1, {SpheresFile()});
  ASSERT_NE(job, nullptr);
  SendRender(kTenRows);
  EXPECT_EQ(job->Read(2 * kRowBytes).size(), 2 * kRowBytes);
  ASSERT_TRUE(output_.WaitForLineContaining("Hanging after 2 rows"));
  coordinator().Send(MakeDatagram(kCallSlaves));
  ASSERT_TRUE(output_.WaitForLineContaining("Hanging: a datagram from"));
  EXPECT_FALSE(coordinator().Receive(0).has_value());
  // The connection stayed open all along: it ends only when the slave is stopped.
  server_->Stop();
  EXPECT_TRUE(job->EndsNow());
}

TEST_F(FaultTest, ReportFailedAfterRowsSendsSlaveFailed) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(
      kHostReportFailed, [](ServerOptions& o) { o.faults.report_failed_after_rows = 4; }));
  auto job = OpenJob(1, {SpheresFile()});
  ASSERT_NE(job, nullptr);
  SendRender(kTenRows);
  EXPECT_EQ(job->Read(10 * kRowBytes).size(), 4 * kRowBytes);
  EXPECT_EQ(ReadReason(coordinator().Expect(kSlaveFailed)),
            "told to fail after 4 rows (--report-failed-after-rows)");
  coordinator().ExpectNothingPending();  // no completion reply after it
  // The slave goes on serving: its next job works.
  RunJob(1, "+Ispheres.RYX +W40 +H30 +SC1 +EC20 +SR1 +ER3");
}

TEST_F(FaultTest, IgnoreCopiesDropsTheFirstCopiesOfEachCommand) {
  ASSERT_NO_FATAL_FAILURE(
      StartSlave(kHostIgnoreCopies, [](ServerOptions& o) { o.faults.ignore_copies = 1; }));
  const Datagram getfiles = FakeCoordinator::GetFiles(NextSerial(), 1, {SpheresFile()});
  coordinator().Send(getfiles);
  ASSERT_TRUE(output_.WaitForLineContaining("Ignoring copy 1 of GETFILES"));
  EXPECT_FALSE(coordinator().Receive(0).has_value());
  coordinator().Send(getfiles);  // the coordinator's resend is the one answered
  coordinator().Expect(kSendFiles);
  auto job = coordinator().Connect();
  ASSERT_NE(job, nullptr);
  job->Upload({SpheresFile()});
  const Datagram render = FakeCoordinator::Render(NextSerial(), kTenRows);
  coordinator().Send(render);
  ASSERT_TRUE(output_.WaitForLineContaining("Ignoring copy 1 of RENDER"));
  coordinator().Send(render);
  EXPECT_EQ(job->Read(10 * kRowBytes), ExpectedStrip(kTenRows));
  EXPECT_EQ(coordinator().Expect(kCompletion).argument(), 12u);
  // CALLSLAVES is not a job command: always answered.
  coordinator().ExpectNothingPending();
}

TEST_F(FaultTest, RequestFailedAnswersEveryRenderSo) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostRequestFailedOption,
                                     [](ServerOptions& o) { o.faults.request_failed = true; }));
  for (uint32_t request : {1u, 2u}) {
    auto job = OpenJob(request, {SpheresFile()}, kSendFiles);
    ASSERT_NE(job, nullptr);
    SendRender(kTenRows);
    EXPECT_EQ(coordinator().Expect(kRequestFailed).argument(), 2u);
    EXPECT_TRUE(job->EndsNow());
  }
  EXPECT_EQ(output_.CountContaining("--request-failed"), 2);
}

}  // namespace
}  // namespace dryx::slave::testing
