// A coordinator that restarts counts request ids and serials from 1 again: the slave must not
// take its first commands for resends of the old run's, nor its files for the old run's files
// of the same name and size. And a RENDER that finds upload bytes still missing fails at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "slave_server_fixture.h"

namespace dryx::slave::testing {
namespace {

constexpr char kStrip[] = "+Ispheres.RYX +W40 +H30 +SC11 +EC30 +SR1 +ER30";

// The sample scene with another background: the same size in bytes, other pixels.
UploadFile EditedSpheres() {
  UploadFile f{"C:\\scenes\\spheres.RYX", ReadFile(kSampleScenes + "/spheres.ryx"), {}};
  const std::string from = "background 0.55 0.7 0.95";
  const size_t at = f.bytes.find(from);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) f.bytes.replace(at, from.size(), "background 0.95 0.7 0.55");
  return f;
}

// A directory holding `file` under its base name, for the expected render; removed at the end.
class SceneDirectory {
 public:
  SceneDirectory(const std::string& name, const UploadFile& file)
      : path_(std::filesystem::path(::testing::TempDir()) / ("dryx-restart-" + name)) {
    std::filesystem::create_directories(path_);
    std::ofstream(path_ / "spheres.ryx", std::ios::binary) << file.bytes;
  }
  ~SceneDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

enum class Sign { kCallSlaves, kSerialsGoBack, kAnotherCoordinator };

struct RestartCase {
  const char* what;
  Host host;
  Sign sign;
};

class RestartedCoordinatorTest : public SlaveServerTest,
                                 public ::testing::WithParamInterface<RestartCase> {};

// The old run renders request 1; the new run, on whichever sign of a restart, lists request 1
// again with an edited file of the same size. The slave must ask for the bytes and render the
// new scene: answering HAVEFILES (or taking the commands for resends) renders the old one.
TEST_P(RestartedCoordinatorTest, TheNewRunsFilesAreUploadedAndRendered) {
  const RestartCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartSlave(c.host));
  RunJob(1, kStrip, kSendFiles);  // serials 1 and 2
  switch (c.sign) {
    case Sign::kCallSlaves:  // serials go on: only the call tells
      coordinator().ExpectNothingPending();
      break;
    case Sign::kSerialsGoBack:  // no call: the same address counts from 1 again
      next_serial_ = 1;
      break;
    case Sign::kAnotherCoordinator:  // on another address, counting from 1; it has to call
      coordinator_ = std::make_unique<FakeCoordinator>(
          Address("127.0.3." + std::to_string(c.host + 192)), options_.address);
      next_serial_ = 1;
      coordinator().ExpectNothingPending();
      break;
  }
  const UploadFile edited = EditedSpheres();
  const SceneDirectory scene(c.what, edited);
  const std::vector<uint8_t> expected = ExpectedStrip(kStrip, scene.path());
  ASSERT_NE(expected, ExpectedStrip(kStrip));  // the edit shows in the strip

  auto job = OpenJob(1, {edited}, kSendFiles);
  ASSERT_NE(job, nullptr);
  const Datagram render = SendRender(kStrip);
  EXPECT_EQ(job->Read(expected.size()), expected);
  const Datagram done = coordinator().Expect(kCompletion);
  EXPECT_EQ(done.serial(), render.serial());
  EXPECT_EQ(output_.CountContaining("Rendering rows"), 2);
  EXPECT_EQ(output_.CountContaining("the coordinator may have restarted"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Signs, RestartedCoordinatorTest,
    ::testing::Values(RestartCase{"CallSlaves", kHostRestartByCall, Sign::kCallSlaves},
                      RestartCase{"SerialsGoBack", kHostRestartBySerial, Sign::kSerialsGoBack},
                      RestartCase{"AnotherCoordinator", kHostRestartByAddress,
                                  Sign::kAnotherCoordinator}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.what; });

// A CALLSLAVES also reaches a slave whose job runs on: forgetting the resend log must not cost
// that job its resends. Its RENDER and STOPTHREAD, repeated after the call, are answered again
// with the completion reply, and nothing is rendered twice.
TEST_F(SlaveServerTest, ACallDoesNotCostTheRunningJobItsResends) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostResendAfterCall));
  auto job = OpenJob(3, {SpheresFile()}, kSendFiles);
  ASSERT_NE(job, nullptr);
  const Datagram render = SendRender(kStrip);
  const std::vector<uint8_t> expected = ExpectedStrip(kStrip);
  EXPECT_EQ(job->Read(expected.size()), expected);
  const Datagram done = coordinator().Expect(kCompletion);
  const Datagram stop = MakeDatagram(kStopThread, 77);
  coordinator().Send(stop);  // too late to stop anything: not answered
  ASSERT_TRUE(output_.WaitForLineContaining("its completion reply already went"));

