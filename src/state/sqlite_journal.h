// SqliteJournal: the journal of a state directory (core/journal.h), a SQLite database in WAL
// mode. The core's calls only queue a record under the queue's lock; one writer thread takes
// the queue about every second (at once when asked to flush) and writes it in one transaction,
// so no database I/O happens under the Global lock or on a runner's row path.
//
// The database: PRAGMA user_version holds the schema version (kSchemaVersion). A newer one, or
// a file that SQLite cannot read as a database (corrupt, truncated), is refused at Open and the
// file is left as it was. When a write fails (a full disk), the journal says so once on the
// errors log and keeps nothing more from then on; a transaction either lands whole or not at
// all, so what a later start reads is never half of one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/journal.h"
#include "platform/event.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/thread.h"

struct sqlite3;

namespace dryx {

inline constexpr int kSchemaVersion = 1;

// An ended (or live) request as the journal holds it, for history and resubmit.
struct KeptRequest {
  uint32_t request_id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string threshold;
  bool aa_enabled = false;
  std::vector<JournalFile> files;
  int64_t accepted_ms = 0;  // Unix milliseconds
  int64_t started_ms = 0;   // 0: never started
  int64_t ended_ms = 0;     // 0: not ended
  std::string outcome;      // "finished", "failed", "cancelled"; "" while not ended
  std::string reason;
  // Rows delivered per slave (dotted address, rows), in order of first delivery.
  std::vector<std::pair<std::string, uint64_t>> rows_by_slave;
};

class SqliteJournal final : public Journal {
 public:
  // Opens (creating when missing) the database at `path` and starts the writer. Null with `why`
  // set to one line when the file is not a database of a schema this program knows. `errors`
  // gets the one line of a write that failed. `keeper` keeps scene files (KeepFile); may be
  // null. Of the ended requests the newest `keep` stay; each end forgets older ones and
  // removes the kept files that no request refers to any more.
  using FileKeeper = std::function<std::string(const std::string& path, std::string& why)>;
  [[nodiscard]] static std::unique_ptr<SqliteJournal> Open(const std::string& path, int keep,
                                                           Log& errors, FileKeeper keeper,
                                                           std::string& why);
  ~SqliteJournal() override;  // writes what is queued, then stops the writer
  SqliteJournal(const SqliteJournal&) = delete;
  SqliteJournal& operator=(const SqliteJournal&) = delete;

  // Journal.
  [[nodiscard]] std::string KeepFile(const std::string& path, std::string& why) override;
  void RequestAccepted(const JournalRequest& request) override;
  void RequestStarted(uint32_t request_id) override;
  void RequestFailed(uint32_t request_id, std::string_view reason) override;
  void RequestEnded(uint32_t request_id, JournalOutcome outcome) override;
  void RowsDelivered(uint32_t request_id, uint32_t address, uint32_t x0, uint32_t columns,
                     uint32_t y0, uint32_t rows) override;
  void SlaveSeen(uint32_t address, uint32_t power) override;
  void SlaveFailed(uint32_t address) override;

  // Waits until everything queued before the call is written (or the journal is broken).
  void Flush() EXCLUDES(mu_);
  // False once a write has failed: nothing is kept any more.
  [[nodiscard]] bool kept() const { return !broken_.load(std::memory_order_acquire); }

  // Reads, on the caller's thread through a connection of their own (WAL lets them run beside
  // the writer). The largest request id stored (0 for none).
  [[nodiscard]] uint32_t LargestRequestId() EXCLUDES(read_mu_);
  // The last `n` requests that ended, newest first.
  [[nodiscard]] std::vector<KeptRequest> History(int n) EXCLUDES(read_mu_);
  // One request; request_id 0 when it is not stored.
  [[nodiscard]] KeptRequest Request(uint32_t request_id) EXCLUDES(read_mu_);
  // The requests that did not end, oldest first.
  [[nodiscard]] std::vector<KeptRequest> Unended() EXCLUDES(read_mu_);

 private:
  using Write = std::function<bool(sqlite3*)>;  // false: the write failed
  SqliteJournal(sqlite3* writer, sqlite3* reader, int keep, Log& errors, FileKeeper keeper);
  void Queue(Write write) EXCLUDES(mu_);
  uint32_t RunWriter(CancelToken& cancel);
  // Writes one batch in one transaction; false when it failed.
  bool WriteBatch(std::vector<Write>& batch);
  void Break(const char* what);
  // Ended requests beyond the newest keep_ forgotten, their orphaned kept files removed.
  bool Forget(sqlite3* db);
  [[nodiscard]] KeptRequest ReadRequest(uint32_t request_id) REQUIRES(read_mu_);

  sqlite3* const writer_db_;  // the writer thread's only
  Mutex read_mu_;
  sqlite3* const reader_db_ PT_GUARDED_BY(read_mu_);
  const int keep_;
  Log& errors_;
  FileKeeper keeper_;
  Mutex mu_;  // the queue; inner, never held while writing
  std::vector<Write> queue_ GUARDED_BY(mu_);
  uint64_t queued_ GUARDED_BY(mu_) = 0;   // writes queued so far
  uint64_t written_ GUARDED_BY(mu_) = 0;  // of those, taken by the writer and done
  bool stopping_ GUARDED_BY(mu_) = false;
  Event wake_{ResetMode::kAutomatic};
  Event done_{ResetMode::kAutomatic};
  std::atomic<bool> broken_{false};
  std::unique_ptr<Thread> thread_;
};

}  // namespace dryx
