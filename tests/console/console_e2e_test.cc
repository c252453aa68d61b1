// End to end through the console: the coordinator program, driven on its standard input, renders
// a scene with an include on two reference slaves, and the saved picture equals the slave's own
// render of the whole scene. Everything runs on 127.0.5.40 to 127.0.5.42; the slaves announce
// themselves to the coordinator, so no call and no broadcast goes out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "console/console_test_support.h"
#include "testing/child_process.h"
#include "testing/slave_process.h"

namespace dryx {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The coordinator binds to this address and each slave gets it as its --coordinator value, so both
// sides must use the same constant to meet.
constexpr const char* kCoordinatorAddress = "127.0.5.40";

class ConsoleEndToEndTest : public ::testing::Test {
 protected:
  ConsoleEndToEndTest() {
    // The process id keeps two test programs running at once from sharing a directory.
    dir_ =
        std::filesystem::temp_directory_path() / ("dryx_console_e2e_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  // The body runs before the members are destroyed, so the directory goes while the process
  // objects still exist.
  ~ConsoleEndToEndTest() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // The coordinator program on its console, up once it printed its listening line.
  bool StartCoordinator() {
    std::string error;
    coordinator_ =
        testing::ChildProcess::Start({.args = {DRYX_COORDINATOR_BIN, "--console", "--bind",
                                               kCoordinatorAddress, "--broadcast", "127.0.5.255"},
                                      .input = true,
                                      .ready_text = "UDP port 14896.\n",
                                      .ready_timeout = 30s},
                                     error);
    // ASSERT_NE would not compile here, because it returns void from a function that returns bool.
    // The failure is recorded and the false result lets the caller's ASSERT_TRUE end the test.
    EXPECT_NE(coordinator_, nullptr) << error;
    return coordinator_ != nullptr;
  }
  bool StartSlave(const std::string& address, int power) {
    std::string error;
    auto slave = testing::SlaveProcess::Start(
        {.address = address,
         .args = {"--power", std::to_string(power), "--coordinator", kCoordinatorAddress}},
        error);
    EXPECT_NE(slave, nullptr) << error;
    if (slave == nullptr) return false;
    // The fixture takes ownership, so the slave object outlives this call and the test can wait
    // for its exit later.
    slaves_.push_back(std::move(slave));
    return true;
  }

  std::filesystem::path dir_;
  std::unique_ptr<testing::ChildProcess> coordinator_;
  std::vector<std::unique_ptr<testing::SlaveProcess>> slaves_;
};

TEST_F(ConsoleEndToEndTest, TwoSlavesRenderTheSceneAsOneSlaveAlone) {
  const std::string scenes = std::string(DRYX_SOURCE_DIR) + "/examples/scenes/";
  ASSERT_TRUE(StartCoordinator());
  ASSERT_TRUE(StartSlave("127.0.5.41", 100));
  ASSERT_TRUE(StartSlave("127.0.5.42", 300));

  const std::string picture = Path("console.png");
  // The whole script is written at once, so its order does the synchronising: wait-slaves comes
  // before the request so that both slaves are there, wait 1 comes before save 1 so that the
  // picture is finished, and exit-kill comes last because it ends the slaves too.
  ASSERT_TRUE(
      coordinator_->WriteInput("wait-slaves 2 30\n"
                               "add " +
                               scenes +
                               "room-materials.ryx\n"
                               "add " +
                               scenes +
                               "room.ryx\n"
                               "request 96 64 0.3\n"
                               "wait 1 60\n"
                               "save 1 " +
                               picture +
                               "\n"
                               "exit-kill\n"));
  coordinator_->CloseInput();
  // The output is awaited to its end before it is copied below, so the text checks see every line.
  EXPECT_TRUE(coordinator_->WaitForOutputEnd(120s));
  EXPECT_EQ(coordinator_->WaitForExit(30s), 0);
  const std::string out = coordinator_->output();
  EXPECT_THAT(out, HasSubstr("2 slaves.\n"));
  EXPECT_THAT(out, HasSubstr("Request 1 accepted.\n"));
  EXPECT_THAT(out, HasSubstr("Request 1 finished.\n"));
  EXPECT_THAT(out, HasSubstr("Saved request 1 to " + picture + ".\n"));
  for (auto& slave : slaves_) EXPECT_EQ(slave->WaitForExit(30'000), 0);  // QUITANDKILL ends them

  const std::string whole = Path("whole.png");
  // Size and the value 0.3 repeat those of the request; a difference in any of them would make the
  // two pictures incomparable.
  const testing::ChildRun reference =
      testing::RunChild({.args = {DRYX_SLAVE_BIN, "--render-to", whole, scenes + "room.ryx",
                                  "--width", "96", "--height", "64", "--aa", "0.3"}},
                        "", 120s);
  ASSERT_EQ(reference.exit_code, 0) << reference.error << reference.output << reference.errors;

  // Decoded pixels are compared, not file bytes, so the two files may differ in compression or
  // metadata. ReadPng converts to 8-bit RGB, and rgb8 tells whether the saved file already had
  // that format.
  const auto got = testing::ReadPng(picture);
  const auto want = testing::ReadPng(whole);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(want.has_value());
  EXPECT_TRUE(got->rgb8);
  EXPECT_EQ(got->width, 96u);
  EXPECT_EQ(got->height, 64u);
  // At 96x64 with 3 bytes per pixel each side holds 18432 bytes, and vectors of different lengths
  // compare unequal.
  EXPECT_TRUE(got->rgb == want->rgb) << "the assembled picture differs from the whole render";
}

}  // namespace
}  // namespace dryx
