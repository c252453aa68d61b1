/*
 * Records requests, their files, deliveries and slaves in SQLite without making callers wait for
 * the disk. Each event becomes a closure in a queue; one writer thread wakes about once a second,
 * or sooner on a flush, syncs the pictures and runs all queued closures in one transaction. Files
 * that the transaction lets go of are unlinked only after its commit. Reads use a second,
 * read-only connection under its own lock. The first failure marks the journal broken: later
 * writes are dropped while rendering goes on.
 */
#include "state/sqlite_journal.h"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <utility>

#include "core/scene_files.h"
#include "wire/png_writer.h"
#include "wire/protocol.h"

namespace dryx {

namespace {

// The longest the writer sleeps when nobody wakes it, in milliseconds, and so roughly how much
// recent work a crash can cost.
constexpr int kWriteEveryMs = 1000;

// Wall clock time, because the stored times are compared across runs. The tables use 0 for "not
// yet" in started_ms and ended_ms.
int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One prepared statement, finalized at scope end. Bind with 1-based indices as SQLite does.
class Statement {
 public:
  // A failure is remembered in ok_: once it is false, Bind and Step do nothing and Run returns
  // false. A whole chain of calls thus needs one check at its end.
  Statement(sqlite3* db, const char* sql) {
    ok_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) == SQLITE_OK;
  }
  // When the preparation failed st_ is null, which sqlite3_finalize accepts.
  ~Statement() { sqlite3_finalize(st_); }
  // A copy would finalize the same statement twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& Bind(int i, int64_t v) {
    if (ok_) ok_ = sqlite3_bind_int64(st_, i, v) == SQLITE_OK;
    return *this;
  }
  // Has its own name because a double overload of Bind would make calls with uint32_t arguments
  // ambiguous.
  Statement& BindReal(int i, double v) {
    if (ok_) ok_ = sqlite3_bind_double(st_, i, v) == SQLITE_OK;
    return *this;
  }
  Statement& Bind(int i, std::string_view v) {
    if (ok_) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary string may be bound.
      // The length is passed because a string_view need not end in a zero byte.
      ok_ = sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) ==
            SQLITE_OK;
    }
    return *this;
  }
  // One step: true while a row is there (Row), false at the end or on an error (ok()).
  bool Step() {
    if (!ok_) return false;
    const int r = sqlite3_step(st_);
    if (r == SQLITE_ROW) return true;
    ok_ = r == SQLITE_DONE;
    return false;
  }
  // Runs a statement that returns no rows.
  [[nodiscard]] bool Run() {
    while (Step()) {
    }
    return ok_;
  }
  [[nodiscard]] bool ok() const { return ok_; }
  // Columns count from 0, unlike the indices of Bind. A NULL reads as 0 here and as an empty
  // string in Text.
  [[nodiscard]] int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }
  [[nodiscard]] std::string Text(int col) const {
    const unsigned char* t = sqlite3_column_text(st_, col);
    return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  bool ok_ = false;
};

// Takes several statements separated by semicolons, as kSchema is, and stops at the first that
// fails.
bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Run at every open, so each statement must do nothing when its table or index exists; a changed
// column here does not alter an existing table. A request with ended_ms 0 is one to resume. The
// primary key of pieces is what the upsert in SyncPictures conflicts on, giving one row per strip.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER);"
    "CREATE TABLE IF NOT EXISTS requests(id INTEGER PRIMARY KEY, width INTEGER, height INTEGER,"
    " threshold TEXT, aa INTEGER, accepted_ms INTEGER, started_ms INTEGER, ended_ms INTEGER,"
    " outcome TEXT, reason TEXT, picture TEXT DEFAULT '', png TEXT DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS files(request_id INTEGER, position INTEGER, path TEXT,"
    " kept TEXT, size INTEGER);"
    "CREATE INDEX IF NOT EXISTS files_of ON files(request_id);"
    "CREATE TABLE IF NOT EXISTS deliveries(request_id INTEGER, slave TEXT, x0 INTEGER,"
    " columns INTEGER, y0 INTEGER, rows INTEGER, at_ms INTEGER);"
    "CREATE INDEX IF NOT EXISTS deliveries_of ON deliveries(request_id);"
    "CREATE TABLE IF NOT EXISTS pieces(request_id INTEGER, x0 INTEGER, columns INTEGER,"
    " y0 INTEGER, rows INTEGER, PRIMARY KEY(request_id, x0, columns, y0));"
    "CREATE TABLE IF NOT EXISTS slaves(address TEXT PRIMARY KEY, power INTEGER,"
    " failures INTEGER DEFAULT 0, rows INTEGER DEFAULT 0, first_seen_ms INTEGER,"
    " last_seen_ms INTEGER, pixels INTEGER DEFAULT 0, seconds REAL DEFAULT 0,"
    " speed REAL DEFAULT 0);";

