// The console front end's commands against a fake core: what each command hands to the core and
// what it prints.
#include "ui/console/console_front_end.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/picture.h"
#include "testing/fake_front_end_port.h"
#include "testing/recording_log.h"
#include "ui/console/console_test_support.h"

namespace dryx {
namespace {

using ::testing::ElementsAre;
using testing::FakeFrontEndPort;
using ::testing::HasSubstr;
using testing::RecordingLog;
using ::testing::StartsWith;

// The first line of each form refusal; a second line with the rule of the wrong field follows it.
constexpr const char* kFormError = "Errore nella compilazione dei parametri! Ricontrollare!\n";

// Joins a real front end to a fake core and a recording log. A test sets the core's answers in its
// fields, runs command lines, then compares the printed text and the calls the core recorded.
// Notifications that the core would send, such as OnRequestFinished, are called on the front end
// directly.
class ConsoleFrontEndTest : public ::testing::Test {
 protected:
  ConsoleFrontEndTest() { front_.Attach(core_); }

  // Runs one command line and returns what it printed.
  std::string Run(std::string_view line) {
    // Drops what earlier commands or notifications printed, so the returned text belongs to this
    // line alone.
    out_.Clear();
    front_.RunCommand(line);
    return out_.Take();
  }
  // Accepts request `id` through the dialog's path, with a preview showing `picture`.
  void Accept(uint32_t id, std::shared_ptr<Picture> picture = nullptr) {
    // The answer stays set in the fake core: a later "request" in the same test gets this id again
    // unless the test changes the result.
    core_.result = {true, id, ""};
    // The preview is opened before the command runs, so the front end already holds the picture
    // when the request is accepted.
    if (picture) front_.OnPreviewOpen(id, picture->width(), picture->height(), picture);
    ASSERT_EQ(Run("request 4 3"), "Request " + std::to_string(id) + " accepted.\n");
    // Forgets the calls of the hand-over, so that a test using this helper can compare the calls
    // of its own commands from an empty record.
    core_.calls.clear();
  }
  // The process id in the name keeps test processes that run at the same time from writing the
  // same file.
  std::string TempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("dryx_console_" + std::to_string(getpid()) + "_" + name))
        .string();
  }

  // The order of these members matters: front_ takes a reference to out_ when it is constructed
  // and is attached to core_, so both are declared before it and are destroyed after it.
  RecordingLog out_;
  FakeFrontEndPort core_;
  ConsoleFrontEnd front_{out_};
};

// One command line and what must follow from it. With handed_over false the numeric fields are not
// looked at and note is the rule printed under the form error; with it true, note is the whole
// text before the acceptance, including its newline.
struct RequestCase {
  const char* line;
  bool handed_over;
  uint32_t width = 0;
  uint32_t height = 0;
  const char* threshold = "";  // the five staging bytes: these characters, then NULs
  bool aa_enabled = false;
  const char* note = "";  // what is printed before the acceptance, or after the form error
};

