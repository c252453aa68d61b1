// The slave against a scripted coordinator on loopback: discovery, files, strips, stop,
// resends and refusals. Every test has its own addresses (slave_test_support.h).
#include <sys/stat.h>

#include <filesystem>

#include "slave_server_fixture.h"
#include "wire/failure_reason.h"

namespace dryx::slave::testing {
namespace {

constexpr char kStrip[] = "+Ispheres.RYX +W40 +H30 +SC11 +EC30 +SR1 +ER30";

TEST_F(SlaveServerTest, AnswersCallSlavesWithItsPower) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostDiscovery, [](ServerOptions& o) { o.power = 250; }));
  coordinator().Send(MakeDatagram(kCallSlaves));
  const Datagram hello = coordinator().Expect(kSlaveHello);
  EXPECT_EQ(hello.argument(), 250u);
  // Asked again, it answers again: the coordinator keeps the first power it heard.
  coordinator().Send(MakeDatagram(kCallSlaves));
  EXPECT_EQ(coordinator().Expect(kSlaveHello).argument(), 250u);
}

TEST_F(SlaveServerTest, SeveralSlavesShareTheWildcardPort) {
  // Two slaves on one host, each on its own address, both holding the wildcard socket.
  ASSERT_NO_FATAL_FAILURE(
      StartSlave(kHostWildcard, [](ServerOptions& o) { o.wildcard_socket = true; }));
  ServerOptions other = options_;
  other.address = Address("127.0.3." + std::to_string(kHostWildcard + 64));
  std::string error;
  RecordingOutput other_output{EchoedSlaveLines()};
  auto second = SlaveServer::Start(other, other_output, fake_hooks_.hooks(), error);
  ASSERT_NE(second, nullptr) << error;
  // Each still answers on its own address.
  coordinator().Send(MakeDatagram(kCallSlaves));
  EXPECT_EQ(coordinator().Expect(kSlaveHello).argument(), 100u);
}

// It pings only while it works on a job: an idle farm is silent.
TEST_F(SlaveServerTest, AnnouncesItselfAndPingsWhenTold) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostAnnounce, [](ServerOptions& o) {
    o.coordinator = Address(CoordinatorAddressText(kHostAnnounce));
    o.ping_interval_s = 1;
  }));
  EXPECT_EQ(coordinator().Expect(kSlaveHello).argument(), 100u);  // unasked
  EXPECT_FALSE(coordinator().Receive(2'500).has_value()) << "an idle slave pinged";
  auto job = OpenJob(7, {SpheresFile()}, kSendFiles);  // then waits for its RENDER
  ASSERT_NE(job, nullptr);
  coordinator().Expect(kPing, 5'000);
  coordinator().Send(MakeDatagram(kPingReply));
  EXPECT_TRUE(output_.WaitForLineContaining("PINGREPLY from"));
}

TEST_F(SlaveServerTest, ReplyToSendsEveryAnswerThere) {
  const std::string elsewhere = "127.0.3." + std::to_string(kHostReplyTo + 192);
  ASSERT_NO_FATAL_FAILURE(
      StartSlave(kHostReplyTo, [&](ServerOptions& o) { o.reply_to = Address(elsewhere); }));
  FakeCoordinator listener(Address(elsewhere), options_.address);
  coordinator().Send(MakeDatagram(kCallSlaves));
  listener.Expect(kSlaveHello);
  coordinator().Send(FakeCoordinator::GetFiles(NextSerial(), 1, {SpheresFile()}));
  listener.Expect(kSendFiles);
  auto job = coordinator().Connect();
  ASSERT_NE(job, nullptr);
  job->Upload({SpheresFile()});
  SendRender(kStrip);
  EXPECT_EQ(job->Read(ExpectedStrip(kStrip).size()), ExpectedStrip(kStrip));
  EXPECT_EQ(listener.Expect(kCompletion).argument(), 30u);
  EXPECT_FALSE(coordinator().Receive(0).has_value());
}

TEST_F(SlaveServerTest, UploadsOnceThenHasTheFiles) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostHaveFiles));
  RunJob(7, kStrip, kSendFiles);
  // The same request again: the cache holds its file, nothing is uploaded.
  RunJob(7, "+Ispheres.RYX +W40 +H30 +SC1 +EC10 +SR1 +ER30", kHaveFiles);
  // Another request, or the same one listing another size, needs the upload.
  RunJob(8, kStrip, kSendFiles);
  UploadFile changed = SpheresFile();
  changed.bytes += "\n# changed\n";
  EXPECT_EQ(AskFiles(7, {changed}).type(), kSendFiles);
}

