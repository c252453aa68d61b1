// End to end through the console: the coordinator program, driven on its standard input, renders
// a scene with an include on two reference slaves, and the saved picture equals the slave's own
// render of the whole scene; a request that fails, one that is cancelled, the status figures of
// one of known size and row delay, and a stop by signal mid-render. Each test runs on loopback
// addresses of its own (its row of testing/addresses.h: the coordinator at 0, its slaves from 1
// up); the slaves announce themselves to
// the coordinator, so no call and no broadcast goes out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "testing/addresses.h"
#include "testing/child_process.h"
#include "testing/slave_process.h"
#include "ui/console/console_test_support.h"

namespace dryx {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class ConsoleEndToEndTest : public ::testing::Test {
 protected:
  ConsoleEndToEndTest() {
    dir_ =
        std::filesystem::temp_directory_path() / ("dryx_console_e2e_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~ConsoleEndToEndTest() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // The coordinator program on its console, up once it printed its listening line.
  bool StartCoordinator(const std::vector<std::string>& extra = {}) {
    std::string error;
    std::vector<std::string> args = {DRYX_COORDINATOR_BIN,
                                     "--console",
                                     "--bind",
                                     coordinator_address_,
                                     "--broadcast",
                                     testing::DottedAt(testing::Site::kUnboundBroadcast, 0)};
    args.insert(args.end(), extra.begin(), extra.end());
    coordinator_ = testing::ChildProcess::Start(
        {.args = args, .input = true, .ready_text = "UDP port 14896.\n", .ready_timeout = 30s},
        error);
    EXPECT_NE(coordinator_, nullptr) << error;
    return coordinator_ != nullptr;
  }
  bool StartSlave(const std::string& address, int power,
                  const std::vector<std::string>& extra = {}) {
    std::string error;
    std::vector<std::string> args = {"--power", std::to_string(power), "--coordinator",
                                     coordinator_address_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto slave = testing::SlaveProcess::Start({.address = address, .args = args}, error);
    EXPECT_NE(slave, nullptr) << error;
    if (slave == nullptr) return false;
    slaves_.push_back(std::move(slave));
    return true;
  }

  // Sends the commands, then waits until the coordinator's output holds `text`.
  bool Send(const std::string& commands, const std::string& text) {
    return coordinator_->WriteInput(commands) && coordinator_->WaitForOutput(text, 120s);
  }
  // The last line of the coordinator's output that starts with `start` ("" when none).
  std::string LastLine(const std::string& start) const {
    std::istringstream lines(coordinator_->output());
    std::string line;
    std::string last;
    while (std::getline(lines, line)) {
      if (line.rfind(start, 0) == 0) last = line;
    }
    return last;
  }
  static std::string Scene(const char* name) {
    return std::string(DRYX_SOURCE_DIR) + "/examples/scenes/" + name;
  }

  std::string coordinator_address_ = testing::DottedAt(testing::Site::kConsoleRender, 0);
  std::filesystem::path dir_;
  std::unique_ptr<testing::ChildProcess> coordinator_;
  std::vector<std::unique_ptr<testing::SlaveProcess>> slaves_;
};

TEST_F(ConsoleEndToEndTest, TwoSlavesRenderTheSceneAsOneSlaveAlone) {
  const std::string scenes = std::string(DRYX_SOURCE_DIR) + "/examples/scenes/";
  ASSERT_TRUE(StartCoordinator());
  ASSERT_TRUE(StartSlave(testing::DottedAt(testing::Site::kConsoleRender, 1), 100));
  ASSERT_TRUE(StartSlave(testing::DottedAt(testing::Site::kConsoleRender, 2), 300));

  const std::string picture = Path("console.png");
  ASSERT_TRUE(
      coordinator_->WriteInput("wait-slaves 2 30\n"
                               "add " +
                               scenes +
                               "room-materials.inc\n"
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
  EXPECT_TRUE(coordinator_->WaitForOutputEnd(120s));
  EXPECT_EQ(coordinator_->WaitForExit(30s), 0);
  const std::string out = coordinator_->output();
  EXPECT_THAT(out, HasSubstr("2 slaves.\n"));
  EXPECT_THAT(out, HasSubstr("Request 1 accepted.\n"));
  EXPECT_THAT(out, HasSubstr("Request 1 finished.\n"));
  EXPECT_THAT(out, HasSubstr("Saved request 1 to " + picture + ".\n"));
  for (auto& slave : slaves_) EXPECT_EQ(slave->WaitForExit(30'000), 0);  // QUITANDKILL ends them

  const std::string whole = Path("whole.png");
  const testing::ChildRun reference =
      testing::RunChild({.args = {DRYX_SLAVE_BIN, "--render-to", whole, scenes + "room.ryx",
                                  "--width", "96", "--height", "64", "--aa", "0.3"}},
                        "", 120s);
  ASSERT_EQ(reference.exit_code, 0) << reference.error << reference.output << reference.errors;

  const auto got = testing::ReadPng(picture);
  const auto want = testing::ReadPng(whole);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(want.has_value());
  EXPECT_TRUE(got->rgb8);
  EXPECT_EQ(got->width, 96u);
  EXPECT_EQ(got->height, 64u);
  EXPECT_TRUE(got->rgb == want->rgb) << "the assembled picture differs from the whole render";
}

// Scenes the slave cannot read: each request ends as failed, with who said so and the slave's
// own reason under the operator's file name, what is missing and where to look; a picture is
// not saved without --partial; the run's status is 1. The second scene forgets its include,
// which lies beside it on the coordinator's disk: the reason names it, and the hint tells to
// check with the request's files alone, where the include would not be found either.
TEST_F(ConsoleEndToEndTest, AFailedRequestSaysWhyAndMakesTheExitStatusOne) {
  coordinator_address_ = testing::DottedAt(testing::Site::kConsoleFailed, 0);
  const std::string bad = Path("broken.ryx");
  std::ofstream(bad) << "camera pos 0 0 -5 look 0 0 0 fov 45\nsphere center oops\n";
  const std::string room = Path("room.ryx");
  std::filesystem::copy_file(Scene("room.ryx"), room);
  std::filesystem::copy_file(Scene("room-materials.inc"), Path("room-materials.inc"));
  ASSERT_TRUE(StartCoordinator());
  ASSERT_TRUE(StartSlave(testing::DottedAt(testing::Site::kConsoleFailed, 1), 100));
  const std::string picture = Path("failed.png");
  ASSERT_TRUE(Send("wait-slaves 1 30\nadd " + bad + "\nrequest 32 16\nwait 1 60\nsave 1 " +
                       picture + "\nsave --partial 1 " + picture + "\nadd " + room +
                       "\nrequest 32 16\nwait 2 60\nexit\n",
                   "Saved request 1"));
  coordinator_->CloseInput();
  EXPECT_EQ(coordinator_->WaitForExit(30s), 1);
  const std::string out = coordinator_->output();
  const std::string slave = testing::DottedAt(testing::Site::kConsoleFailed, 1);
  const std::string tail =
      "; missing rows 0-15 of columns 0-31; check the scene on a slave with only the request's "
      "files in an empty directory: dryx-slave --render-to OUT.png SCENE.\n";
  EXPECT_THAT(out, HasSubstr("Request 1 failed: slave " + slave + " answered REQUESTFAILED: " +
                             bad + ":2: bad number \"oops\" for center" + tail));
  EXPECT_THAT(out, HasSubstr("Request 2 failed: slave " + slave + " answered REQUESTFAILED: " +
                             room + ":3: no file \"room-materials.inc\"" + tail));
  EXPECT_THAT(out, HasSubstr("Request 1's picture is incomplete (the request failed): not saved"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Request 1 finished.")));
  EXPECT_TRUE(std::filesystem::exists(picture)) << "--partial writes it all the same";
}

// Cancel mid-render: the running job is stopped by STOPTHREAD, the slave is idle at once and
// renders the next request, the request's line is gone and its picture kept.
TEST_F(ConsoleEndToEndTest, CancelStopsTheRequestAndFreesItsSlave) {
  coordinator_address_ = testing::DottedAt(testing::Site::kConsoleCancelled, 0);
  ASSERT_TRUE(StartCoordinator());
  ASSERT_TRUE(StartSlave(testing::DottedAt(testing::Site::kConsoleCancelled, 1), 100,
                         {"--row-delay-ms", "50"}));
  ASSERT_TRUE(Send("wait-slaves 1 30\nadd " + Scene("spheres.ryx") + "\nrequest 16 400\n",
                   "Request 1 accepted."));
  ASSERT_TRUE(slaves_[0]->WaitForOutput("Rendering ", 60'000));
  ASSERT_TRUE(Send("cancel 1\nwait 1 60\nlists\n", "Slaves:\n"));
  EXPECT_TRUE(slaves_[0]->WaitForOutput("Stopped by STOPTHREAD after row", 30'000));
  const std::string picture = Path("cancelled.png");
  ASSERT_TRUE(Send("save 1 " + picture + "\nsave --partial 1 " + picture + "\nadd " +
                       Scene("spheres.ryx") + "\nrequest 8 8\nwait 2 60\nexit\n",
                   "Request 2 finished."));
  coordinator_->CloseInput();
  EXPECT_EQ(coordinator_->WaitForExit(30s), 0);
  const std::string out = coordinator_->output();
  EXPECT_THAT(out, ::testing::ContainsRegex("Cancelling request 1\\.\n(.*\n)*Request 1 "
                                            "cancelled\\.\nRequests:\n"));
  EXPECT_THAT(out, HasSubstr("Requests:\nJobs:\nSlaves:\n  " +
                             testing::DottedAt(testing::Site::kConsoleCancelled, 1) +
                             " power = 100 [IDLE]\n"));
  EXPECT_THAT(out, HasSubstr("Request 1's picture is incomplete (the request was cancelled)"));
  EXPECT_THAT(out, HasSubstr("Saved request 1 to " + picture + ".\n"));
}

// One slave, rows of a known delay: once half the rows are in, the ETA that `status` prints is
// within 30% of the time the rest then takes. Run --quiet with a log: the trace stays off the
// screen and goes, timestamped, to the log.
TEST_F(ConsoleEndToEndTest, StatusEtaHoldsOnceHalfTheRowsAreIn) {
  coordinator_address_ = testing::DottedAt(testing::Site::kConsoleStatus, 0);
  const std::string log = Path("coordinator.log");
  ASSERT_TRUE(StartCoordinator({"--quiet", "--log", log}));
  ASSERT_TRUE(StartSlave(testing::DottedAt(testing::Site::kConsoleStatus, 1), 100,
                         {"--row-delay-ms", "30"}));
  constexpr int kRows = 80;
  ASSERT_TRUE(Send("wait-slaves 1 30\nadd " + Scene("spheres.ryx") + "\nrequest 8 " +
                       std::to_string(kRows) + "\n",
                   "Request 1 accepted."));
  // The status is computed between the command's send and its line's arrival: the rest of the
  // render, measured from either, brackets the time the ETA speaks of.
  int rows = 0;
  double eta = -1;
  auto sent = std::chrono::steady_clock::now();
  auto seen = sent;
  // Each look first lets the coordinator wait 20 ms for the request itself, which paces them.
  const auto deadline = sent + 60s;
  for (int polls = 1; rows < kRows / 2 && std::chrono::steady_clock::now() < deadline; ++polls) {
    ASSERT_TRUE(coordinator_->WriteInput("wait 1 0.02\n"));
    ASSERT_TRUE(coordinator_->WaitForCount("Request 1 not finished.", polls, 30s));
    sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(coordinator_->WriteInput("status\n"));
    ASSERT_TRUE(coordinator_->WaitForCount("Request 1: ", polls, 30s));
    seen = std::chrono::steady_clock::now();
    const std::string line = LastLine("Request 1: ");
    int total = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "Request 1: %*dx%*d, %d/%d rows", &rows, &total), 2)
        << line;
    if (std::sscanf(line.c_str(), "%*[^E]ETA %lf s", &eta) != 1) eta = -1;
  }
  ASSERT_GE(rows, kRows / 2);
  ASSERT_LT(rows, kRows) << "the request finished before half was seen";
  ASSERT_GE(eta, 0) << LastLine("Request 1: ");
  ASSERT_TRUE(Send("wait 1 60\n", "Request 1 finished."));
  const auto end = std::chrono::steady_clock::now();
  const double longest = std::chrono::duration<double>(end - sent).count();
  const double shortest = std::chrono::duration<double>(end - seen).count();
  std::printf("ETA %.2f s at %d/%d rows; the rest took %.2f to %.2f s\n", eta, rows, kRows,
              shortest, longest);
  EXPECT_LE(eta, 1.3 * longest);
  EXPECT_GE(eta, 0.7 * shortest);
  ASSERT_TRUE(coordinator_->WriteInput("exit\n"));
  coordinator_->CloseInput();
  EXPECT_EQ(coordinator_->WaitForExit(30s), 0);
  EXPECT_THAT(coordinator_->output(), ::testing::Not(HasSubstr("acquired lock Global")));
  EXPECT_THAT(coordinator_->output(), HasSubstr("New Request 1 (8x80) is now working...\n"));
  std::ifstream in(log);
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(logged, ::testing::ContainsRegex("Z Job 1 acquired lock Global\n"));
  EXPECT_THAT(logged, ::testing::ContainsRegex("Z Request 1 finished\\.\n"));
}

// SIGTERM or SIGINT mid-render: the coordinator stops cleanly with 143 or 130, closing the job's
// connection so the slave stops at once; the slave lives on.
TEST_F(ConsoleEndToEndTest, AStopSignalMidRenderEndsCleanly) {
  coordinator_address_ = testing::DottedAt(testing::Site::kConsoleSignal, 0);
  const struct {
    int signo;
    int status;
  } cases[] = {{SIGTERM, 143}, {SIGINT, 130}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signo);
    ASSERT_TRUE(StartCoordinator());
    ASSERT_TRUE(StartSlave(testing::DottedAt(testing::Site::kConsoleSignal, 1), 100,
                           {"--row-delay-ms", "50"}));
    ASSERT_TRUE(Send("wait-slaves 1 30\nadd " + Scene("spheres.ryx") + "\nrequest 8 400\n",
                     "Request 1 accepted."));
    ASSERT_TRUE(slaves_.back()->WaitForOutput("Rendering ", 60'000));
    coordinator_->Signal(c.signo);
    EXPECT_EQ(coordinator_->WaitForExit(30s), c.status);
    EXPECT_FALSE(coordinator_->EndedBySignal());
    EXPECT_THAT(coordinator_->output(), HasSubstr("Stopped.\n"));
    EXPECT_TRUE(slaves_.back()->WaitForOutput("The stream was closed after row", 30'000));
    EXPECT_FALSE(slaves_.back()->WaitForExit(0).has_value()) << "the slave is not told to quit";
    slaves_.clear();
  }
}

}  // namespace
}  // namespace dryx