// The threshold is cut to three characters, not rounded: 0.25 goes out as "0.2" and 0.05 as "0.0",
// each with a notice, while "1.0" fits and gives none. Giving a threshold, even 0, turns
// aa_enabled on; leaving it out turns it off. Leading space inside quotes is accepted for the
// width (" 640" is 640) but refused for the threshold. Sizes end at 2147483647, so 2147483648 is
// refused, and when both sizes are wrong both rules share one line.
TEST_F(ConsoleFrontEndTest, RequestConvertsLikeTheDialogsOk) {
  const RequestCase cases[] = {
      {"request 640 480", true, 640, 480, "", 0},
      {"request 0 0", true, 0, 0, "", 0},
      {"request   640   480  ", true, 640, 480, "", 0},
      {"request 640 480 0.25", true, 640, 480, "0.2", 1,
       "Threshold 0.25 goes out as 0.2: the wire carries three characters.\n"},
      {"request 640 480 0.05", true, 640, 480, "0.0", 1,
       "Threshold 0.05 goes out as 0.0: the wire carries three characters.\n"},
      {"request 640 480 1.0", true, 640, 480, "1.0", 1},
      {"request 640 480 0", true, 640, 480, "0", 1},
      {"request \" 640\" 480", true, 640, 480, "", 0},
      {"request 2147483647 0", true, 2147483647, 0, "", 0},
      {"request \"\" 480", false, 0, 0, "", 0, kWidthRule},
      {"request abc 480", false, 0, 0, "", 0, kWidthRule},
      {"request 640", false, 0, 0, "", 0, kHeightRule},
      {"request", false, 0, 0, "", 0,
       "Width: a whole number from 0 to 2147483647. Height: a whole number from 0 to "
       "2147483647."},
      {"request 0 2147483648", false, 0, 0, "", 0, kHeightRule},
      {"request 2147483648 0", false, 0, 0, "", 0, kWidthRule},
      {"request 4294967295 4294967295", false, 0, 0, "", 0,
       "Width: a whole number from 0 to 2147483647. Height: a whole number from 0 to "
       "2147483647."},
      {"request 640 480 2", false, 0, 0, "", 0, kThresholdRule},
      {"request 640 480 .5", false, 0, 0, "", 0, kThresholdRule},
      {"request 640 480 0..", false, 0, 0, "", 0, kThresholdRule},
      {"request 640 480 \"\"", false, 0, 0, "", 0, kThresholdRule},
      {"request 640 480 \" 0\"", false, 0, 0, "", 0,
       "Threshold: 0 or 1, then digits and at most one point, at most three characters."},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.line);
    // The cases share one fake core, so its record is emptied before each; otherwise the call list
    // and the count of staged requests below would grow from case to case.
    core_.ClearRecord();
    const std::string printed = Run(c.line);
    if (!c.handed_over) {
      // The Italian line, then the English one that names the field and its rule.
      EXPECT_EQ(printed, std::string(kFormError) + c.note + "\n");
      // The form is checked before the core is involved, so a refused line leaves no trace there.
      EXPECT_TRUE(core_.calls.empty());
      continue;
    }
    EXPECT_EQ(printed, std::string(c.note) + "Request 1 accepted.\n");
    EXPECT_THAT(core_.calls, ElementsAre("begin", "await", "finish"));
    ASSERT_EQ(core_.handed_over.size(), 1u);
    const StagedRequest& begun = core_.handed_over.back();
    EXPECT_EQ(begun.width, c.width);
    EXPECT_EQ(begun.height, c.height);
    // All five bytes are compared, so the bytes after the characters must be zero too: "0.2" has
    // to arrive as those three characters and two NULs.
    char expected[5] = {};
    std::memcpy(expected, c.threshold, std::strlen(c.threshold));
    EXPECT_EQ(std::memcmp(begun.aa_threshold, expected, sizeof expected), 0);
    EXPECT_EQ(begun.aa_enabled, c.aa_enabled);
  }
}

// Follows a refusal through the stages: wrong arguments, the check before the hand-over, then the
// scheduler's own answer. The first two leave the core's call list empty.
TEST_F(ConsoleFrontEndTest, RequestRefusalsStopTheHandOverWhereTheyArise) {
  EXPECT_EQ(Run("request 1 2 3 4"), "Usage: request WIDTH HEIGHT [THRESHOLD]\n");
  // An unclosed quote makes the arguments unreadable as a whole, so the usage line is printed and
  // not a rule for one field.
  EXPECT_EQ(Run("request \"640 480"), "Usage: request WIDTH HEIGHT [THRESHOLD]\n");
  EXPECT_TRUE(core_.calls.empty());

  core_.check_refusal = "Add the scene's .ryx file first.";
  EXPECT_EQ(Run("request 640 480"), "Add the scene's .ryx file first.\n");
  EXPECT_TRUE(core_.calls.empty());

  core_.check_refusal.clear();
  // This text brings its own newline and is printed without a second one, unlike the check refusal
  // above, which gets one added.
  core_.result = {false, 0, "The request table is full.\n"};
  EXPECT_EQ(Run("request 640 480"), "The request table is full.\n");
  // The refused result carries id 0, which must not have been stored as a known request.
  EXPECT_EQ(Run("wait 0 0"), "No request 0.\n");
}

TEST_F(ConsoleFrontEndTest, HandOverWaitsUntilTheSchedulerAnswers) {
  // Two waits end without an answer and the third brings it, hence three "await" entries before
  // "finish".
  core_.awaits_before_answer = 2;
  core_.result = {true, 7, ""};
  EXPECT_EQ(Run("request 8 8"), "Request 7 accepted.\n");
  EXPECT_THAT(core_.calls, ElementsAre("begin", "await", "await", "await", "finish"));
}

