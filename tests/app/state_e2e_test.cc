// The state directory (--state) through the program, on reference slaves: a request resumed
// after kill -9 renders only its missing rows from the files as they were at OK; a second
// coordinator and a damaged database are refused with status 1; a full disk is said once and the
// render goes on; history, resubmit and save of a kept picture. Each test has its row of
// testing/addresses.h (coordinator at 0, slaves from 1).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "testing/addresses.h"
#include "testing/child_process.h"
#include "testing/slave_process.h"

namespace dryx {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Rows of the request's picture recorded as on disk, summed over its pieces (-1: unreadable).
int64_t RowsOnDisk(const std::string& db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  sqlite3_stmt* st = nullptr;
  int64_t rows = -1;
  if (sqlite3_prepare_v2(db, "SELECT coalesce(sum(rows * columns), 0) FROM pieces", -1, &st,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    rows = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

class StateEndToEndTest : public ::testing::Test {
 protected:
  StateEndToEndTest() {
    dir_ = fs::temp_directory_path() /
           ("dryx_state_e2e_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The scene as picked: a copy the test may edit and remove.
    for (const char* f : {"room.ryx", "room-materials.inc", "spheres.ryx"}) {
      fs::copy_file(std::string(DRYX_SOURCE_DIR) + "/examples/scenes/" + f, Path(f));
    }
  }
  ~StateEndToEndTest() override { fs::remove_all(dir_); }

  [[nodiscard]] std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  [[nodiscard]] std::string State() const { return Path("state"); }

  void UseSite(testing::Site site) { site_ = site; }
  [[nodiscard]] std::string Address(int k) const { return testing::DottedAt(site_, k); }

  // The coordinator program with --state, up once it listens. `wrap` runs it through another
  // program first (unshare ... sh -c), with the coordinator's command line as "$@".
  std::unique_ptr<testing::ChildProcess> StartCoordinator(const std::vector<std::string>& extra,
                                                          const std::vector<std::string>& wrap = {},
                                                          bool wait_ready = true) {
    std::vector<std::string> args = wrap;
    for (const std::string& a :
         {std::string(DRYX_COORDINATOR_BIN), std::string("--console"), std::string("--quiet"),
          std::string("--bind"), Address(0), std::string("--broadcast"),
          testing::DottedAt(testing::Site::kUnboundBroadcast, 0)}) {
      args.push_back(a);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    auto c = testing::ChildProcess::Start({.args = args,
                                           .input = true,
                                           .merge_errors = true,
                                           .ready_text = wait_ready ? "UDP port 14896.\n" : "",
                                           .ready_timeout = 30s},
                                          error);
    EXPECT_NE(c, nullptr) << error;
    return c;
  }
  bool StartSlave(int k, const std::vector<std::string>& extra = {}) {
    std::string error;
    std::vector<std::string> args = {"--power", "100", "--threads", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto slave = testing::SlaveProcess::Start({.address = Address(k), .args = args}, error);
    EXPECT_NE(slave, nullptr) << error;
    if (!slave) return false;
    slaves_.push_back(std::move(slave));
    return true;
  }
  // The reference slave's own render of the scene in `files` (copied from examples/scenes) as
  // PNG bytes.
  std::string Reference(const std::string& main, uint32_t width, uint32_t height) {
    const std::string out = Path("reference-" + main + ".png");
    std::string error;
    auto p = testing::ChildProcess::Start(
        {.args = {DRYX_SLAVE_BIN, "--render-to", out, "--width", std::to_string(width), "--height",
                  std::to_string(height),
                  std::string(DRYX_SOURCE_DIR) + "/examples/scenes/" + main}},
        error);
    EXPECT_NE(p, nullptr) << error;
    if (!p) return "";
    EXPECT_EQ(p->WaitForExit(60s), 0);
    return ReadFile(out);
  }
  static void Finish(testing::ChildProcess& c, int status) {
    c.CloseInput();
    EXPECT_TRUE(c.WaitForOutputEnd(60s));
    EXPECT_EQ(c.WaitForExit(30s), status) << c.output();
  }

  testing::Site site_ = testing::Site::kStateResume;
  fs::path dir_;
  std::vector<std::unique_ptr<testing::SlaveProcess>> slaves_;
};

TEST_F(StateEndToEndTest, AKilledCoordinatorResumesOnlyTheMissingRowsOfTheSceneAsAtOk) {
  UseSite(testing::Site::kStateResume);
  ASSERT_TRUE(StartSlave(1, {"--row-delay-ms", "40"}));
  auto first = StartCoordinator({"--state", State()});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->WriteInput("add " + Path("room-materials.inc") + "\nadd " + Path("room.ryx") +
                                "\nrequest 96 64\ncall " + Address(1) + "\n"));
  // Killed once some rows are on disk and recorded, long before the strip's 64 rows are in.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (RowsOnDisk(State() + "/journal.db") <= 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);  // polling a file another process writes
  }
  ASSERT_GT(RowsOnDisk(State() + "/journal.db"), 0) << first->output();
  first->Signal(SIGKILL);
  ASSERT_TRUE(first->WaitForExit(10s).has_value());
  const int64_t on_disk = RowsOnDisk(State() + "/journal.db");
  ASSERT_LT(on_disk, 96 * 64) << "the kill came too late to test a resume";

  // The scene changed and its include gone after OK: the request renders what was picked.
  std::ofstream(Path("room.ryx"), std::ios::trunc) << "not a scene any more\n";
  fs::remove(Path("room-materials.inc"));

  auto second = StartCoordinator({"--state", State()});
  ASSERT_TRUE(second);
  EXPECT_THAT(second->output(), HasSubstr("Request 1 resumed from the state directory: " +
                                          std::to_string(on_disk) + " of 6144 pixels on disk"));
  ASSERT_TRUE(second->WriteInput("lists\ncall " + Address(1) + "\nwait 1 60\nsave 1 " +
                                 Path("out.png") + "\nhistory\nexit\n"));
  Finish(*second, 0);
  const std::string out = second->output();
  // The job waits from the first row that was not on disk (one slave: one strip of all columns).
  EXPECT_THAT(out, HasSubstr("Job 1 (0," + std::to_string(on_disk / 96) +
                             ")->(95,63) of Request 1 [PENDING]"));
  EXPECT_THAT(out, HasSubstr("Request 1 (96x64) room.ryx: finished"));
  EXPECT_TRUE(ReadFile(Path("out.png")) == Reference("room.ryx", 96, 64));
  EXPECT_TRUE(ReadFile(State() + "/pictures/1.png") == ReadFile(Path("out.png")));

  // A third start finds nothing to resume, and ids go on after the largest.
  auto third = StartCoordinator({"--state", State()});
  ASSERT_TRUE(third);
  ASSERT_TRUE(third->WriteInput("add " + Path("spheres.ryx") + "\nrequest 8 8\nexit\n"));
  Finish(*third, 0);
  EXPECT_THAT(third->output(), Not(HasSubstr("resumed")));
  EXPECT_THAT(third->output(), HasSubstr("New Request 2 (8x8)"));
}

TEST_F(StateEndToEndTest, ASecondCoordinatorAndDamagedDatabasesAreRefusedWithStatusOne) {
  UseSite(testing::Site::kStateRefusals);
  auto holder = StartCoordinator({"--state", State()});
  ASSERT_TRUE(holder);
  {
    std::string error;
    auto second = testing::ChildProcess::Start(
        {.args = {DRYX_COORDINATOR_BIN, "--console", "--bind", Address(1), "--state", State()},
         .input = true,
         .merge_errors = true},
        error);
    ASSERT_TRUE(second) << error;
    Finish(*second, 1);
    EXPECT_THAT(second->output(), HasSubstr("Another coordinator keeps its state in " + State() +
                                            ": only one coordinator may use a state directory.\n"));
    EXPECT_THAT(second->output(), Not(HasSubstr("UDP port")));
  }
  ASSERT_TRUE(holder->WriteInput("exit\n"));
  Finish(*holder, 0);

  struct Case {
    const char* name;
    const char* sql;      // run on the database, or null
    bool truncate;        // cut the file short
    const char* refusal;  // part of the line
  };
  const Case cases[] = {
      {"newer schema", "PRAGMA user_version=7", false, "is of a newer schema (7;"},
      {"truncated", nullptr, true, "is damaged"},
  };
  const std::string db = State() + "/journal.db";
  const std::string good = ReadFile(db);
  ASSERT_FALSE(good.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(db, std::ios::binary | std::ios::trunc) << good;
    if (c.sql != nullptr) {
      sqlite3* h = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(h, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(h);
    }
    if (c.truncate) fs::resize_file(db, good.size() / 2 + 100);
    const std::string before = ReadFile(db);
    std::string error;
    auto refused = testing::ChildProcess::Start(
        {.args = {DRYX_COORDINATOR_BIN, "--console", "--bind", Address(0), "--state", State()},
         .input = true,
         .merge_errors = true},
        error);
    ASSERT_TRUE(refused) << error;
    Finish(*refused, 1);
    EXPECT_THAT(refused->output(), HasSubstr("The state database " + db + " " + c.refusal));
    EXPECT_EQ(ReadFile(db), before);
  }
}

TEST_F(StateEndToEndTest, HistoryResubmitAndSaveOfAKeptPicture) {
  UseSite(testing::Site::kStateHistory);
  ASSERT_TRUE(StartSlave(1));
  const std::string reference = Reference("spheres.ryx", 40, 30);
  {
    auto c = StartCoordinator({"--state", State(), "--keep", "2"});
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->WriteInput("history\ncall " + Address(1) + "\nwait-slaves 1 30\nadd " +
                              Path("spheres.ryx") + "\nrequest 40 30\nwait 1 60\nexit\n"));
    Finish(*c, 0);
    EXPECT_THAT(c->output(), HasSubstr("No ended request is kept"));
  }
  // Edited after the request: the resubmit renders the kept copy. (The first coordinator's exit
  // told its slave to quit: another serves the second.)
  std::ofstream(Path("spheres.ryx"), std::ios::trunc) << "edited\n";
  ASSERT_TRUE(StartSlave(2));
  auto c = StartCoordinator({"--state", State(), "--keep", "2"});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WriteInput("call " + Address(2) +
                            "\nwait-slaves 1 30\nresubmit 1\nwait 2 60\n"
                            "save 2 " +
                            Path("two.png") + "\nsave 1 " + Path("one.png") +
                            "\nresubmit 2\nwait 3 60\nhistory 5\nresubmit 77\nexit\n"));
  Finish(*c, 0);
  const std::string out = c->output();
  EXPECT_TRUE(ReadFile(Path("one.png")) == reference);
  EXPECT_TRUE(ReadFile(Path("two.png")) == reference);
  EXPECT_THAT(out, HasSubstr("No ended request 77 is kept."));
  // Kept: the last two; the first request's picture is gone with it.
  std::istringstream lines(out);
  std::vector<std::string> history;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Request ", 0) == 0 &&
        line.find(" (40x30) spheres.ryx: finished; accepted ") != std::string::npos) {
      history.push_back(line.substr(0, 10));
    }
  }
  EXPECT_THAT(history, ::testing::ElementsAre("Request 3 ", "Request 2 "));
  EXPECT_THAT(out, HasSubstr("slave " + Address(2) + " 30 rows"));
  EXPECT_FALSE(fs::exists(State() + "/pictures/1.png"));
  EXPECT_TRUE(fs::exists(State() + "/pictures/3.png"));
}

TEST_F(StateEndToEndTest, AFullDiskIsSaidOnceAndTheRenderGoesOn) {
  UseSite(testing::Site::kStateFullDisk);
  // A tiny filesystem of the test's own, in a mount namespace of the coordinator's own.
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ASSERT_TRUE(StartSlave(1));
  fs::create_directories(State());
  const std::vector<std::string> wrap = {"/usr/bin/unshare",
                                         "--mount",
                                         "/bin/sh",
                                         "-c",
                                         "mount -t tmpfs -o size=256k tmpfs \"$0\" && exec \"$@\"",
                                         State()};
  auto c = StartCoordinator({"--state", State()}, wrap, false);
  ASSERT_TRUE(c);
  if (!c->WaitForOutput("UDP port 14896.\n", 30s)) {
    Finish(*c, c->WaitForExit(10s).value_or(-1));
    GTEST_SKIP() << "no tmpfs could be mounted here: " << c->output();
  }
  ASSERT_TRUE(c->WriteInput("call " + Address(1) + "\nwait-slaves 1 30\nadd " +
                            Path("spheres.ryx") + "\nrequest 400 300\nwait 1 60\nsave 1 " +
                            Path("out.png") + "\nadd " + Path("spheres.ryx") +
                            "\nrequest 400 300\nwait 2 60\nexit\n"));
  Finish(*c, 0);
  EXPECT_EQ(c->CountOutput("The state directory can no longer be kept ("), 1) << c->output();
  EXPECT_THAT(c->output(), HasSubstr("Request 2 finished."));
  EXPECT_TRUE(ReadFile(Path("out.png")) == Reference("spheres.ryx", 400, 300));
}

}  // namespace
}  // namespace dryx