// The file's first check: a database SQLite can read through, of a schema not newer than ours.
std::string CheckDatabase(sqlite3* db, const std::string& path) {
  // quick_check answers a single row "ok" for a sound database; otherwise its first row describes
  // the damage. With no row at all, the connection's error message is used.
  Statement check(db, "PRAGMA quick_check");
  const bool row = check.Step();
  if (!check.ok() || !row || check.Text(0) != "ok") {
    const std::string what = row ? check.Text(0) : std::string(sqlite3_errmsg(db));
    return "The state database " + path + " is damaged (" + what +
           "): it is left as it is; move it away to start afresh.";
  }
  Statement version(db, "PRAGMA user_version");
  if (!version.Step()) {
    return "The state database " + path + " cannot be read (" + sqlite3_errmsg(db) + ").";
  }
  // A newly created file has user_version 0, so it passes, as does any version up to ours.
  if (version.Int(0) > kSchemaVersion) {
    return "The state database " + path + " is of a newer schema (" +
           std::to_string(version.Int(0)) + "; this program knows " +
           std::to_string(kSchemaVersion) + "): it is left as it is.";
  }
  return "";
}

sqlite3* OpenConnection(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  // SQLite usually hands back a handle even when opening fails, and it must be closed to free it;
  // closing null does nothing.
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  // Waits up to five seconds for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  return db;
}

// Pictures of requests that were refused, or made in a run that ended before their request
// was recorded, and PNG files cut short: no row refers to them.
void RemoveStrayPictures(sqlite3* db, const std::string& folder) {
  if (folder.empty()) return;
  std::set<std::string> referred;
  Statement q(db,
              "SELECT picture FROM requests WHERE picture != '' UNION SELECT png FROM requests");
  while (q.Step()) referred.insert(q.Text(0));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    // The stored names are full paths built from the pictures folder setting, so entries are
    // compared as whole paths and not by file name.
    const std::string name = e.path().string();
    if (referred.count(name) == 0) std::filesystem::remove(e.path(), ec);
  }
}

}  // namespace

// Opens the writing connection, checks the file, sets it up, and only then opens the reader, which
// cannot create anything itself. On failure it returns null with `why` set and no connection left
// open.
std::unique_ptr<SqliteJournal> SqliteJournal::Open(const Settings& settings, Log& errors,
                                                   std::string& why) {
  const std::string& path = settings.path;
  sqlite3* db = OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (db == nullptr) {
    why = "Cannot open the state database " + path + ".";
    return nullptr;
  }
  why = CheckDatabase(db, path);
  // WAL and the schema only once the file is known to be ours: a refused file is not written.
  if (why.empty() &&
      !(Exec(db, "PRAGMA journal_mode=WAL") && Exec(db, "PRAGMA synchronous=NORMAL") &&
        Exec(db, kSchema) &&
        Exec(db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str()))) {
    why = "Cannot write the state database " + path + " (" + sqlite3_errmsg(db) + ").";
  }
  // In WAL mode this connection can read while the writer is inside a transaction, so History and
  // the other queries do not wait for a batch.
  sqlite3* reader = why.empty() ? OpenConnection(path, SQLITE_OPEN_READONLY) : nullptr;
  if (why.empty() && reader == nullptr) why = "Cannot read the state database " + path + ".";
  if (!why.empty()) {
    sqlite3_close(db);
    return nullptr;
  }
  // Must come before the writer starts and before NewPicture can be called: a new picture's file
  // has no row yet and would be taken for a stray.
  RemoveStrayPictures(db, settings.pictures);
  // From here the journal owns both connections. If the thread does not start, its destructor
  // closes them.
  std::unique_ptr<SqliteJournal> journal(new SqliteJournal(db, reader, settings, errors));
  journal->thread_ =
      Thread::Start([j = journal.get()](CancelToken& cancel) { return j->RunWriter(cancel); });
  if (!journal->thread_) {
    why = "Cannot start the state database's writer.";
    return nullptr;
  }
  return journal;
}