// A scheduler that never answers does not hold the console: after 30 slices of a second it says
// so and reads the next command.
TEST_F(ConsoleFrontEndTest, AHandOverThatIsNeverAnsweredEndsWithALine) {
  // Far more than the 30 slices allowed, so the limit is what ends the loop.
  core_.awaits_before_answer = 1000;
  core_.result = {true, 7, ""};
  EXPECT_EQ(Run("request 8 8"),
            "The request was not answered within 30 s: the scheduler is busy.\n");
  EXPECT_EQ(std::count(core_.calls.begin(), core_.calls.end(), "await"), 30);
  // With no answer there is no result to collect, so the hand-over is left without "finish".
  EXPECT_EQ(std::count(core_.calls.begin(), core_.calls.end(), "finish"), 0);
}

TEST_F(ConsoleFrontEndTest, CallAndAddGoToTheCore) {
  EXPECT_EQ(Run("call"), "");
  // The path is the whole trimmed rest of the line, not a split argument, so a space in it needs
  // no quotes.
  EXPECT_EQ(Run("add /scenes/my room.ryx"), "");  // the core prints "Selected file: ..."
  core_.add_refusal = "The request already has 16 files.";
  EXPECT_EQ(Run("add /scenes/more.inc"), "The request already has 16 files.\n");
  EXPECT_EQ(Run("add"), "Usage: add PATH\n");
  // The refused path is in the list as well: the refusal comes from the core. The bare "add" is
  // stopped earlier and is missing from it.
  EXPECT_THAT(core_.calls, ElementsAre("call", "add /scenes/my room.ryx", "add /scenes/more.inc"));
}

// Names after "call" go to the core as typed, for it to call besides the broadcast.
TEST_F(ConsoleFrontEndTest, CallWithNamesCallsThemBesidesTheBroadcast) {
  EXPECT_EQ(Run("call 10.0.0.7 render-3,10.0.1.0/28"), "");
  // Spaces after the word are trimmed away, so this is the plain call without names.
  EXPECT_EQ(Run("call   "), "");
  EXPECT_THAT(core_.calls, ElementsAre("call 10.0.0.7 render-3,10.0.1.0/28", "call"));
}

TEST_F(ConsoleFrontEndTest, UnknownCommandIsReportedAndTheFrontEndGoesOn) {
  EXPECT_EQ(Run("frobnicate 1 2"), "Unknown command: frobnicate\n");
  EXPECT_EQ(Run("   "), "");
  // Command words are matched with their case, so "Lists" is not "lists".
  EXPECT_EQ(Run("Lists"), "Unknown command: Lists\n");
  EXPECT_FALSE(front_.exited());
  EXPECT_EQ(Run("lists"), "Requests:\nJobs:\nSlaves:\n");
}

TEST_F(ConsoleFrontEndTest, ListsPrintsEachListIndentedInListOrder) {
  // The slaves list is left without lines, which shows that the heading of an empty list is still
  // printed.
  core_.SetLines(ListId::kRequests, {"Request 1 (640x480) [PENDING]"});
  core_.SetLines(ListId::kJobs, {"Job 1 (0,0)->(639,479) of Request 1 [PENDING]",
                                 "Job 2 (0,0)->(9,9) of Request 2 [WORKING]"});
  EXPECT_EQ(Run("lists"),
            "Requests:\n"
            "  Request 1 (640x480) [PENDING]\n"
            "Jobs:\n"
            "  Job 1 (0,0)->(639,479) of Request 1 [PENDING]\n"
            "  Job 2 (0,0)->(9,9) of Request 2 [WORKING]\n"
            "Slaves:\n");
}

TEST_F(ConsoleFrontEndTest, EndOfInputActsAsExit) {
  // The input holds no exit command. The unknown word must not end the loop, and running out of
  // lines must lead to the same two calls as "exit".
  std::istringstream in("lists\nbogus\n");
  front_.RunCommands(in);
  EXPECT_TRUE(front_.exited());
  EXPECT_THAT(core_.calls, ElementsAre("exit", "shutdown"));
  EXPECT_EQ(out_.Take(), "Requests:\nJobs:\nSlaves:\nUnknown command: bogus\n");
}

