// The protocol as a slave sees it, against scripted slaves: the exact bytes of GETFILES, the
// upload and RENDER; HAVEFILES; answers that come only to a resent copy; a datagram too long
// for the listener; SLAVEFAILED from a slave in the middle of a strip.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/e2e_fixture.h"

namespace dryx::e2e {
namespace {

constexpr int kWaitMs = 10'000;
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 48;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The path as the wire carries it: "\" as the separator, the last four characters upper-cased.
std::string Wire(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  for (size_t i = path.size() - 4; i < path.size(); ++i)
    path[i] = static_cast<char>(toupper(path[i]));
  return path;
}

void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// GETFILES as the layout defines it, built by hand.
std::vector<uint8_t> ExpectedGetFiles(uint32_t serial, uint32_t request_id,
                                      const std::vector<std::string>& files) {
  std::vector<uint8_t> b(kDatagramSize, 0);
  PutU32(b, 0, serial);
  PutU32(b, 4, 3);
  PutU32(b, 8, request_id);
  b[12] = static_cast<uint8_t>(files.size());
  size_t at = 13;
  for (const std::string& f : files) {
    PutU32(b, at, static_cast<uint32_t>(std::filesystem::file_size(f)));
    const std::string w = Wire(f);
    std::copy(w.begin(), w.end(), b.begin() + static_cast<long>(at) + 4);
    at += 4 + w.size() + 1;
  }
  return b;
}

std::vector<uint8_t> ExpectedRender(uint32_t serial, const std::string& text) {
  std::vector<uint8_t> b(kDatagramSize, 0);
  PutU32(b, 0, serial);
  PutU32(b, 4, 10);
  std::copy(text.begin(), text.end(), b.begin() + 8);
  return b;
}

class EndToEndProtocolTest : public CoordinatorTest {
 protected:
  static CoordinatorOptions QuickResends() {
    CoordinatorOptions o = ShortOptions();
    o.timeouts.reply_wait_ms = 500;
    return o;
  }

  // The `nth` command of `type` that reached `s`: 320 bytes from the coordinator's address.
  testing::ReceivedDatagram Command(testing::ScriptedSlave& s, uint32_t type, size_t nth) {
    std::optional<testing::ReceivedDatagram> d = s.WaitFor(type, nth, kWaitMs);
    EXPECT_TRUE(d.has_value()) << "no command " << nth << " of type " << type;
    if (!d) return {};
    EXPECT_EQ(d->full_length, kDatagramSize);
    EXPECT_EQ(DottedAddress(d->from.address), DottedAddress(CoordinatorAddress(site_)));
    return *d;
  }

  // The rest of a job after its GETFILES was answered: the connection, the upload when
  // `upload` is given, RENDER, every row of the whole kWidth x kHeight picture, the completion.
  // Returns the RENDER that came.
  testing::ReceivedDatagram ServeRows(testing::ScriptedSlave& s, size_t render_nth,
                                      const std::string* upload, uint8_t salt) {
    std::unique_ptr<testing::JobStream> job = s.Accept(kWaitMs);
    EXPECT_NE(job, nullptr) << "the job did not connect";
    if (!job) return {};
    if (upload) {
      const std::vector<uint8_t> got = job->Read(upload->size(), kWaitMs);
      EXPECT_EQ(std::string(got.begin(), got.end()), *upload) << "the upload";
    }
    const testing::ReceivedDatagram render = Command(s, kRender, render_nth);
    for (uint32_t y = 0; y < kHeight; ++y) {
      EXPECT_TRUE(job->Send(PatternRow(y, 0, kWidth - 1, salt), kWaitMs));
    }
    std::vector<uint8_t> extra;
    EXPECT_TRUE(job->EndsWithin(kWaitMs, &extra))
        << "the coordinator sent " << extra.size() << " bytes besides the upload";
    s.Reply(kCompletion, kHeight, render.datagram().serial());
    return render;
  }

  void ExpectPatternPicture(uint32_t request_id, uint8_t salt) {
    CoordinatorTest::ExpectPatternPicture(request_id, kWidth, kHeight, salt);
  }

