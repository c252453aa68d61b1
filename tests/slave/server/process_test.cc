// The dryx-slave program itself, run through the SlaveProcess fixture: start-up, exit codes,
// dying on purpose, and --render-to.
#include <filesystem>

#include "fake_coordinator.h"
#include "slave_test_support.h"
#include "testing/slave_process.h"

namespace dryx::slave::testing {
namespace {

using dryx::testing::SlaveProcess;

// Null when the start failed. EXPECT records the failure without returning, since the fatal ASSERT
// macros need a void function, so callers check the pointer themselves before using it.
std::unique_ptr<SlaveProcess> MustStart(Host host, std::vector<std::string> args = {}) {
  std::string error;
  auto p = SlaveProcess::Start({.address = SlaveAddressText(host), .args = std::move(args)}, error);
  EXPECT_NE(p, nullptr) << error;
  return p;
}

// QUIT leaves the program running, idle; QUITANDKILL then ends it with 0.
TEST(SlaveProcessTest, AnswersStaysUpOnQuitAndEndsWithZeroOnQuitAndKill) {
  auto slave = MustStart(kHostProcessQuit, {"--power", "321"});
  ASSERT_NE(slave, nullptr);
  FakeCoordinator coordinator(Address(CoordinatorAddressText(kHostProcessQuit)),
                              Address(slave->address()));
  coordinator.Send(MakeDatagram(kCallSlaves));
  EXPECT_EQ(coordinator.Expect(kSlaveHello).argument(), 321u);
  coordinator.Send(MakeDatagram(kQuit));
  // Waiting for this line shows that QUIT has been handled before the second call goes out; the
  // answer to that call then comes from a slave that was told to quit.
  EXPECT_TRUE(slave->WaitForOutput("staying up, idle, for the next one", 10'000));
  coordinator.Send(MakeDatagram(kCallSlaves));
  EXPECT_EQ(coordinator.Expect(kSlaveHello).argument(), 321u);
  EXPECT_FALSE(slave->WaitForExit(0).has_value());
  coordinator.Send(MakeDatagram(kQuitAndKill));
  // WaitForExit gives an optional, and an empty one never equals 0, so a slave that fails to exit
  // within the limit fails here too.
  EXPECT_EQ(slave->WaitForExit(10'000), 0);
}

TEST(SlaveProcessTest, QuitAndKillSaysSoAndQuitsWithZero) {
  auto slave = MustStart(kHostProcessReady);
  ASSERT_NE(slave, nullptr);
  FakeCoordinator coordinator(Address(CoordinatorAddressText(kHostProcessReady)),
                              Address(slave->address()));
  coordinator.Send(MakeDatagram(kQuitAndKill));
  EXPECT_EQ(slave->WaitForExit(10'000), 0);
  EXPECT_EQ(slave->CountOutput("nothing else is shut down"), 1);
}

TEST(SlaveProcessTest, DieAfterRowsEndsTheProcessMidStrip) {
  auto slave = MustStart(kHostProcessDie, {"--die-after-rows", "2"});
  ASSERT_NE(slave, nullptr);
  FakeCoordinator coordinator(Address(CoordinatorAddressText(kHostProcessDie)),
                              Address(slave->address()));
  const UploadFile scene{"C:\\s\\spheres.RYX", ReadFile(kSampleScenes + "/spheres.ryx"), {}};
  Datagram getfiles = FakeCoordinator::GetFiles(1, 1, {scene});
  coordinator.Send(getfiles);
  coordinator.Expect(kSendFiles);
  auto job = coordinator.Connect();
  ASSERT_NE(job, nullptr);
  job->Upload({scene});
  coordinator.Send(FakeCoordinator::Render(2, "+Ispheres.RYX +W20 +H10 +SC1 +EC20 +SR1 +ER10"));
  // Asks for all ten rows, 3 * 20 * 10 = 600 bytes, but expects only 120: two rows of 20 pixels at
  // 3 bytes each, after which the stream ends with the process.
  EXPECT_EQ(job->Read(3 * 20 * 10).size(), 3u * 20 * 2);
  EXPECT_EQ(slave->WaitForExit(10'000), kDieExitCode);
  // Checked only after the exit, when the process can send nothing more, so a wait of 0 is enough.
  EXPECT_FALSE(coordinator.Receive(0).has_value());  // no completion reply
}

TEST(SlaveProcessTest, ASecondSlaveOnTheSameAddressFailsToStart) {
  auto first = MustStart(kHostProcessTwoOnOneAddress);
  ASSERT_NE(first, nullptr);
  std::string error;
  // The program is expected to fail, yet the test needs a process object to read its exit code and
  // output from, so a null here means something other than the refused address.
  auto second = SlaveProcess::Launch({.address = first->address()}, error);
  ASSERT_NE(second, nullptr) << error;
  EXPECT_EQ(second->WaitForExit(10'000), 1);
  EXPECT_EQ(second->CountOutput("cannot listen on " + first->address()), 1);
}

TEST(SlaveProcessTest, SigtermEndsItCleanlyAndRemovesItsTemporaryCache) {
  std::string error;
  // No --cache: the slave makes a temporary one.
  auto slave = SlaveProcess::Launch(
      {.address = "", .args = {"--address", SlaveAddressText(kHostProcessSignal), "--no-wildcard"}},
      error);
  ASSERT_NE(slave, nullptr) << error;
  // The cache path is read from the output next, so the slave must have got as far as its ready
  // line first.
  ASSERT_TRUE(slave->WaitForOutput("Slave ready on", 10'000));
  const std::string out = slave->Output();
  const size_t at = out.find("cache ");
  ASSERT_NE(at, std::string::npos);
  // Takes the text between "cache " (6 characters) and the end of its line. With "cache /tmp/x" at
  // 0 and the newline at 12, the length is 12 - 0 - 6 = 6, giving "/tmp/x".
  const std::string cache = out.substr(at + 6, out.find('\n', at) - at - 6);
  // Without this check, a wrongly parsed path would pass the test for removal at the end.
  EXPECT_TRUE(std::filesystem::is_directory(cache)) << cache;
  slave->Signal(SIGTERM);
  EXPECT_EQ(slave->WaitForExit(10'000), 0);
  EXPECT_EQ(slave->CountOutput("Stopped by signal 15"), 1);
  EXPECT_FALSE(std::filesystem::exists(cache)) << cache;
}

TEST(SlaveProcessTest, BadUsageExitsWithTwo) {
  // Each entry has one thing wrong; those after the first carry a well-formed address so that it
  // cannot be what is refused.
  const std::vector<std::vector<std::string>> kBad = {
      {"--address", "127.0.0.300"},
      {"--address", "127.0.3.250", "--power", "0"},
      {"--address", "127.0.3.250", "--threads", "many"},
      {"--address", "127.0.3.250", "--render-to", "out.png"},
      {"--address", "127.0.3.250", "no-such-scene.ryx"},
      {"--address", "127.0.3.250", "--no-such-option"},
  };
  for (const auto& args : kBad) {
    SCOPED_TRACE(args.back());
    std::string error;
    auto p = SlaveProcess::Launch({.address = "", .args = args}, error);
    ASSERT_NE(p, nullptr) << error;
    EXPECT_EQ(p->WaitForExit(10'000), 2);
    EXPECT_FALSE(p->Output().empty());
  }
}

// The parameter is a scene's file name within kSampleScenes, without a directory.
class RenderToTest : public ::testing::TestWithParam<std::string> {};

// The PNG's width and height, from its IHDR chunk; zeros when it is not a PNG.
std::pair<uint32_t, uint32_t> PngSize(const std::string& bytes) {
  static const std::string kSignature = "\x89PNG\r\n\x1a\n";
  // The size check comes first because the later reads reach byte 23: 8 bytes of signature, 4 of
  // chunk length, 4 of chunk type, then 4 each of width and height.
  if (bytes.size() < 24 || bytes.compare(0, 8, kSignature) != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  // PNG numbers are big-endian: 00 00 00 30 gives 48. The cast to uint8_t must come first, since a
  // signed char of 0x89 would otherwise widen to 0xFFFFFF89 and spoil the higher bytes.
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
  };
  return {u32(16), u32(20)};
}

TEST_P(RenderToTest, WritesAPngOfTheScene) {
  const std::string scene = kSampleScenes + "/" + GetParam();
  // A writable array, because mkdtemp replaces the XXXXXX in place; the fresh directory keeps
  // parallel runs apart.
  char dir[] = "/tmp/dryx-render-to-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + "/out.png";
  std::string error;
  auto p = SlaveProcess::Launch(
      {.address = "",
       .args = {"--render-to", out, scene, "--width", "48", "--height", "36", "--aa", "0.2"}},
      error);
  ASSERT_NE(p, nullptr) << error;
  EXPECT_EQ(p->WaitForExit(60'000), 0);
  // Width and height differ so that swapping them would show.
  EXPECT_EQ(PngSize(ReadFile(out)), std::make_pair(48u, 36u));
  std::filesystem::remove_all(dir);
}

TEST(RenderToErrorTest, ASceneThatCannotBeReadExitsWithOne) {
  std::string error;
  auto p = SlaveProcess::Launch(
      {.address = "", .args = {"--render-to", "/tmp/never-written.png", "/nonexistent/x.ryx"}},
      error);
  ASSERT_NE(p, nullptr) << error;
  EXPECT_EQ(p->WaitForExit(10'000), 1);
  EXPECT_FALSE(std::filesystem::exists("/tmp/never-written.png"));
}

// Every sample scene except the include-only materials file.
std::vector<std::string> SampleScenes() {
  // Runs while the tests are being registered, so a new .ryx file in the directory gets its own
  // test without a change here.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(kSampleScenes)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() == ".ryx" && name.find("-materials") == std::string::npos) {
      names.push_back(name);
    }
  }
  // Directory iteration has no fixed order; sorting keeps the order of the tests the same from run
  // to run.
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(SampleScenes, RenderToTest, ::testing::ValuesIn(SampleScenes()),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, and no duplicates: "two-lights.ryx" becomes "two_lights".
                           // Scenes differing only in '-' against '_' would therefore clash.
                           std::string n = info.param.substr(0, info.param.find('.'));
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace dryx::slave::testing