TEST_F(ConsoleFrontEndTest, ExitKillEndsTheCommands) {
  std::istringstream in("exit-kill\nlists\nexit\n");
  front_.RunCommands(in);
  EXPECT_THAT(core_.calls, ElementsAre("exit-kill", "shutdown"));
  // Nothing was printed, so the "lists" line after exit-kill was not carried out.
  EXPECT_EQ(out_.Take(), "");
  // A command given after the end is refused with false and leaves the core's record unchanged.
  EXPECT_FALSE(front_.RunCommand("lists"));
  EXPECT_THAT(core_.calls, ElementsAre("exit-kill", "shutdown"));
}

TEST_F(ConsoleFrontEndTest, ExitReturnsFalseOnce) {
  EXPECT_FALSE(front_.RunCommand("exit"));
  std::istringstream in("exit\n");
  front_.RunCommands(in);  // already ended: nothing more goes to the core
  EXPECT_THAT(core_.calls, ElementsAre("exit", "shutdown"));
}

TEST_F(ConsoleFrontEndTest, WaitReportsUnknownUnfinishedAndFinishedRequests) {
  // An unknown id has to be answered at once: without a limit, a wait for it would have nothing to
  // end it.
  EXPECT_EQ(Run("wait 5"), "No request 5.\n");  // no limit, yet no wait for an unknown id
  Accept(1);
  // A limit of 0 looks once and returns; 0.05 really waits, for 50 ms.
  EXPECT_EQ(Run("wait 1 0"), "Request 1 not finished.\n");
  EXPECT_EQ(Run("wait 1 0.05"), "Request 1 not finished.\n");
  front_.OnRequestFinished(1);
  EXPECT_EQ(Run("wait 1 0"), "Request 1 finished.\n");
  EXPECT_EQ(Run("wait 1"), "Request 1 finished.\n");
}

TEST_F(ConsoleFrontEndTest, WaitWakesWhenTheRequestFinishesOnAnotherThread) {
  Accept(2);
  // The notification may come before the wait starts or during it. Both must work, so the front
  // end has to remember a finish that nobody was waiting for. The 60 s keep a lost wake-up from
  // hanging the test.
  std::thread scheduler([this] { front_.OnRequestFinished(2); });
  EXPECT_EQ(Run("wait 2 60"), "Request 2 finished.\n");
  scheduler.join();
}

TEST_F(ConsoleFrontEndTest, WaitAndWaitSlavesRejectBadArguments) {
  // The time takes plain decimals without sign or exponent, so "-3" and "1e3" give the usage line,
  // as does an argument too many.
  for (const char* line : {"wait", "wait x", "wait 1 -3", "wait 1 2 3", "wait -1", "wait 1 1e3"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Run(line), "Usage: wait ID [SECONDS]\n");
  }
  for (const char* line : {"wait-slaves", "wait-slaves two", "wait-slaves 2 soon"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Run(line), "Usage: wait-slaves N [SECONDS]\n");
  }
}

// The count is always the last line; a wait whose time ran out says so first.
TEST_F(ConsoleFrontEndTest, WaitSlavesPrintsTheCountWhenEnoughOrWhenTheTimeIsUp) {
  core_.slaves = 3;
  EXPECT_EQ(Run("wait-slaves 2"), "3 slaves.\n");
  core_.slaves = 1;
  // The notice repeats the limit in seconds, 0.1 and not 100 ms, and the count after it is the
  // current one, not the one waited for.
  EXPECT_EQ(Run("wait-slaves 2 0"), "Gave up waiting for 2 slaves after 0 s.\n1 slaves.\n");
  EXPECT_EQ(Run("wait-slaves 2 0.1"), "Gave up waiting for 2 slaves after 0.1 s.\n1 slaves.\n");
}

TEST_F(ConsoleFrontEndTest, WaitSlavesWakesOnSlavesListChanges) {
  std::thread listener([this] {
    // The count is set before the notification, so that a waiter woken by it already finds 2
    // slaves.
    core_.slaves = 2;
    front_.OnListChange({ListId::kSlaves, ListChange::Kind::kAdded, 0, "127.0.0.12 ..."});
  });
  EXPECT_EQ(Run("wait-slaves 2 60"), "2 slaves.\n");
  listener.join();
}

TEST_F(ConsoleFrontEndTest, WaitSlavesSeesATableChangeWithoutAListChange) {
  // No list change is sent, so a wait that slept until one came would miss a count set after its
  // first look and give up after 60 s. The wait has to look at the count again by itself.
  std::thread listener([this] { core_.slaves = 1; });
  EXPECT_EQ(Run("wait-slaves 1 60"), "1 slaves.\n");
  listener.join();
}