TEST_F(SlaveServerTest, SplitsAnUploadOfSeveralFilesBySize) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostMultiFile));
  const std::vector<UploadFile> files = {
      {"C:\\scenes\\room.RYX", ReadFile(kSampleScenes + "/room.ryx"), {}},
      {"D:/shared/notes.TXT", "three\nlines\nhere\n", {}},
      {"C:\\scenes\\room-materials.INC", ReadFile(kSampleScenes + "/room-materials.inc"), {}},
      {"C:\\scenes\\empty.DAT", "", {}},
  };
  auto job = OpenJob(3, files, kSendFiles);
  ASSERT_NE(job, nullptr);
  SendRender("+Iroom.RYX +W16 +H12 +SC1 +EC16 +SR1 +ER12");
  EXPECT_EQ(job->Read(3 * 16 * 12).size(), 3u * 16 * 12);
  EXPECT_EQ(coordinator().Expect(kCompletion).argument(), 12u);
  const std::string dir = server_->cache_directory() + "/3/";
  EXPECT_EQ(ReadFile(dir + "room.RYX"), files[0].bytes);
  EXPECT_EQ(ReadFile(dir + "notes.TXT"), files[1].bytes);
  EXPECT_EQ(ReadFile(dir + "room-materials.INC"), files[2].bytes);
  EXPECT_TRUE(std::filesystem::exists(dir + "empty.DAT"));
}

TEST_F(SlaveServerTest, RefusedNamesFailTheRequestAndWriteNothingElse) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostRefusedPath));
  const char* const kRefused[] = {"", "C:\\scenes\\", "..", "/tmp/..", "C:\\a\\.", "a/"};
  uint32_t request = 1;
  for (const char* path : kRefused) {
    SCOPED_TRACE(std::string("path \"") + path + "\"");
    const std::vector<UploadFile> files = {SpheresFile(), {path, "escape attempt", {}}};
    auto job = OpenJob(request++, files, kSendFiles);
    ASSERT_NE(job, nullptr);
    SendRender("+Ispheres.RYX +W4 +H4 +SC1 +EC4 +SR1 +ER4");
    EXPECT_EQ(coordinator().Expect(kRequestFailed).argument(), 0u);
    EXPECT_TRUE(job->EndsNow());  // no rows: the coordinator must not wait for them
  }
  EXPECT_GE(output_.CountContaining("failed: "), 6);
  // After all that the slave still works.
  RunJob(request, kStrip);
  // The cache holds one directory per request with the scene in it, and nothing else.
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(server_->cache_directory())) {
    SCOPED_TRACE(entry.path().string());
    if (entry.is_directory()) {
      EXPECT_EQ(entry.path().parent_path(), server_->cache_directory());
    } else {
      EXPECT_EQ(entry.path().filename(), "spheres.RYX");
    }
  }
}

TEST_F(SlaveServerTest, StreamsTheStripsBytes) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostStripBytes));
  RunJob(1, kStrip);
  RunJob(1, "+Ispheres.RYX +W40 +H30 +SC31 +EC40 +SR5 +ER9 +AA0.1");
  RunJob(1, "+Ispheres.RYX +W40 +H30 +SC40 +EC40 +SR30 +ER30");
}

