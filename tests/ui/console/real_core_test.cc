// The console front end on the real coordinator, bound to a loopback address of its own and
// without slaves (no call goes out), so every request waits as one pending job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/addresses.h"
#include "testing/recording_log.h"
#include "ui/console/console_front_end.h"
#include "ui/console/console_test_support.h"
#include "wire/operator_texts.h"
#include "wire/protocol.h"

namespace dryx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test writes a script of console commands, runs the front end on it to the end and checks
// the captured output as text. The scene files and saved pictures live in a scratch directory made
// by the constructor and removed by the destructor. Each test binds a Site of its own, so no two
// tests share an address.
class RealCoreTest : public ::testing::Test {
 protected:
  RealCoreTest() {
    // The process id keeps two test programs running at once apart. Tests of one process use the
    // same path one after another, which works because the destructor removes it in between.
    dir_ =
        std::filesystem::temp_directory_path() / ("dryx_console_real_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "scene.ryx") << "sphere center 0 0 0 radius 1\n";
  }
  ~RealCoreTest() override { std::filesystem::remove_all(dir_); }

  // Runs the console front end on `commands` with the coordinator on the test's loopback address;
  // returns its output.
  std::string RunConsole(testing::Site site, const std::string& commands, int& exit_code,
                         bool adaptive = false) {
    CoordinatorOptions options;
    options.adaptive = adaptive;
    options.bind_address = testing::At(site, 0);
    options.broadcast_address = testing::At(testing::Site::kUnboundBroadcast, 0);
    std::istringstream in(commands);
    exit_code = RunConsoleFrontEnd(options, in, out_);
    return out_.Take();
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  testing::RecordingLog out_;
};

TEST_F(RealCoreTest, PendingRequestIsListedSavedAndClosed) {
  const std::string png = Path("pending.png");
  // The order matters: the partial save comes while the preview is open, and the last save comes
  // after close, when the request has no picture left. Both waits have a limit of 0, so they
  // answer at once: request 1 is not finished and request 2 does not exist.
  const std::string commands = "add " + Path("scene.ryx") +
                               "\n"
                               "request 64 48\n"
                               "lists\n"
                               "save --partial 1 " +
                               png +
                               "\n"
                               "wait 1 0\n"
                               "wait 2 0\n"
                               "close 1\n"
                               "save 1 " +
                               png + "\n";
  int exit_code = -1;
  const std::string out = RunConsole(testing::Site::kRealCoreListed, commands, exit_code);
  EXPECT_EQ(exit_code, 0);
  EXPECT_THAT(out, HasSubstr("Selected file: " + Path("scene.ryx") + " (scene.ryx)\n"));
  EXPECT_THAT(out, HasSubstr("Request 1 accepted.\n"));
  // Both corners of a job are inside it, so a 64x48 picture ends at (63,47). Without slaves the
  // one job covers the whole picture.
  EXPECT_THAT(out, HasSubstr("Requests:\n"
                             "  Request 1 (64x48) [PENDING]\n"
                             "Jobs:\n"
                             "  Job 1 (0,0)->(63,47) of Request 1 [PENDING]\n"
                             "Slaves:\n"));
  EXPECT_THAT(out, HasSubstr("Saved request 1 to " + png + ".\n"));
  EXPECT_THAT(out, HasSubstr("Request 1 not finished.\n"));
  EXPECT_THAT(out, HasSubstr("No request 2.\n"));
  EXPECT_THAT(out, HasSubstr("Preview of request 1 closed.\n"));
  EXPECT_THAT(out, HasSubstr("Request 1 has no picture: its preview is closed.\n"));

  const auto image = testing::ReadPng(png);
  ASSERT_TRUE(image.has_value());
  // ReadPng converts the pixels to RGB in any case, so this flag is what tells the format of the
  // file itself.
  EXPECT_TRUE(image->rgb8);
  EXPECT_EQ(image->width, 64u);
  EXPECT_EQ(image->height, 48u);
  EXPECT_EQ(image->rgb, std::vector<uint8_t>(64 * 48 * 3, 0));  // no row has arrived: black
}

TEST_F(RealCoreTest, RefusedRequestsHandNothingOver) {
  // Scene files the wire cannot describe: over 4 GiB - 1 (sparse: no disk is used). The largest
  // it can describe is taken.
  const std::string huge = Path("huge.ryx");
  const std::string largest = Path("largest.inc");
  std::ofstream(huge).close();
  std::ofstream(largest).close();
  // resize_file needs an existing file, hence the two streams above that only create them.
  // 4294967306 is 2^32 + 10, so a size cut to 32 bits would come out as a mere 10 bytes;
  // 4294967295 is the largest 32-bit value and has to pass.
  std::filesystem::resize_file(huge, 4294967306ull);
  std::filesystem::resize_file(largest, 4294967295ull);
  // The largest file is taken back before the last request, which leaves scene.ryx alone pending,
  // so that request is refused for its threshold and not for its files.
  const std::string commands =
      "request 64 48\n"   // no scene file yet: the core's check refuses it
      "request abc 48\n"  // the form's conversion fails
      "add " +
      Path("scene.ryx") + "\nadd " + huge + "\nadd " + largest + "\nremove " + largest +
      "\n"
      "request 64 48 2\n"  // an invalid threshold
      "lists\n";
  int exit_code = -1;
  const std::string out = RunConsole(testing::Site::kRealCoreRefused, commands, exit_code);
  EXPECT_EQ(exit_code, 0);
  EXPECT_THAT(out, HasSubstr("Cannot add " + huge +
                             ": 4294967306 bytes, and a scene file may have at most 4294967295 "
                             "(4 GiB - 1), the most the file list can describe.\n"));
  EXPECT_THAT(out, Not(HasSubstr("Selected file: " + huge)));
  EXPECT_THAT(out, HasSubstr("Selected file: " + largest));
  EXPECT_THAT(out, Not(HasSubstr("accepted")));
  EXPECT_THAT(out, Not(HasSubstr("New Request has arrived")));
  EXPECT_THAT(out, HasSubstr("Errore nella compilazione dei parametri! Ricontrollare!\n"
                             "Width: a whole number from 0 to 2147483647.\n"
                             "Selected file: "));
  // The list headings follow the refusal directly and have nothing between them: none of the three
  // requests left a request or a job behind.
  EXPECT_THAT(out, HasSubstr("Errore nella compilazione dei parametri! Ricontrollare!\n"
                             "Threshold: 0 or 1, then digits and at most one point, at most "
                             "three characters.\nRequests:\nJobs:\nSlaves:\n"));
  // The first request's refusal is one line of its own, before the form error.
  const size_t listening = out.find("UDP port 14896.\n");
  // The test stops here when the line is missing: npos + 16 would wrap round to 15, and the checks
  // below would read unrelated text.
  ASSERT_NE(listening, std::string::npos);
  // 16 is the length of the text searched for, line end included, so the rest starts on the next
  // line.
  const std::string after = out.substr(listening + 16);
  const size_t line_end = after.find('\n');
  EXPECT_GT(line_end, 0u);
  EXPECT_EQ(after.substr(line_end + 1, 12), "Errore nella");
}

// Files taken back keep the others in the order they were picked, which chooses the main scene;
// a request takes exactly the files listed.
TEST_F(RealCoreTest, FilesAndRemoveKeepThePickOrder) {
  for (const char* name : {"a.ryx", "b.inc", "c.ryx", "d.inc"}) std::ofstream(dir_ / name) << "\n";
  // The list grows to a, b, c, loses a, then gains d, which gives b, c, d. Once c.ryx goes too,
  // b.inc and d.inc are left without a scene, so the first request is refused. Adding a.ryx again
  // gives the second request its scene.
  const std::string commands = "add " + Path("a.ryx") + "\nadd " + Path("b.inc") + "\nadd " +
                               Path("c.ryx") + "\nremove " + Path("a.ryx") + "\nadd " +
                               Path("d.inc") + "\nfiles\nremove " + Path("c.ryx") +
                               "\nfiles\nrequest 8 8\nremove " + Path("c.ryx") + "\nadd " +
                               Path("a.ryx") + "\nrequest 8 8\nfiles\nlists\n";
  int exit_code = -1;
  const std::string out = RunConsole(testing::Site::kRealCorePickOrder, commands, exit_code);
  EXPECT_EQ(exit_code, 0);
  EXPECT_THAT(out, HasSubstr("Removed file: " + Path("a.ryx") + "\n"));
  // The main scene is the first name ending in .ryx, not the first file: b.inc stands before it.
  EXPECT_THAT(out, HasSubstr("Pending files:\n  " + Path("b.inc") + "\n  " + Path("c.ryx") +
                             "  (main scene)\n  " + Path("d.inc") + "\n"));
  EXPECT_THAT(out, HasSubstr("Pending files:\n  " + Path("b.inc") + "\n  " + Path("d.inc") +
                             "\nNo scene file: add a file whose name ends in .ryx"));
  EXPECT_THAT(out, HasSubstr("No pending file " + Path("c.ryx") + ".\n"));
  // The refused request used up no number: the accepted one is still the first.
  EXPECT_THAT(out, HasSubstr("Request 1 accepted.\n"));
  EXPECT_THAT(out, HasSubstr("No pending files.\n"));
}

TEST_F(RealCoreTest, ALogThatCannotBeOpenedEndsTheRunAtOnce) {
  CoordinatorOptions options;
  options.bind_address = testing::At(testing::Site::kRealCoreLog, 0);
  ConsoleSettings settings;
  settings.log_path = Path("no-such-dir/run.log");
  std::istringstream in("lists\n");
  EXPECT_EQ(RunConsoleFrontEnd(options, settings, in, out_), 2);
  // The whole output is compared, so the lists command in the script must not have run.
  EXPECT_EQ(out_.Take(),
            "Cannot open the log file " + settings.log_path + ": No such file or directory.\n");
}

TEST_F(RealCoreTest, TheAdaptiveModeSaysSoAfterTheListeningAddress) {
  int exit_code = -1;
  const std::string adaptive =
      RunConsole(testing::Site::kRealCoreAdaptive, "exit\n", exit_code, true);
  EXPECT_EQ(exit_code, 0);
  EXPECT_THAT(adaptive, HasSubstr("UDP port 14896.\n" + std::string(text::kAdaptiveModeLine)));
  // This run writes to the same out_, so the check below holds only because Take left nothing of
  // the adaptive run in it.
  const std::string plain = RunConsole(testing::Site::kRealCoreAdaptive, "exit\n", exit_code);
  EXPECT_THAT(plain, Not(HasSubstr(std::string(text::kAdaptiveModeLine))));
}

TEST_F(RealCoreTest, TwoRequestsGetConsecutiveIdsAndWaitForTheirTimeLimit) {
  const std::string scene = Path("scene.ryx");
  // An accepted request empties the pending files, so the scene is added again before the second
  // one.
  const std::string commands = "add " + scene + "\nrequest 10 10\nadd " + scene +
                               "\nrequest 20 10 0.3\nwait 2 0.1\nlists\nexit-kill\nlists\n";
  int exit_code = -1;
  const std::string out = RunConsole(testing::Site::kRealCoreTwoRequests, commands, exit_code);
  EXPECT_EQ(exit_code, 0);
  EXPECT_THAT(out, HasSubstr("Request 1 accepted.\n"));
  EXPECT_THAT(out, HasSubstr("Request 2 accepted.\n"));
  EXPECT_THAT(out, HasSubstr("Request 2 not finished.\n"));
  // This also gives the last check its meaning: with no list printed, find and rfind would both
  // return npos and be equal.
  EXPECT_THAT(out, HasSubstr("  Request 1 (10x10) [PENDING]\n  Request 2 (20x10) [PENDING]\n"));
  // Nothing runs after exit-kill: the lists are printed once.
  EXPECT_EQ(out.find("Requests:"), out.rfind("Requests:"));
}

}  // namespace
}  // namespace dryx