TEST_F(ConsoleFrontEndTest, SaveWritesTheLivePictureAsRgbPngTopRowFirst) {
  auto picture = Picture::Allocate(4, 3);
  ASSERT_NE(picture, nullptr);
  const uint8_t red_row[] = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255};  // blue, green, red
  // Written to row 2 from column 1, so column 0 of that row stays black. Pixels are stored blue,
  // green, red and the PNG holds red, green, blue: 10, 20, 30 is read back as 30, 20, 10.
  const uint8_t mixed[] = {255, 0, 0, 0, 255, 0, 10, 20, 30};              // columns 1 to 3
  picture->WriteRow(0, 0, red_row);
  picture->WriteRow(2, 1, mixed);
  Accept(1, picture);

  const std::string path = TempPath("save.png");
  // The request has not been reported finished; --partial writes the picture as it stands.
  EXPECT_EQ(Run("save --partial 1 " + path), "Saved request 1 to " + path + ".\n");
  const auto png = testing::ReadPng(path);
  // Removed before the assertions, since a failing ASSERT leaves the test at once and the file
  // would remain.
  std::filesystem::remove(path);
  ASSERT_TRUE(png.has_value());
  EXPECT_TRUE(png->rgb8);
  ASSERT_EQ(png->width, 4u);
  ASSERT_EQ(png->height, 3u);
  const std::vector<uint8_t> expected = {
      255, 0, 0, 255, 0, 0,   255, 0,   0, 255, 0,  0,  // row 0: red
      0,   0, 0, 0,   0, 0,   0,   0,   0, 0,   0,  0,  // row 1: still black
      0,   0, 0, 0,   0, 255, 0,   255, 0, 30,  20, 10,
  };
  EXPECT_EQ(png->rgb, expected);
}

TEST_F(ConsoleFrontEndTest, SaveExplainsWhyNot) {
  EXPECT_EQ(Run("save 9 /tmp/x.png"), "No request 9.\n");
  EXPECT_EQ(Run("save 1"), "Usage: save [--partial] ID PATH\n");
  EXPECT_EQ(Run("save one /tmp/x.png"), "Usage: save [--partial] ID PATH\n");
  Accept(1, Picture::Allocate(4, 3));
  // The outcome must be finished here, or the save would stop at the incomplete picture and not
  // reach the attempt to write. The text after the colon, the reason of the failure, is left open.
  core_.outcomes[1] = {RequestOutcome::kFinished, "Request 1 finished."};
  EXPECT_THAT(Run("save 1 /nonexistent-dir/x.png"),
              StartsWith("Could not save request 1 to /nonexistent-dir/x.png: "));
}

TEST_F(ConsoleFrontEndTest, CloseDropsThePreview) {
  Accept(1, Picture::Allocate(4, 3));
  EXPECT_EQ(Run("close 1"), "Preview of request 1 closed.\n");
  EXPECT_THAT(core_.calls, ElementsAre("close 1"));
  // Closing drops the picture but not the request, so id 1 gets a different answer from the
  // unknown id 7 below.
  EXPECT_EQ(Run("save 1 /tmp/x.png"), "Request 1 has no picture: its preview is closed.\n");
  EXPECT_EQ(Run("close 1"), "Request 1 has no open preview.\n");
  EXPECT_EQ(Run("close 7"), "No request 7.\n");
  EXPECT_EQ(Run("close"), "Usage: close ID\n");
  // The second close, the unknown id and the missing id were all answered by the front end itself.
  EXPECT_THAT(core_.calls, ElementsAre("close 1"));
}

// The caption is printed as given with a newline added, even though request 3 was not accepted
// here.
TEST_F(ConsoleFrontEndTest, CaptionIsALineOfItsOwn) {
  front_.OnCaption(3, "Request 3 has failed, check files!");
  EXPECT_EQ(out_.Take(), "Request 3 has failed, check files!\n");
}

TEST_F(ConsoleFrontEndTest, HelpListsEveryCommand) {
  const std::string help = Run("help");
  for (const char* word :
       {"call", "add PATH", "request WIDTH HEIGHT [THRESHOLD]", "lists", "wait-slaves N [SECONDS]",
        "wait ID [SECONDS]", "save [--partial] ID PATH", "close ID", "exit", "exit-kill",
        "no time limit"}) {
    EXPECT_THAT(help, HasSubstr(word));
  }
}