TEST_F(SlaveServerTest, RendersInParallelButSendsInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostThreads, [](ServerOptions& o) { o.threads = 4; }));
  RunJob(1, "+Ispheres.RYX +W40 +H30 +SC1 +EC40 +SR1 +ER30 +AA0.05");
}

TEST_F(SlaveServerTest, AnEmptyStripSendsNoBytesAndCompletesAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostEmptyStrip));
  // The scheduler's empty strip of a slave whose share is 0: columns 51 to 50 of 50.
  auto job = OpenJob(1, {SpheresFile()});
  ASSERT_NE(job, nullptr);
  SendRender("+Ispheres.RYX +W50 +H30 +SC51 +EC50 +SR1 +ER30");
  EXPECT_EQ(coordinator().Expect(kCompletion).argument(), 0u);
  EXPECT_TRUE(job->EndsNow());
}

class StoppableServerTest : public SlaveServerTest {
 protected:
  ServerHooks hooks() override { return blocking_.hooks(); }
  BlockingHooks blocking_{4};  // rows 1 to 4 go at once, row 5 waits to be stopped
};

TEST_F(StoppableServerTest, StopThreadEndsAfterTheRowInProgress) {
  ASSERT_NO_FATAL_FAILURE(
      StartSlave(kHostStopThread, [](ServerOptions& o) { o.faults.row_delay_ms = 1; }));
  auto job = OpenJob(1, {SpheresFile()});
  ASSERT_NE(job, nullptr);
  const std::string text = "+Ispheres.RYX +W40 +H30 +SC1 +EC20 +SR11 +ER30";
  SendRender(text);
  const std::vector<uint8_t> expected = ExpectedStrip(text);
  const size_t row = 3 * 20;
  std::vector<uint8_t> got = job->Read(4 * row);
  ASSERT_EQ(got.size(), 4 * row);
  const Datagram stop = MakeDatagram(kStopThread, 9001);
  coordinator().Send(stop);
  // Row 15 is held in progress until the stop. It may still come; nothing after it does.
  const std::vector<uint8_t> rest = job->Read(expected.size());
  got.insert(got.end(), rest.begin(), rest.end());
  ASSERT_EQ(got.size() % row, 0u);
  const uint32_t rows = static_cast<uint32_t>(got.size() / row);
  EXPECT_GE(rows, 4u);
  EXPECT_LE(rows, 5u);
  EXPECT_EQ(got, std::vector<uint8_t>(expected.begin(), expected.begin() + rows * row));
  EXPECT_EQ(coordinator().Expect(kCompletion).argument(), 10 + rows);
  // The STOPTHREAD resent is answered again, the same way.
  coordinator().Send(stop);
  EXPECT_EQ(coordinator().Expect(kCompletion).argument(), 10 + rows);
  coordinator().ExpectNothingPending();
}

TEST_F(StoppableServerTest, CoordinatorClosingAfterStopThreadGetsOneReply) {
  // What a coordinator does: STOPTHREAD, then at once close the stream, then wait.
  ASSERT_NO_FATAL_FAILURE(
      StartSlave(kHostClosedByCoordinator, [](ServerOptions& o) { o.faults.row_delay_ms = 1; }));
  auto job = OpenJob(1, {SpheresFile()});
  ASSERT_NE(job, nullptr);
  SendRender("+Ispheres.RYX +W40 +H30 +SC1 +EC40 +SR1 +ER30");
  EXPECT_EQ(job->Read(4 * 3 * 40).size(), 4u * 3 * 40);
  job->Close();
  coordinator().Send(MakeDatagram(kStopThread, 77));
  const Datagram done = coordinator().Expect(kCompletion);
  EXPECT_GE(done.argument(), 4u);
  EXPECT_LE(done.argument(), 5u);
  coordinator().ExpectNothingPending();
}

