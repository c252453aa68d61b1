// The state directory: its journal, its lock, the scene files kept by content, and the damage
// it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "state/kept_files.h"
#include "state/sqlite_journal.h"
#include "state/state_directory.h"
#include "testing/recording_log.h"
#include "wire/protocol.h"

namespace dryx {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using testing::RecordingLog;

// The tests declare it before the journal or state directory that uses it. Locals are destroyed in
// reverse order, so the database is closed before its directory is removed.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "dryx-state-XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A text that does not parse fails the test but lets it run on, since ASSERT cannot be used in a
// function that returns a value.
uint32_t Address(const char* dotted) {
  uint32_t a = 0;
  EXPECT_TRUE(ParseDottedAddress(dotted, a));
  return a;
}

// One file has a kept copy and the other an empty kept path, so both forms pass through the
// journal. `started` marks a request that slaves take as it is accepted.
JournalRequest SampleRequest(uint32_t id, bool started) {
  JournalRequest r;
  r.request_id = id;
  r.width = 64;
  r.height = 48;
  r.threshold = "0.1";
  r.aa_enabled = true;
  r.files = {{"/scenes/room.ryx", "/state/files/ab", 120}, {"/scenes/wood.ppm", "", 7}};
  r.started = started;
  return r;
}

// The default of 100 ended requests is above what the tests here reach, so forgetting happens just
// where a test passes a smaller number. The callers check the pointer with ASSERT_TRUE before
// using it.
std::unique_ptr<SqliteJournal> OpenJournal(const std::string& path, Log& errors, int keep = 100) {
  std::string why;
  SqliteJournal::Settings settings;
  settings.path = path;
  settings.keep = keep;
  std::unique_ptr<SqliteJournal> j = SqliteJournal::Open(settings, errors, why);
  EXPECT_TRUE(j) << why;
  return j;
}

TEST(Journal, KeepsARequestsWholeLifeAndItsSlavesAcrossReopening) {
  TempDir dir;
  RecordingLog errors;
  {
    std::unique_ptr<SqliteJournal> j = OpenJournal(dir / "journal.db", errors);
    ASSERT_TRUE(j);
    // 0 stands for "no request yet".
    EXPECT_EQ(j->LargestRequestId(), 0u);
    j->SlaveSeen(Address("127.0.0.11"), 100);
    j->SlaveSeen(Address("127.0.0.12"), 200);
    j->RequestAccepted(SampleRequest(3, false));
    j->RequestStarted(3);
    // The numbers after the address are first column, columns, first row, rows and seconds. The
    // 64x48 image is split at column 20: this slave delivers 20 columns in two parts, of 30 and 18
    // rows, and the other slave the remaining 44 columns in one part.
    j->RowsDelivered(3, Address("127.0.0.11"), 0, 20, 0, 30, 2.0);
    j->RowsDelivered(3, Address("127.0.0.12"), 20, 44, 0, 48, 0.0);
    j->RowsDelivered(3, Address("127.0.0.11"), 0, 20, 30, 18, 1.0);
    j->SlaveFailed(Address("127.0.0.12"));
    j->RequestFailed(3, "slave 127.0.0.12 answered REQUESTFAILED");
    // Repeated on purpose: the reason read back below holds this text once, joined to the
    // different one by "; ".
    j->RequestFailed(3, "slave 127.0.0.12 answered REQUESTFAILED");
    j->RequestFailed(3, "scene file /scenes/wood.ppm has changed");
    j->RequestEnded(3, JournalOutcome::kFailed);
    j->RequestAccepted(SampleRequest(4, true));  // never ends
    j->Flush();
    EXPECT_TRUE(j->kept());
  }
  // The first journal was closed at the end of the block, so what follows is read from the
  // database file.
  std::unique_ptr<SqliteJournal> j = OpenJournal(dir / "journal.db", errors);
  ASSERT_TRUE(j);
  // The unended request 4 counts here, although History leaves it out.
  EXPECT_EQ(j->LargestRequestId(), 4u);
  const std::vector<KeptRequest> history = j->History(10);
  ASSERT_EQ(history.size(), 1u);
  const KeptRequest& r = history[0];
  EXPECT_EQ(r.request_id, 3u);
  EXPECT_EQ(r.width, 64u);
  EXPECT_EQ(r.height, 48u);
  EXPECT_EQ(r.threshold, "0.1");
  EXPECT_TRUE(r.aa_enabled);
  EXPECT_EQ(r.outcome, "failed");
  EXPECT_EQ(r.reason,
            "slave 127.0.0.12 answered REQUESTFAILED; scene file /scenes/wood.ppm has changed");
  EXPECT_GT(r.accepted_ms, 0);
  // Greater or equal, because steps of one test can fall within the same millisecond.
  EXPECT_GE(r.started_ms, r.accepted_ms);
  EXPECT_GE(r.ended_ms, r.started_ms);
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_EQ(r.files[0].path, "/scenes/room.ryx");
  EXPECT_EQ(r.files[0].kept, "/state/files/ab");
  EXPECT_EQ(r.files[0].size, 120u);
  EXPECT_EQ(r.files[1].kept, "");
  // Rows are counted per slave whatever their width: 30 + 18 = 48 for the first and 48 for the
  // second, though the image itself has 48 rows.
  EXPECT_THAT(r.rows_by_slave, ElementsAre(Pair("127.0.0.11", 48u), Pair("127.0.0.12", 48u)));

  const std::vector<KeptRequest> open = j->Unended();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].request_id, 4u);
  EXPECT_EQ(open[0].outcome, "");
  EXPECT_GT(open[0].started_ms, 0);  // taken by slaves at once
  // An unknown id gives back a request with id 0 rather than an error.
  EXPECT_EQ(j->Request(99).request_id, 0u);
  EXPECT_EQ(errors.text(), "");

  // The slaves: announced power, rows delivered, failures, and the measured speed: pixels over
  // the seconds of their jobs (a job of unknown time adds its pixels and no speed).
  sqlite3* db = nullptr;
  // A second, read-only connection looks at the table itself while the journal is still open.
  ASSERT_EQ(sqlite3_open_v2((dir / "journal.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(
                db, "SELECT address, power, rows, failures, speed FROM slaves ORDER BY address", -1,
                &st, nullptr),
            SQLITE_OK);
  std::vector<std::string> slaves;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // The text is copied into a string at once, because SQLite's pointer is valid only until the
    // next step or the finalize.
    slaves.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " " +
                     std::to_string(sqlite3_column_int(st, 1)) + " " +
                     std::to_string(sqlite3_column_int(st, 2)) + " " +
                     std::to_string(sqlite3_column_int(st, 3)) + " " +
                     std::to_string(sqlite3_column_int(st, 4)));
  }
  // The statement goes first: sqlite3_close refuses to close a connection that still has an
  // unfinalized one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  // Speed of the first slave: (20 * 30 + 20 * 18) pixels / (2 + 1) seconds = 960 / 3 = 320. The
  // second gave 0 seconds, so its speed stays 0, and its one SlaveFailed call shows as 1.
  EXPECT_THAT(slaves, ElementsAre("127.0.0.11 100 48 0 320", "127.0.0.12 200 48 1 0"));
}