// Whether to print is decided from the core's count at the moment of the call; the address passed
// in goes into the --coordinator advice.
TEST_F(ConsoleFrontEndTest, HintOnlyWhileNoSlaveIsKnown) {
  front_.HintWhenNoSlave("127.0.0.1");
  EXPECT_EQ(out_.Take(),
            "No slave is known yet: \"call\" calls for slaves, and a slave started with "
            "--coordinator 127.0.0.1 announces itself; \"help\" lists the commands.\n");
  core_.slaves = 1;
  front_.HintWhenNoSlave("127.0.0.1");
  EXPECT_EQ(out_.Take(), "");
}

TEST_F(ConsoleFrontEndTest, WaitTellsHowTheRequestEnded) {
  const struct {
    RequestOutcome outcome;
    std::string text;
  } cases[] = {
      {RequestOutcome::kFinished, "Request 1 finished."},
      {RequestOutcome::kCancelled, "Request 1 cancelled."},
      {RequestOutcome::kFailed,
       "Request 1 failed: slave 127.0.0.11 answered REQUESTFAILED; missing rows 0-2 of columns "
       "0-3; check the scene on a slave with only the request's files in an empty directory: "
       "dryx-slave --render-to OUT.png SCENE."},
  };
  Accept(1);
  // One notification ends the request for good, so each "wait 1" below returns at once. The
  // outcome is asked of the core anew every time, which lets one request show all three endings.
  front_.OnRequestFinished(1);
  for (const auto& c : cases) {
    core_.outcomes[1] = {c.outcome, c.text};
    EXPECT_EQ(Run("wait 1"), c.text + "\n");
  }
}