  coordinator().ExpectNothingPending();  // the call; the log is forgotten
  coordinator().Send(render);            // the completion was "lost"
  EXPECT_EQ(coordinator().Expect(kCompletion), done);
  coordinator().Send(stop);
  EXPECT_EQ(coordinator().Expect(kCompletion), done);
  EXPECT_TRUE(job->EndsNow());
  EXPECT_EQ(output_.CountContaining("Rendering rows"), 1);
}

// Bytes of an upload whose GETFILES was answered before a forget may belong to the old run: they
// are rendered for that job but never make a later GETFILES answer HAVEFILES.
TEST_F(SlaveServerTest, AnUploadBegunBeforeACallIsNotTrustedLater) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostUploadAcrossCall));
  EXPECT_EQ(AskFiles(2, {SpheresFile()}).type(), kSendFiles);
  auto job = coordinator().Connect();
  ASSERT_NE(job, nullptr);
  coordinator().ExpectNothingPending();
  job->Upload({SpheresFile()});
  SendRender(kStrip);
  const std::vector<uint8_t> expected = ExpectedStrip(kStrip);
  EXPECT_EQ(job->Read(expected.size()), expected);
  coordinator().Expect(kCompletion);
  job.reset();
  EXPECT_EQ(AskFiles(2, {SpheresFile()}).type(), kSendFiles);
}

// The coordinator sends RENDER only after the whole upload. A stream that stays open but brings
// no more bytes is answered with REQUESTFAILED within moments, and the stream closed, instead of
// leaving the job to its 120 s limit.
TEST_F(SlaveServerTest, ARenderWhileUploadBytesAreMissingFailsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostMissingBytes));
  UploadFile cut = SpheresFile();
  cut.listed_size = static_cast<uint32_t>(cut.bytes.size() + 1000);
  auto job = OpenJob(6, {cut}, kSendFiles);  // uploads the bytes it has; the stream stays open
  ASSERT_NE(job, nullptr);
  const Datagram render = SendRender(kStrip);
  const Datagram failed = coordinator().Expect(kRequestFailed, 3 * kMissingBytesGraceMs);
  EXPECT_EQ(failed.serial(), render.serial());
  EXPECT_TRUE(job->EndsNow());
  EXPECT_TRUE(output_.WaitForLineContaining("1000 of"));
  EXPECT_EQ(AskFiles(6, {cut}).type(), kSendFiles);  // the short file is not taken for cached
}

// A RENDER that comes while the last bytes are still on their way does not cut them off.
TEST_F(SlaveServerTest, ARenderBeforeTheLastUploadBytesWaitsForThem) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostLateUploadBytes));
  const UploadFile file = SpheresFile();
  UploadFile head = file;
  head.bytes.resize(file.bytes.size() / 2);
  UploadFile tail = file;
  tail.bytes.erase(0, head.bytes.size());
  const Datagram answer = AskFiles(7, {file});
  ASSERT_EQ(answer.type(), kSendFiles);
  auto job = coordinator().Connect();
  ASSERT_NE(job, nullptr);
  job->Upload({head});
  SendRender(kStrip);
  ASSERT_TRUE(output_.WaitForLineContaining("RENDER serial"));
  job->Upload({tail});
  const std::vector<uint8_t> expected = ExpectedStrip(kStrip);
  EXPECT_EQ(job->Read(expected.size()), expected);
  coordinator().Expect(kCompletion);
}

// A connection of a job that the coordinator gave up before the slave took it (its request failed
// at upload) is still waiting, closed, when the next job's GETFILES comes. The next job takes
// its own connection, not that one: else every later job would be one connection behind.
TEST_F(SlaveServerTest, AConnectionOfAnEarlierJobIsNotTakenForTheNextOne) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostStaleConnection));
  coordinator().Connect().reset();
  auto job = OpenJob(3, {SpheresFile()}, kSendFiles);
  ASSERT_NE(job, nullptr);
  SendRender(kStrip);
  const std::vector<uint8_t> expected = ExpectedStrip(kStrip);
  EXPECT_EQ(job->Read(expected.size()), expected);
  coordinator().Expect(kCompletion);
  EXPECT_TRUE(output_.WaitForLineContaining("connection(s) of an earlier job dropped"));
}

}  // namespace
}  // namespace dryx::slave::testing