TEST_F(SlaveServerTest, StopThreadBeforeRenderSendsNoRows) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostStopBeforeRender));
  auto job = OpenJob(1, {SpheresFile()});
  ASSERT_NE(job, nullptr);
  coordinator().Send(MakeDatagram(kStopThread, 500));
  ASSERT_TRUE(output_.WaitForLineContaining("STOPTHREAD serial 500"));
  SendRender("+Ispheres.RYX +W40 +H30 +SC1 +EC40 +SR6 +ER30");
  EXPECT_EQ(coordinator().Expect(kCompletion).argument(), 5u);
  EXPECT_TRUE(job->EndsNow());
}

TEST_F(SlaveServerTest, AResentCommandIsAnsweredAgainWithoutRedoingIt) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostResend));
  const Datagram getfiles = FakeCoordinator::GetFiles(NextSerial(), 4, {SpheresFile()});
  coordinator().Send(getfiles);
  const Datagram first = coordinator().Expect(kSendFiles);
  coordinator().Send(getfiles);  // its answer was "lost": the same 320 bytes again
  EXPECT_EQ(coordinator().Expect(kSendFiles), first);
  EXPECT_EQ(output_.CountContaining("answering SENDFILES"), 1);  // one job, not two
  auto job = coordinator().Connect();
  ASSERT_NE(job, nullptr);
  job->Upload({SpheresFile()});
  const Datagram render = SendRender(kStrip);
  const std::vector<uint8_t> expected = ExpectedStrip(kStrip);
  EXPECT_EQ(job->Read(expected.size()), expected);
  const Datagram done = coordinator().Expect(kCompletion);
  coordinator().Send(render);  // the completion was "lost"
  EXPECT_EQ(coordinator().Expect(kCompletion), done);
  EXPECT_TRUE(job->EndsNow());  // no second stream of rows
  EXPECT_EQ(output_.CountContaining("Rendering rows"), 1);
}

// The coordinator saw its stop request only after the last row had left: its STOPTHREAD finds
// the completion reply already sent. A second reply would reach the coordinator as the answer
// of the slave's next job, so only a resent copy (the first reply was lost) is answered.
TEST_F(SlaveServerTest, AStopThreadAfterTheCompletionIsNotAnsweredTwice) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostStopAfterEnd));
  auto job = OpenJob(1, {SpheresFile()});
  ASSERT_NE(job, nullptr);
  SendRender(kStrip);
  const std::vector<uint8_t> expected = ExpectedStrip(kStrip);
  EXPECT_EQ(job->Read(expected.size()), expected);
  const Datagram done = coordinator().Expect(kCompletion);
  const Datagram stop = MakeDatagram(kStopThread, 4242);
  coordinator().Send(stop);
  ASSERT_TRUE(output_.WaitForLineContaining("its completion reply already went"));
  coordinator().ExpectNothingPending();
  coordinator().Send(stop);  // resent: the first completion reply was "lost"
  EXPECT_EQ(coordinator().Expect(kCompletion), done);
}

TEST_F(SlaveServerTest, ASceneThatCannotBeReadFailsTheRequest) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostBadScene));
  auto job =
      OpenJob(1, {{"C:\\x\\broken.RYX", "camera pos 0 0 0 look 0 0 1 fov 45\nsphere ?\n", {}}});
  ASSERT_NE(job, nullptr);
  SendRender("+Ibroken.RYX +W8 +H8 +SC1 +EC8 +SR3 +ER8");
  // The reason goes with the reply, after the argument, as the slave prints it.
  const Datagram failed = coordinator().Expect(kRequestFailed);
  EXPECT_EQ(failed.argument(), 2u);
  EXPECT_EQ(ReadReason(failed), "broken.RYX:2: unknown property \"?\" for sphere");
  EXPECT_TRUE(job->EndsNow());
  EXPECT_TRUE(output_.WaitForLineContaining("Request 1 failed: " + ReadReason(failed)));
  // A main file that was never uploaded fails the same way.
  job = OpenJob(2, {SpheresFile()});
  SendRender("+Imissing.RYX +W8 +H8 +SC1 +EC8 +SR1 +ER8");
  EXPECT_EQ(ReadReason(coordinator().Expect(kRequestFailed)), "no file \"missing.RYX\"");
  EXPECT_TRUE(job->EndsNow());
}