TEST_F(ConsoleFrontEndTest, ControlCEndsAWaitWithoutLimitAndNothingElse) {
  Accept(1);
  // False means that there was no wait to interrupt, which leaves the caller to treat the signal
  // as a stop.
  EXPECT_FALSE(front_.InterruptWait()) << "no wait in progress: the signal is a stop";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::thread operator_presses([&] {
    // Run blocks this thread, so a second one presses. It repeats until InterruptWait returns
    // true, because a press before the wait has begun has no effect. The deadline ends this loop
    // but not the wait itself.
    while (!front_.InterruptWait() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(Run("wait 1"), "Request 1 not finished (wait interrupted).\n");
  operator_presses.join();
  std::thread again([&] {
    while (!front_.InterruptWait() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  });
  // An interrupted wait-slaves prints just the count, without the "Gave up" line that a limit that
  // ran out would bring.
  EXPECT_EQ(Run("wait-slaves 3"), "0 slaves.\n");
  again.join();
  // The front end goes on: the next wait is not interrupted by the earlier presses.
  front_.OnRequestFinished(1);
  core_.outcomes[1] = {RequestOutcome::kFinished, "Request 1 finished."};
  EXPECT_EQ(Run("wait 1"), "Request 1 finished.\n");
}

TEST_F(ConsoleFrontEndTest, SaveRefusesAnIncompletePictureUnlessPartial) {
  auto picture = Picture::Allocate(4, 3);
  Accept(1, picture);
  const std::string path = TempPath("partial.png");
  // Each outcome other than finished refuses the save and gives its own reason in the message.
  const struct {
    RequestOutcome outcome;
    const char* why;
  } cases[] = {
      {RequestOutcome::kWorking, "the request is still rendering"},
      {RequestOutcome::kFailed, "the request failed"},
      {RequestOutcome::kCancelled, "the request was cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    core_.outcomes[1] = {c.outcome, ""};
    EXPECT_EQ(Run("save 1 " + path), "Request 1's picture is incomplete (" + std::string(c.why) +
                                         "): not saved; \"save --partial 1 PATH\" writes it as it "
                                         "is.\n");
    // The refusal comes before the file is opened, so not even an empty one may be left behind.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // The outcome is still the cancelled one of the last case; --partial overrides the refusal, not
  // the state.
  EXPECT_EQ(Run("save --partial 1 " + path), "Saved request 1 to " + path + ".\n");
  EXPECT_TRUE(testing::ReadPng(path).has_value());
  std::filesystem::remove(path);
  EXPECT_EQ(Run("save --partial 1"), "Usage: save [--partial] ID PATH\n");
}

TEST_F(ConsoleFrontEndTest, CancelHandsTheRequestOverOrSaysWhyNot) {
  EXPECT_EQ(Run("cancel 4"), "No request 4.\n");
  EXPECT_EQ(Run("cancel"), "Usage: cancel ID\n");
  EXPECT_EQ(Run("cancel x"), "Usage: cancel ID\n");
  // Unknown and unreadable ids are turned away by the front end before the core hears of a cancel.
  EXPECT_TRUE(core_.cancelled.empty());
  Accept(4);
  EXPECT_EQ(Run("cancel 4"), "Cancelling request 4.\n");
  // A non-empty answer from the core replaces the "Cancelling" line.
  core_.cancel_answer = "No request 4 is working.";
  EXPECT_EQ(Run("cancel 4"), "No request 4 is working.\n");
  // The core saw both cancels of the accepted request, including the one it refused.
  EXPECT_THAT(core_.cancelled, ElementsAre(4u, 4u));
}

TEST_F(ConsoleFrontEndTest, StatusPrintsEveryRequestStripAndSlave) {
  EXPECT_EQ(Run("status"), "No request is working.\nNo slaves.\n");
  // One decimal is printed: the elapsed 3.25 s shows as 3.2 and the ETA 3.14 as 3.1, while the ETA
  // of -1 in the next two requests shows as "unknown". A strip's second column is exclusive, so 0
  // and 160 print as columns 0-159.
  RequestProgress r{2, 320, 240, 120, 240, 50.0, 3.25, 3.14, "WORKING", {}};
  r.strips.push_back({5, 0, 160, 130, 240, "127.0.0.11"});
  r.strips.push_back({6, 160, 320, 110, 240, "127.0.0.12"});
  RequestProgress waiting{3, 64, 48, 0, 48, 0.0, 0.5, -1, "PENDING", {}};
  RequestProgress failed{4, 8, 8, 2, 8, 25.0, 1.0, -1, "FAILED", {}};
  // The failure text gets an indented line of its own under the request; the other two leave it
  // empty and print none.
  failed.failure = "slave 127.0.0.13 answered REQUESTFAILED: /s/a.ryx:1: bad";
  core_.progress.requests = {r, waiting, failed};
  // Request 0 marks a slave without work, printed as "idle" in place of a request and its columns.
  core_.progress.slaves = {{"127.0.0.11", 40.25, 2, 0, 160}, {"127.0.0.13", 0, 0, 0, 0}};
  EXPECT_EQ(Run("status"),
            "Request 2: 320x240, 120/240 rows (50.0%), elapsed 3.2 s, ETA 3.1 s, WORKING\n"
            "  columns 0-159 on 127.0.0.11: 130/240 rows\n"
            "  columns 160-319 on 127.0.0.12: 110/240 rows\n"
            "Request 3: 64x48, 0/48 rows (0.0%), elapsed 0.5 s, ETA unknown, PENDING\n"
            "Request 4: 8x8, 2/8 rows (25.0%), elapsed 1.0 s, ETA unknown, FAILED\n"
            "  failed: slave 127.0.0.13 answered REQUESTFAILED: /s/a.ryx:1: bad\n"
            "Slave 127.0.0.11: 40.2 rows/s, request 2 columns 0-159\n"
            "Slave 127.0.0.13: 0.0 rows/s, idle\n");
}

TEST_F(ConsoleFrontEndTest, FilesListsThePendingFilesAndRemoveTakesOneBack) {
  EXPECT_EQ(Run("files"), "No pending files.\n");
  // The flag marks the main scene, and the files are listed in the order the core gives them, not
  // sorted.
  core_.pending = {{"/s/room.ryx", false}, {"/s/room-materials.inc", false}, {"/s/b.ryx", true}};
  EXPECT_EQ(Run("files"),
            "Pending files:\n"
            "  /s/room.ryx\n"
            "  /s/room-materials.inc\n"
            "  /s/b.ryx  (main scene)\n");
  // A removal that succeeds prints nothing here; a refusal is printed as the core words it.
  EXPECT_EQ(Run("remove /s/b.ryx"), "");
  EXPECT_EQ(Run("remove"), "Usage: remove PATH\n");
  core_.remove_refusal = "No pending file /s/x.ryx.";
  EXPECT_EQ(Run("remove /s/x.ryx"), "No pending file /s/x.ryx.\n");
  // The refused path reached the core too, while the bare "remove" did not.
  EXPECT_THAT(core_.removed, ElementsAre("/s/b.ryx", "/s/x.ryx"));
}

}  // namespace
}  // namespace dryx