SqliteJournal::SqliteJournal(sqlite3* writer, sqlite3* reader, Settings settings, Log& errors)
    : writer_db_(writer), reader_db_(reader), settings_(std::move(settings)), errors_(errors) {}

// Stops the writer before closing its connection. The writer finishes a full round after it sees
// stopping_, so writes queued before destruction still reach the database unless the journal is
// broken.
SqliteJournal::~SqliteJournal() {
  if (thread_) {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    wake_.Set();
    (void)thread_->Join();
  }
  {
    MutexLock lock(read_mu_);
    sqlite3_close(reader_db_);
  }
  sqlite3_close(writer_db_);
}

// Does not wake the writer: the write waits for the next round, or for Flush. queued_ counts the
// writes ever queued and written_ those dealt with, so comparing the two tells how far the writer
// is.
void SqliteJournal::Queue(Write write) {
  if (broken_.load(std::memory_order_acquire)) return;
  MutexLock lock(mu_);
  queue_.push_back(std::move(write));
  ++queued_;
}

// Waits for the writes queued before this call, not for later ones. With queued_ at 12 and
// written_ at 9 it returns once written_ reaches 12, even if queued_ is 15 by then.
void SqliteJournal::Flush() {
  uint64_t target = 0;
  {
    MutexLock lock(mu_);
    target = queued_;
  }
  wake_.Set();
  // Bounded: a writer held up by a stalled disk must not hold the front end for ever; the
  // request is accepted all the same, and the write follows when the disk answers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlushBoundMs);
  for (;;) {
    {
      MutexLock lock(mu_);
      // Returning does not prove that the writes are on the disk: a broken or stopping journal
      // also ends the wait.
      if (written_ >= target || broken_.load(std::memory_order_acquire) || stopping_) return;
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
    (void)done_.Wait(100);
  }
}

// The writer's loop. remove_after_commit_ has no lock because it is used only on this thread, here
// and in the functions this thread runs.
uint32_t SqliteJournal::RunWriter(CancelToken& /*cancel*/) {
  for (;;) {
    (void)wake_.Wait(kWriteEveryMs);
    // Comes before the swap so that the piece rows it queues are part of this round's batch.
    if (!broken_.load(std::memory_order_acquire)) SyncPictures();
    std::vector<Write> batch;
    bool stop = false;
    {
      MutexLock lock(mu_);
      // The swap keeps mu_ held only briefly, so Queue does not wait for the disk. stopping_ is
      // read under the same lock: whatever was queued before it was set is in this batch or an
      // earlier one.
      batch.swap(queue_);
      stop = stopping_;
    }
    // An empty batch counts as written, so the files of refused requests are removed even in a
    // round without database writes.
    bool written = batch.empty();
    if (!batch.empty() && !broken_.load(std::memory_order_acquire)) {
      written = WriteBatch(batch);
      if (!written) Break(sqlite3_errmsg(writer_db_));
    }
    // What the transaction let go of goes from the disk only once the transaction is in.
    if (written) {
      for (const std::string& f : remove_after_commit_) (void)unlink(f.c_str());
    }
    // Also cleared after a failed batch: the files then stay, since the rows that were rolled back
    // still name them.
    remove_after_commit_.clear();
    {
      MutexLock lock(mu_);
      // Failed and dropped writes count too; otherwise Flush would wait for a number that is never
      // reached.
      written_ += batch.size();
    }
    done_.Set();
    if (stop) return 0;
  }
}

// All or nothing: a single failing write undoes the whole batch. The rollback covers the database
// only, so a PNG made by RequestEnded's write stays in the folder without a row until the next
// start removes it.
bool SqliteJournal::WriteBatch(std::vector<Write>& batch) {
  // IMMEDIATE takes the write lock at once, so a wait for another connection happens here and not
  // halfway through the batch.
  if (!Exec(writer_db_, "BEGIN IMMEDIATE")) return false;
  for (Write& w : batch) {
    if (!w(writer_db_)) {
      Exec(writer_db_, "ROLLBACK");
      return false;
    }
  }
  if (!Exec(writer_db_, "COMMIT")) {
    // A failed COMMIT can leave the transaction open, which would make the next BEGIN fail.
    Exec(writer_db_, "ROLLBACK");
    return false;
  }
  return true;
}

// May be called from several threads; the exchange lets just the first one print. Nothing sets
// broken_ back to false, so the journal stays off until the next start.
void SqliteJournal::Break(const char* what) {
  if (broken_.exchange(true)) return;
  errors_.Printf(
      "The state directory can no longer be kept (%s): rendering goes on, but nothing more is "
      "recorded for a later start.\n",
      what);
}

// Gives the path the request should use: the kept copy, or the original path when there is no
// keeper, the journal is broken or the copy failed. It never returns "" for a failed copy, so a
// request goes on either way.
std::string SqliteJournal::KeepFile(const std::string& path, std::string& why) {
  if (!settings_.keeper || broken_.load(std::memory_order_acquire)) return path;
  std::string kept = settings_.keeper(path, why);
  // A file that cannot be read is the request's problem (its runners say so); one that can be
  // read and not kept is the directory's.
  if (kept.empty() && SceneFileProblem(path).empty()) Break(why.c_str());
  return kept.empty() ? path : kept;
}

// Ties the request to the picture NewPicture made for it and queues its rows. The picture is found
// by address among the entries without a request; with no match `file` stays empty and the request
// is recorded without a picture file.
void SqliteJournal::RequestAccepted(const JournalRequest& request) {
  // Taken at the call, since the closure may run a second or more later. The other events do the
  // same.
  const int64_t now = NowUnixMs();
  std::string file;
  {
    MutexLock lock(pictures_mu_);
    for (KeptPicture& p : pictures_) {
      if (p.request_id == 0 && request.picture != nullptr &&
          p.weak.lock().get() == request.picture) {
        p.request_id = request.request_id;
        // From now on the journal keeps the picture alive, until FinishPicture drops it.
        p.held = p.weak.lock();
        file = p.file;
      }
    }
  }
  // The request is copied into the closure, which runs on the writer thread after this call has
  // returned.
  Queue([r = request, now, file](sqlite3* db) {
    if (!Statement(db,
                   "INSERT OR REPLACE INTO requests(id, width, height, threshold, aa,"
                   " accepted_ms, started_ms, ended_ms, outcome, reason, picture)"
                   " VALUES(?, ?, ?, ?, ?, ?, ?, 0, '', '', ?)")
             .Bind(1, r.request_id)
             .Bind(2, r.width)
             .Bind(3, r.height)
             .Bind(4, r.threshold)
             .Bind(5, r.aa_enabled ? 1 : 0)
             .Bind(6, now)
             .Bind(7, r.started ? now : 0)
             .Bind(8, file)
             .Run()) {
      return false;
    }
    // Kept apart from requests because Forget deletes old rows: the largest id must survive them,
    // so that LargestRequestId does not fall back. With 41 stored, recording 40 leaves 41.
    if (!Statement(db,
                   "INSERT INTO meta(key, value) VALUES('largest_request_id', ?)"
                   " ON CONFLICT(key) DO UPDATE SET value = max(value, excluded.value)")
             .Bind(1, r.request_id)
             .Run()) {
      return false;
    }
    // The index is stored as the position, by which ReadRequest restores the order of the files.
    for (size_t i = 0; i < r.files.size(); ++i) {
      if (!Statement(db, "INSERT INTO files VALUES(?, ?, ?, ?, ?)")
               .Bind(1, r.request_id)
               .Bind(2, static_cast<int64_t>(i))
               .Bind(3, r.files[i].path)
               .Bind(4, r.files[i].kept)
               .Bind(5, r.files[i].size)
               .Run()) {
        return false;
      }
    }
    return true;
  });
}

void SqliteJournal::RequestStarted(uint32_t request_id) {
  const int64_t now = NowUnixMs();
  // The condition started_ms = 0 keeps the first start; a second call changes nothing and still
  // succeeds.
  Queue([request_id, now](sqlite3* db) {
    return Statement(db, "UPDATE requests SET started_ms = ? WHERE id = ? AND started_ms = 0")
        .Bind(1, now)
        .Bind(2, request_id)
        .Run();
  });
}

// Collects different reasons in one text: "a" then "b" gives "a; b", and a second "a" leaves it
// so. The test is for a substring, so a reason contained in a longer one already there is not
// added either.
void SqliteJournal::RequestFailed(uint32_t request_id, std::string_view reason) {
  Queue([request_id, reason = std::string(reason)](sqlite3* db) {
    return Statement(db,
                     "UPDATE requests SET reason = CASE WHEN reason = '' THEN ?1"
                     " WHEN instr(reason, ?1) > 0 THEN reason ELSE reason || '; ' || ?1 END"
                     " WHERE id = ?2")
        .Bind(1, reason)
        .Bind(2, request_id)
        .Run();
  });
}

// Queues the whole ending as one write: PNG, requests row, pieces and the trimming of old
// requests. The PNG is made whatever the outcome.
void SqliteJournal::RequestEnded(uint32_t request_id, JournalOutcome outcome) {
  const int64_t now = NowUnixMs();
  const char* word = outcome == JournalOutcome::kFinished ? "finished"
                     : outcome == JournalOutcome::kFailed ? "failed"
                                                          : "cancelled";
  Queue([this, request_id, now, word](sqlite3* db) {
    // Done inside the closure so that the encoding burdens the writer thread and not the caller.
    const std::string png = FinishPicture(request_id);
    // The picture name is cleared and the pieces deleted together, because both describe the raw
    // file that FinishPicture has marked for removal. Forget comes last so that it counts the
    // request just ended.
    return Statement(db,
                     "UPDATE requests SET ended_ms = ?, outcome = ?, png = ?, picture = ''"
                     " WHERE id = ?")
               .Bind(1, now)
               .Bind(2, word)
               .Bind(3, png)
               .Bind(4, request_id)
               .Run() &&
           Statement(db, "DELETE FROM pieces WHERE request_id = ?").Bind(1, request_id).Run() &&
           Forget(db);
  });
}

// Adds a delivery and updates the slave's running totals. A slave at 1000 pixels in 2 s that
// delivers 10 rows of 50 columns in 1 s comes to 1500 pixels in 3 s, a speed of 500 pixels per
// second.
void SqliteJournal::RowsDelivered(uint32_t request_id, uint32_t address, uint32_t x0,
                                  uint32_t columns, uint32_t y0, uint32_t rows, double seconds) {
  const int64_t now = NowUnixMs();
  Queue([=](sqlite3* db) {
    const std::string slave = DottedAddress(address);
    // In an UPDATE the right-hand sides see the old values, so the speed expression adds the new
    // pixels and seconds again. With a total of 0 seconds the speed is left alone, avoiding a
    // division by zero. The product of rows and columns is taken in 64 bits so that it cannot
    // wrap.
    return Statement(db, "INSERT INTO deliveries VALUES(?, ?, ?, ?, ?, ?, ?)")
               .Bind(1, request_id)
               .Bind(2, slave)
               .Bind(3, x0)
               .Bind(4, columns)
               .Bind(5, y0)
               .Bind(6, rows)
               .Bind(7, now)
               .Run() &&
           Statement(db,
                     "UPDATE slaves SET rows = rows + ?1, pixels = pixels + ?2,"
                     " seconds = seconds + ?3,"
                     " speed = CASE WHEN seconds + ?3 > 0 THEN (pixels + ?2) / (seconds + ?3)"
                     " ELSE speed END WHERE address = ?4")
               .Bind(1, rows)
               .Bind(2, static_cast<int64_t>(uint64_t{rows} * columns))
               .BindReal(3, seconds)
               .Bind(4, slave)
               .Run();
  });
}

// Adds a slave or refreshes its power and last time. On a conflict only those two change, so
// first_seen_ms, the failures and the totals survive a slave's return.
void SqliteJournal::SlaveSeen(uint32_t address, uint32_t power) {
  const int64_t now = NowUnixMs();
  Queue([=](sqlite3* db) {
    return Statement(db,
                     "INSERT INTO slaves(address, power, first_seen_ms, last_seen_ms)"
                     " VALUES(?1, ?2, ?3, ?3) ON CONFLICT(address) DO UPDATE SET"
                     " power = excluded.power, last_seen_ms = excluded.last_seen_ms")
        .Bind(1, DottedAddress(address))
        .Bind(2, power)
        .Bind(3, now)
        .Run();
  });
}

// Changes nothing, and is no error, when the slave has no row yet.
void SqliteJournal::SlaveFailed(uint32_t address) {
  Queue([=](sqlite3* db) {
    return Statement(db, "UPDATE slaves SET failures = failures + 1 WHERE address = ?")
        .Bind(1, DottedAddress(address))
        .Run();
  });
}

// Deletes all but the newest settings_.keep ended requests, inside the transaction that ended one.
// Unended requests are never candidates. False makes the whole batch roll back.
bool SqliteJournal::Forget(sqlite3* db) {
  std::vector<int64_t> old;
  {
    // SQLite allows OFFSET only after a LIMIT, and -1 means no limit. With keep = 3 and requests 1
    // to 5 ended in that order, the three newest are skipped and 2 and 1 are returned.
    Statement q(db,
                "SELECT id FROM requests WHERE ended_ms > 0 ORDER BY ended_ms DESC, id DESC"
                " LIMIT -1 OFFSET ?");
    q.Bind(1, settings_.keep);
    while (q.Step()) old.push_back(q.Int(0));
    if (!q.ok()) return false;
  }
  if (old.empty()) return true;
  std::vector<std::string> kept;
  for (int64_t id : old) {
    // The names of the copies and the PNG must be read before the rows holding them are deleted
    // below.
    Statement f(db, "SELECT kept FROM files WHERE request_id = ? AND kept != ''");
    f.Bind(1, id);
    while (f.Step()) kept.push_back(f.Text(0));
    if (!f.ok()) return false;
    Statement p(db, "SELECT png FROM requests WHERE id = ? AND png != ''");
    if (p.Bind(1, id).Step()) remove_after_commit_.push_back(p.Text(0));
    for (const char* sql :
         {"DELETE FROM files WHERE request_id = ?", "DELETE FROM deliveries WHERE request_id = ?",
          "DELETE FROM requests WHERE id = ?"}) {
      if (!Statement(db, sql).Bind(1, id).Run()) return false;
    }
  }
  // A kept copy goes once no request refers to it (after the transaction is in: a crash before
  // leaves a copy too many, never a request without its copy).
  for (const std::string& path : kept) {
    // Asked after all the deletions, so a copy shared only by forgotten requests is seen as free,
    // while one that a remaining request uses stays. A copy listed twice is unlinked twice; the
    // second attempt just fails.
    Statement still(db, "SELECT 1 FROM files WHERE kept = ? LIMIT 1");
    if (!still.Bind(1, path).Step() && still.ok()) remove_after_commit_.push_back(path);
  }
  return true;
}

// Gathers one request from four tables. The caller must hold read_mu_, as all statements here use
// the shared reading connection.
KeptRequest SqliteJournal::ReadRequest(uint32_t request_id) {
  KeptRequest r;
  {
    Statement q(reader_db_,
                "SELECT width, height, threshold, aa, accepted_ms, started_ms, ended_ms, outcome,"
                " reason, picture, png FROM requests WHERE id = ?");
    q.Bind(1, request_id);
    // An unknown id gives a default KeptRequest whose request_id was not set from the argument.
    if (!q.Step()) return r;
    r.request_id = request_id;
    r.width = static_cast<uint32_t>(q.Int(0));
    r.height = static_cast<uint32_t>(q.Int(1));
    r.threshold = q.Text(2);
    r.aa_enabled = q.Int(3) != 0;
    r.accepted_ms = q.Int(4);
    r.started_ms = q.Int(5);
    r.ended_ms = q.Int(6);
    r.outcome = q.Text(7);
    r.reason = q.Text(8);
    r.picture_file = q.Text(9);
    r.png = q.Text(10);
  }
  // These strips are what ReopenPicture reads back from the file. An ended request has had its
  // pieces deleted by RequestEnded.
  Statement p(reader_db_,
              "SELECT x0, columns, y0, rows FROM pieces WHERE request_id = ? ORDER BY y0, x0");
  p.Bind(1, request_id);
  while (p.Step()) {
    r.on_disk.push_back({static_cast<uint32_t>(p.Int(0)), static_cast<uint32_t>(p.Int(1)),
                         static_cast<uint32_t>(p.Int(2)), static_cast<uint32_t>(p.Int(3))});
  }
  Statement f(reader_db_,
              "SELECT path, kept, size FROM files WHERE request_id = ? ORDER BY position");
  f.Bind(1, request_id);
  while (f.Step()) {
    r.files.push_back({f.Text(0), f.Text(1), static_cast<uint32_t>(f.Int(2))});
  }
  // One total per slave, in the order of their first delivery to this request, which the smallest
  // rowid gives.
  Statement d(reader_db_,
              "SELECT slave, sum(rows) FROM deliveries WHERE request_id = ? GROUP BY slave"
              " ORDER BY min(rowid)");
  d.Bind(1, request_id);
  while (d.Step()) r.rows_by_slave.emplace_back(d.Text(0), static_cast<uint64_t>(d.Int(1)));
  return r;
}

// The larger of the recorded maximum and the largest id still in requests. Each part is coalesced
// because max with a NULL argument yields NULL; an empty database gives 0.
uint32_t SqliteJournal::LargestRequestId() {
  MutexLock lock(read_mu_);
  Statement q(reader_db_,
              "SELECT max(coalesce((SELECT value FROM meta WHERE key = 'largest_request_id'), 0),"
              " coalesce((SELECT max(id) FROM requests), 0))");
  return q.Step() ? static_cast<uint32_t>(q.Int(0)) : 0;
}

// The n requests that ended last, newest first, with equal times ordered by the higher id. The ids
// are collected first so that the query is finalized before ReadRequest runs its own.
std::vector<KeptRequest> SqliteJournal::History(int n) {
  MutexLock lock(read_mu_);
  std::vector<int64_t> ids;
  {
    Statement q(reader_db_,
                "SELECT id FROM requests WHERE ended_ms > 0 ORDER BY ended_ms DESC, id DESC"
                " LIMIT ?");
    q.Bind(1, n);
    while (q.Step()) ids.push_back(q.Int(0));
  }
  std::vector<KeptRequest> out;
  for (int64_t id : ids) out.push_back(ReadRequest(static_cast<uint32_t>(id)));
  return out;
}

// Takes read_mu_ around ReadRequest, which does not lock for itself; History and Unended hold it
// across their whole list.
KeptRequest SqliteJournal::Request(uint32_t request_id) {
  MutexLock lock(read_mu_);
  return ReadRequest(request_id);
}

// The requests without an end time, in id order: those a new start has to resume, with their files
// and the strips already on the disk.
std::vector<KeptRequest> SqliteJournal::Unended() {
  MutexLock lock(read_mu_);
  std::vector<int64_t> ids;
  {
    Statement q(reader_db_, "SELECT id FROM requests WHERE ended_ms = 0 ORDER BY id");
    while (q.Step()) ids.push_back(q.Int(0));
  }
  std::vector<KeptRequest> out;
  for (int64_t id : ids) out.push_back(ReadRequest(static_cast<uint32_t>(id)));
  return out;
}

}  // namespace dryx