TEST(Journal, KeepsTheNewestEndedRequestsAndRemovesFilesNoLongerReferred) {
  TempDir dir;
  RecordingLog errors;
  WriteFile(dir / "shared", "shared scene");
  WriteFile(dir / "only-first", "first texture");
  // With room for two ended requests, the end of the third pushes out the first.
  std::unique_ptr<SqliteJournal> j = OpenJournal(dir / "journal.db", errors, 2);
  ASSERT_TRUE(j);
  for (uint32_t id = 1; id <= 3; ++id) {
    JournalRequest r = SampleRequest(id, true);
    // Replaces the sample's made-up paths with real files, so that their removal can be seen on
    // disk.
    r.files = {{"/s/room.ryx", dir / "shared", 12}};
    if (id == 1) r.files.push_back({"/s/t.ppm", dir / "only-first", 13});
    j->RequestAccepted(r);
    j->RequestEnded(id, JournalOutcome::kFinished);
    j->Flush();
  }
  std::vector<uint32_t> ids;
  for (const KeptRequest& r : j->History(10)) ids.push_back(r.request_id);
  // Newest first.
  EXPECT_THAT(ids, ElementsAre(3u, 2u));
  // Request 1 alone referred to this file, so it goes when that request is forgotten; "shared"
  // stays because requests 2 and 3 still name it.
  EXPECT_FALSE(fs::exists(dir / "only-first"));
  EXPECT_TRUE(fs::exists(dir / "shared"));
  EXPECT_EQ(j->LargestRequestId(), 3u);  // a forgotten request's id is never given again
}