  std::string RoomUpload() {
    std::string all;
    for (const std::string& f : RoomScene().files) all += FileBytes(f);
    return all;
  }
};

// Byte for byte: GETFILES with both scene files (sizes, wire paths, NULs, zeros), the upload
// after SENDFILES (the files back to back, nothing else), RENDER with the command line and its
// anti-aliasing part; the rows land in the picture unchanged.
TEST_F(EndToEndProtocolTest, GetFilesUploadAndRenderAreExactOnTheWire) {
  StartCoordinator(Site::kProtocolWire);
  testing::ScriptedSlave& s = AddScripted(0, 100);
  const uint32_t id = Submit(RoomScene(), kWidth, kHeight, "0.3");
  ASSERT_EQ(id, 1u);

  const testing::ReceivedDatagram getfiles = Command(s, kGetFiles, 1);
  EXPECT_EQ(getfiles.bytes, ExpectedGetFiles(1, 1, RoomScene().files));
  EXPECT_EQ(getfiles.bytes[4], 3);
  EXPECT_EQ(getfiles.bytes[12], 2);
  s.Reply(kSendFiles, 0, 1);
  const std::string upload = RoomUpload();
  const testing::ReceivedDatagram render = ServeRows(s, 1, &upload, 0);
  EXPECT_EQ(render.bytes, ExpectedRender(2, "+Iroom.RYX +W64 +H48 +SC1 +EC64 +SR1 +ER48 +AA0.3"));

  ASSERT_TRUE(WaitFinished(id));
  ExpectPatternPicture(id, 0);
  EXPECT_TRUE(console_.HasLine("Sending files..."));
  EXPECT_EQ(s.CountOf(kGetFiles), 1u);
  EXPECT_EQ(s.CountOf(kRender), 1u);
  ExpectQuiet({{s.address(), 100}});
}

// The second request with the same files: the slave answers HAVEFILES, and nothing at all goes
// over the job's connection (the coordinator closes it with not one byte sent).
TEST_F(EndToEndProtocolTest, HaveFilesOnASecondRequestSendsNothingOnTheConnection) {
  StartCoordinator(Site::kProtocolHaveFiles);
  testing::ScriptedSlave& s = AddScripted(0, 100);
  const uint32_t first = Submit(RoomScene(), kWidth, kHeight);
  (void)Command(s, kGetFiles, 1);
  s.Reply(kSendFiles);
  const std::string upload = RoomUpload();
  (void)ServeRows(s, 1, &upload, 1);
  ASSERT_TRUE(WaitFinished(first));

  const uint32_t second = Submit(RoomScene(), kWidth, kHeight);
  ASSERT_EQ(second, 2u);
  const testing::ReceivedDatagram getfiles = Command(s, kGetFiles, 2);
  EXPECT_EQ(getfiles.bytes, ExpectedGetFiles(3, 2, RoomScene().files));
  s.Reply(kHaveFiles);
  const testing::ReceivedDatagram render = ServeRows(s, 2, nullptr, 2);
  EXPECT_EQ(render.bytes, ExpectedRender(4, "+Iroom.RYX +W64 +H48 +SC1 +EC64 +SR1 +ER48"));
  ASSERT_TRUE(WaitFinished(second));
  ExpectPatternPicture(second, 2);
  EXPECT_EQ(console_.CountContaining("Already have files..."), 1);
  EXPECT_EQ(console_.CountContaining("Sending files..."), 1);
  ExpectQuiet({{s.address(), 100}});
}

// GETFILES and RENDER each answered only when their second copy comes: the copies are the
// first ones byte for byte, the job goes on and the request is finished. No third copy is sent.
TEST_F(EndToEndProtocolTest, AnAnswerToTheSecondCopyIsTaken) {
  StartCoordinator(Site::kProtocolSecondCopy, QuickResends());
  testing::ScriptedSlave& s = AddScripted(0, 100);
  const uint32_t id = Submit(RoomScene(), kWidth, kHeight);
  const testing::ReceivedDatagram getfiles = Command(s, kGetFiles, 1);
  EXPECT_EQ(Command(s, kGetFiles, 2).bytes, getfiles.bytes);
  s.Reply(kHaveFiles);

  std::unique_ptr<testing::JobStream> job = s.Accept(kWaitMs);
  ASSERT_NE(job, nullptr);
  const testing::ReceivedDatagram render = Command(s, kRender, 1);
  for (uint32_t y = 0; y < kHeight; ++y)
    ASSERT_TRUE(job->Send(PatternRow(y, 0, kWidth - 1, 3), kWaitMs));
  EXPECT_TRUE(job->EndsWithin(kWaitMs));
  EXPECT_EQ(Command(s, kRender, 2).bytes, render.bytes);
  s.Reply(kCompletion, kHeight);

  ASSERT_TRUE(WaitFinished(id));
  ExpectPatternPicture(id, 3);
  EXPECT_EQ(s.CountOf(kGetFiles), 2u);
  EXPECT_EQ(s.CountOf(kRender), 2u);
  ExpectQuiet({{s.address(), 100}});
}

// An answer that comes only after the third copy is too late: the job has failed, the slave is
// gone from the table and the list, and the late answer reaches nobody. The slave, back again,
// gets the job anew with a fresh GETFILES (a new serial) and finishes it.
TEST_F(EndToEndProtocolTest, AnAnswerOnlyToTheThirdCopyComesTooLate) {
  StartCoordinator(Site::kProtocolThirdCopy, QuickResends());
  testing::ScriptedSlave& s = AddScripted(0, 100);
  const uint32_t id = Submit(RoomScene(), kWidth, kHeight);
  const testing::ReceivedDatagram first = Command(s, kGetFiles, 1);
  EXPECT_EQ(Command(s, kGetFiles, 2).bytes, first.bytes);
  EXPECT_EQ(Command(s, kGetFiles, 3).bytes, first.bytes);
  const std::string name = DottedAddress(s.address());
  ASSERT_TRUE(WaitConsole("Slave " + name + " has failed!", kWaitMs));
  ASSERT_TRUE(WaitListed(ListId::kJobs, "Job 1 (0,0)->(63,47) of Request 1 [FAILED]"));
  ASSERT_TRUE(Until([&] { return Lines(ListId::kSlaves).empty(); }, kWaitMs));
  EXPECT_EQ(coordinator().SlaveCount(), 0);
  EXPECT_TRUE(Listed(ListId::kRequests, "Request 1 (64x48) [WORKING]"));

  s.Reply(kHaveFiles, 0, first.datagram().serial());  // late: dropped by the listener
  s.Announce(CoordinatorAddress(Site::kProtocolThirdCopy), 100);
  const testing::ReceivedDatagram again = Command(s, kGetFiles, 4);
  EXPECT_EQ(again.datagram().serial(), 2u);
  EXPECT_TRUE(std::equal(again.bytes.begin() + 4, again.bytes.end(), first.bytes.begin() + 4));
  s.Reply(kHaveFiles);
  (void)ServeRows(s, 1, nullptr, 4);
  ASSERT_TRUE(WaitFinished(id));
  ExpectPatternPicture(id, 4);
  EXPECT_EQ(console_.CountContaining("Received answer to GETFILES..."), 1);
  ExpectQuiet({{s.address(), 100}});
}

// A datagram of 400 bytes is reported ("Errore 90 su recvfrom (-1)", 90 being EMSGSIZE) and
// dropped, even one that starts like SLAVEHELLO; the listener goes on and admits the next slave.
TEST_F(EndToEndProtocolTest, AnOversizedDatagramLeavesTheListenerRunning) {
  StartCoordinator(Site::kProtocolOversized);
  scripted_.push_back(
      std::make_unique<testing::ScriptedSlave>(SlaveAddress(Site::kProtocolOversized, 0)));
  testing::ScriptedSlave& s = *scripted_.back();
  ASSERT_EQ(s.error(), "");
  s.set_coordinator(CoordinatorAddress(Site::kProtocolOversized));
  std::vector<uint8_t> stray(400, 0xAB);
  Datagram hello = MakeDatagram(kSlaveHello);
  hello.set_argument(7);
  std::copy(hello.bytes.begin(), hello.bytes.end(), stray.begin());
  s.SendRaw(stray);
  ASSERT_TRUE(WaitConsole("Errore 90 su recvfrom (-1)", kWaitMs));
  s.Announce(CoordinatorAddress(Site::kProtocolOversized), 5);
  EXPECT_TRUE(WaitListed(ListId::kSlaves, DottedAddress(s.address()) + ", power = 5 [IDLE]"));
  EXPECT_EQ(Lines(ListId::kSlaves).size(), 1u);
  EXPECT_EQ(console_.CountContaining("Errore"), 1);
}

// SLAVEFAILED from a slave in the middle of its strip: its job fails at once ([FAILED], the
// runner ended, its connection closed), the slave leaves the table and the list, and the next
// slave renders the whole strip again.
TEST_F(EndToEndProtocolTest, SlaveFailedFromABusySlaveFailsItsJobAndRemovesIt) {
  StartCoordinator(Site::kProtocolSlaveFailed);
  testing::ScriptedSlave& failing = AddScripted(0, 100);
  const uint32_t id = Submit(RoomScene(), kWidth, kHeight);
  (void)Command(failing, kGetFiles, 1);
  failing.Reply(kHaveFiles);
  std::unique_ptr<testing::JobStream> job = failing.Accept(kWaitMs);
  ASSERT_NE(job, nullptr);
  (void)Command(failing, kRender, 1);
  for (uint32_t y = 0; y < 10; ++y)
    ASSERT_TRUE(job->Send(PatternRow(y, 0, kWidth - 1, 5), kWaitMs));
  failing.Reply(kSlaveFailed);

  const std::string name = DottedAddress(failing.address());
  ASSERT_TRUE(WaitConsole("Slave " + name + " said it has failed.", kWaitMs));
  EXPECT_TRUE(WaitListed(ListId::kJobs, "Job 1 (0,0)->(63,47) of Request 1 [FAILED]"));
  EXPECT_TRUE(Lines(ListId::kSlaves).empty());
  EXPECT_EQ(coordinator().SlaveCount(), 0);
  EXPECT_TRUE(job->EndsWithin(kWaitMs)) << "the failed job's connection is closed";
  EXPECT_TRUE(Until([&] { return store().runners.running() == 0; }, kWaitMs));
  EXPECT_FALSE(observer_.EverAdded(ListId::kJobs, "Job 1 (0,0)->(63,47) of Request 1 [DONE]"));

  testing::ScriptedSlave& next = AddScripted(1, 100);
  (void)Command(next, kGetFiles, 1);
  next.Reply(kHaveFiles);
  const testing::ReceivedDatagram render = ServeRows(next, 1, nullptr, 6);
  EXPECT_EQ(render.bytes, ExpectedRender(4, "+Iroom.RYX +W64 +H48 +SC1 +EC64 +SR1 +ER48"));
  ASSERT_TRUE(WaitFinished(id));
  ExpectPatternPicture(id, 6);
  ExpectQuiet({{next.address(), 100}});
}

}  // namespace
}  // namespace dryx::e2e