TEST_F(SlaveServerTest, CommandsItCannotParseFailTheRequest) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostBadRender));
  const char* const kBad[] = {
      "",
      "+W40 +H30 +SC1 +EC40 +SR1 +ER30",                       // no +I
      "+Ispheres.RYX +W40 +H30 +SC1 +EC40 +SR1",               // no +ER
      "+Ispheres.RYX +W40 +H30 +SC1 +EC40 +SR1 +ER30 +ER30",   // twice
      "+Ispheres.RYX +W40 +H30 +SC1 +EC40 +SR1 +ER30 +XY3",    // unknown
      "+Ispheres.RYX +W40 +H30 +SC0 +EC40 +SR1 +ER30",         // column 0
      "+Ispheres.RYX +W40 +H30 +SC20 +EC10 +SR1 +ER30",        // reversed
      "+Ispheres.RYX +W40 +H30 +SC1 +EC41 +SR1 +ER30",         // past the width
      "+Ispheres.RYX +W40 +H30 +SC1 +EC40 +SR31 +ER30 +AA-1",  // negative threshold
      "+Ispheres.RYX +W99999 +H30 +SC1 +EC40 +SR1 +ER30",      // huge
      "+Ispheres.RYX +W4x0 +H30 +SC1 +EC40 +SR1 +ER30",        // not a number
      "+I.. +W40 +H30 +SC1 +EC40 +SR1 +ER30",                  // not a file name
  };
  uint32_t request = 1;
  for (const char* text : kBad) {
    SCOPED_TRACE(std::string("command \"") + text + "\"");
    auto job = OpenJob(request++, {SpheresFile()});
    ASSERT_NE(job, nullptr);
    SendRender(text);
    coordinator().Expect(kRequestFailed);
    EXPECT_TRUE(job->EndsNow());
  }
  // A RENDER whose text has no end within the Datagram.
  auto job = OpenJob(request, {SpheresFile()});
  Datagram raw = MakeDatagram(kRender, NextSerial());
  std::fill(raw.bytes.begin() + kRenderTextOffset, raw.bytes.end(), 'A');
  coordinator().Send(raw);
  coordinator().Expect(kRequestFailed);
  EXPECT_TRUE(job->EndsNow());
  EXPECT_EQ(output_.CountContaining("bad RENDER command"), static_cast<int>(std::size(kBad)) + 1);
}

TEST_F(SlaveServerTest, RenderWithoutAJobFails) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostRenderWithoutJob));
  SendRender(kStrip);
  EXPECT_EQ(coordinator().Expect(kRequestFailed).argument(), 0u);
}

TEST_F(SlaveServerTest, RefusesMalformedDatagramsWithOneLineEach) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostBadDatagrams));
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"one byte", {3}},
      {"319 bytes", std::vector<uint8_t>(319, 0)},
      {"321 bytes", std::vector<uint8_t>(321, 0)},
      {"2000 bytes", std::vector<uint8_t>(2000, 0xFF)},
  };
  for (uint32_t type : {0u, 4u, 11u, 12u, 15u, 99u, 0xFFFFFFFFu}) {
    Datagram d = MakeDatagram(type);
    cases.push_back({"unknown type", {d.bytes.begin(), d.bytes.end()}});
  }
  Datagram past = MakeDatagram(kGetFiles, 1);
  past.bytes[kGetFilesCountOffset] = 200;  // 200 entries cannot fit
  std::fill(past.bytes.begin() + kGetFilesEntriesOffset, past.bytes.end(), 'x');
  cases.push_back({"GETFILES count past the payload", {past.bytes.begin(), past.bytes.end()}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = output_.CountContaining("Refused");
    coordinator().SendRaw(c.bytes);
    coordinator().ExpectNothingPending();  // no answer, and the slave still answers
    EXPECT_EQ(output_.CountContaining("Refused"), before + 1);
  }
}