TEST(KeptFiles, AreNamedByContentSharedAndUntouchedByLaterEdits) {
  TempDir dir;
  fs::create_directory(dir / "files");
  WriteFile(dir / "a.ryx", "abc");
  WriteFile(dir / "b.ryx", "abc");
  std::string why;
  const std::string a = KeepFileByContent(dir / "files", dir / "a.ryx", why);
  const std::string b = KeepFileByContent(dir / "files", dir / "b.ryx", why);
  // The name is the SHA-256 of the content "abc" in hex, the same value that FileSha256 gives
  // below.
  EXPECT_EQ(a, dir / "files/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(a, b);
  // WriteFile truncates and rewrites the same file, so a kept copy that was merely a hard link to
  // it would now read "edited".
  WriteFile(dir / "a.ryx", "edited");
  fs::remove(dir / "b.ryx");
  EXPECT_EQ(ReadFile(a), "abc");
  EXPECT_EQ(FileSha256(a), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Nothing half-written is left under a temporary name, and a missing file is refused.
  EXPECT_EQ(KeepFileByContent(dir / "files", dir / "b.ryx", why), "");
  EXPECT_THAT(why, HasSubstr("no such file"));
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir / "files")) entries += e.is_regular_file();
  // Two files kept with equal content and one refusal leave a single file.
  EXPECT_EQ(entries, 1);
}

TEST(StateDirectoryLock, ASecondCoordinatorIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  RecordingLog errors;
  std::string why;
  // The directory does not exist yet: Open creates it, along with the "files" directory checked
  // below.
  std::unique_ptr<StateDirectory> first = StateDirectory::Open(dir / "state", 100, errors, why);
  ASSERT_TRUE(first) << why;
  EXPECT_TRUE(fs::is_directory(dir / "state/files"));
  // Both openings are in one process, so the lock has to hold between two holders in the same
  // process, not just between processes.
  EXPECT_FALSE(StateDirectory::Open(dir / "state", 100, errors, why));
  EXPECT_EQ(why, "Another coordinator keeps its state in " + (dir / "state") +
                     ": only one coordinator may use a state directory.");
  first.reset();
  // `why` still holds the refusal, which would otherwise be printed as the reason if the next
  // opening failed.
  why.clear();
  EXPECT_TRUE(StateDirectory::Open(dir / "state", 100, errors, why)) << why;
}

// A journal made by a run, then damaged in one way.
struct DamageCase {
  const char* name;
  // Runs on the closed database file, before it is opened again.
  void (*damage)(const std::string& db);
  const char* refusal;  // a part of the line
};

// An SQLite database consists of whole pages; the extra 100 bytes make the cut fall inside one.
void Truncate(const std::string& db) { fs::resize_file(db, fs::file_size(db) / 2 + 100); }
// Opened for reading and writing without truncation, so the start is replaced and the rest of the
// file keeps its bytes and length.
void Overwrite(const std::string& db) {
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(0);
  f << "not a database at all, only words where the header was......";
}
// Changes the version number and leaves the tables readable, so the version alone must cause the
// refusal.
void NewerSchema(const std::string& db) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, "PRAGMA user_version=2", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
}

TEST(StateDirectoryDamage, IsRefusedWithOneLineAndTheFileLeftAsItWas) {
  const DamageCase cases[] = {
      {"truncated", Truncate, "is damaged"},
      {"overwritten", Overwrite, "is damaged"},
      {"newer schema", NewerSchema, "is of a newer schema (2; this program knows 1)"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RecordingLog errors;
    const std::string db = dir / "state/journal.db";
    {
      std::string why;
      std::unique_ptr<StateDirectory> state = StateDirectory::Open(dir / "state", 100, errors, why);
      ASSERT_TRUE(state) << why;
      // 200 requests with paths of over 200 characters make more than 40,000 bytes of path text,
      // so cutting the file in half loses real content.
      for (uint32_t id = 1; id <= 200; ++id) {
        JournalRequest r = SampleRequest(id, true);
        r.files[0].path = std::string(200, 'x') + std::to_string(id);
        state->journal().RequestAccepted(r);
      }
      // Puts the requests into the database before the block closes it and the damage is done.
      state->journal().Flush();
    }
    // Without its WAL file (folded in when the last connection closed) the file is all there is.
    c.damage(db);
    // Read after the damage, so the comparison below shows what the refused opening did to the
    // file, not what the damage did.
    const std::string before = ReadFile(db);
    std::string why;
    EXPECT_FALSE(StateDirectory::Open(dir / "state", 100, errors, why));
    EXPECT_THAT(why, HasSubstr("The state database " + db + " " + c.refusal));
    EXPECT_EQ(ReadFile(db), before);
    // A WAL file may be absent or empty; one with content would mean that the refused opening had
    // written changes.
    EXPECT_FALSE(fs::exists(db + "-wal") && fs::file_size(db + "-wal") > 0);
  }
}

}  // namespace
}  // namespace dryx