TEST_F(SlaveServerTest, AnUploadThatEndsEarlyFailsTheRequest) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostShortUpload));
  UploadFile cut = SpheresFile();
  cut.listed_size = static_cast<uint32_t>(cut.bytes.size() + 1000);
  auto job = OpenJob(5, {cut}, kSendFiles);
  ASSERT_NE(job, nullptr);
  job->Close();
  ASSERT_TRUE(output_.WaitForLineContaining("Upload failed: the upload ended after"));
  SendRender(kStrip);
  coordinator().Expect(kRequestFailed);
  // The incomplete file is not taken for a cached one.
  EXPECT_EQ(AskFiles(5, {cut}).type(), kSendFiles);
}

TEST_F(StoppableServerTest, ANewGetFilesGivesTheRunningJobUp) {
  ASSERT_NO_FATAL_FAILURE(
      StartSlave(kHostNewGetFiles, [](ServerOptions& o) { o.faults.row_delay_ms = 1; }));
  auto old_job = OpenJob(1, {SpheresFile()});
  ASSERT_NE(old_job, nullptr);
  SendRender("+Ispheres.RYX +W40 +H30 +SC1 +EC40 +SR1 +ER30");
  EXPECT_EQ(old_job->Read(4 * 3 * 40).size(), 4u * 3 * 40);
  // The coordinator gave that job up and sends its next one.
  auto job = OpenJob(2, {SpheresFile()}, kSendFiles);
  ASSERT_NE(job, nullptr);
  EXPECT_TRUE(old_job->EndsNow());
  EXPECT_TRUE(output_.WaitForLineContaining("Giving up the job of request 1"));
  SendRender("+Ispheres.RYX +W40 +H30 +SC1 +EC5 +SR1 +ER3");
  EXPECT_EQ(job->Read(3 * 5 * 3), ExpectedStrip("+Ispheres.RYX +W40 +H30 +SC1 +EC5 +SR1 +ER3"));
  EXPECT_EQ(coordinator().Expect(kCompletion).argument(), 3u);
}

// QUIT is the coordinator leaving: the slave stays up, idle, and the next coordinator on
// another address takes it with a call.
TEST_F(SlaveServerTest, QuitLeavesTheSlaveUpForTheNextCoordinator) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostQuit));
  EXPECT_FALSE(server_->Wait(0));
  RunJob(1, kStrip, kSendFiles);
  coordinator().Send(MakeDatagram(kQuit));
  ASSERT_TRUE(output_.WaitForLineContaining("staying up, idle, for the next one"));
  EXPECT_FALSE(server_->Wait(0));
  coordinator_ = std::make_unique<FakeCoordinator>(
      Address("127.0.3." + std::to_string(kHostQuit + 192)), options_.address);
  next_serial_ = 1;
  coordinator().ExpectNothingPending();
  RunJob(1, kStrip, kSendFiles);
}

TEST_F(SlaveServerTest, QuitAndKillSaysSoAndEndsTheWait) {
  ASSERT_NO_FATAL_FAILURE(StartSlave(kHostQuitAndKill));
  coordinator().Send(MakeDatagram(kQuitAndKill));
  EXPECT_TRUE(server_->Wait(10'000));
  EXPECT_EQ(output_.CountContaining("QUITANDKILL from 127.0.3."), 1);
  EXPECT_EQ(output_.CountContaining("nothing else is shut down"), 1);
}

}  // namespace
}  // namespace dryx::slave::testing
