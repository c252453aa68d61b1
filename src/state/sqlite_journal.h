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
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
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
  std::string picture_file;  // the picture while it renders ("" once ended)
  std::string png;           // the finished picture ("" until it is written)
  // The rectangles whose rows are on disk in picture_file (x0, columns, y0, rows).
  std::vector<Picture::Published> on_disk;
};

class SqliteJournal final : public Journal {
 public:
  using FileKeeper = std::function<std::string(const std::string& path, std::string& why)>;
  struct Settings {
    std::string path;  // the database
    // Where the requests' pictures are kept ("": in memory, not kept).
    std::string pictures;
    // Of the ended requests the newest `keep` stay; each end forgets older ones and removes
    // their pictures and the kept files that no request refers to any more.
    int keep = 100;
    FileKeeper keeper;  // keeps scene files (KeepFile); may be empty
  };
  // Opens (creating when missing) the database and starts the writer. Null with `why` set to
  // one line when the file is not a database of a schema this program knows. `errors` gets the
  // one line of a write that failed.
  [[nodiscard]] static std::unique_ptr<SqliteJournal> Open(const Settings& settings, Log& errors,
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
                     uint32_t y0, uint32_t rows, double seconds) override;
  void SlaveSeen(uint32_t address, uint32_t power) override;
  void SlaveFailed(uint32_t address) override;
  [[nodiscard]] std::shared_ptr<Picture> NewPicture(uint32_t width, uint32_t height) override;

  // A resumed request's picture, reopened from its file with the rows on disk: kept in sync
  // from now on as if it had been accepted in this run. Before the scheduler starts.
  // `request.on_disk` is emptied when the file cannot be trusted (its rows are rendered again).
  [[nodiscard]] std::shared_ptr<Picture> ReopenPicture(KeptRequest& request) EXCLUDES(pictures_mu_);

  // Waits until everything queued before the call is written (or the journal is broken), at
  // most kFlushBoundMs.
  void Flush() EXCLUDES(mu_);
  static constexpr int kFlushBoundMs = 10000;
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
  SqliteJournal(sqlite3* writer, sqlite3* reader, Settings settings, Log& errors);
  void Queue(Write write) EXCLUDES(mu_);
  uint32_t RunWriter(CancelToken& cancel);
  // Writes one batch in one transaction; false when it failed.
  bool WriteBatch(std::vector<Write>& batch);
  void Break(const char* what);
  // Ended requests beyond the newest `keep` forgotten; their pictures and the kept files no
  // longer referred to are removed once the transaction is in.
  bool Forget(sqlite3* db);
  // The writer's round over the pictures: each synced, then its published strips queued as on
  // disk. Pictures of refused requests are let go.
  void SyncPictures() EXCLUDES(pictures_mu_, mu_);
  // The finished picture of `request_id` written as PNG (its raw file removed after the
  // transaction); its path, or "" when there is none.
  std::string FinishPicture(uint32_t request_id) EXCLUDES(pictures_mu_);

  // The pictures this journal keeps: made by NewPicture (request 0 until accepted, held weakly
  // so a refused request's goes), or accepted and held until their PNG is written. The picture
  // is memory, as without a state directory; its file gets each published row's bytes from the
  // writer (`disk`, the writer's only), so the rows' way in is the same with and without.
  struct PictureFile {
    explicit PictureFile(int f) : fd(f) {}
    ~PictureFile();
    PictureFile(const PictureFile&) = delete;
    PictureFile& operator=(const PictureFile&) = delete;
    const int fd;
    // Rows of each strip (x0, columns, y0) already in the file.
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint32_t> written;
  };
  struct KeptPicture {
    std::weak_ptr<Picture> weak;
    std::shared_ptr<Picture> held;
    uint32_t request_id = 0;
    std::string file;
    std::shared_ptr<PictureFile> disk;
  };
  // The rows of `p` published since the last round written into its file; false on an error.
  static bool WriteNewRows(const KeptPicture& p, std::vector<uint8_t>& row);
  Mutex pictures_mu_;  // inner
  std::vector<KeptPicture> pictures_ GUARDED_BY(pictures_mu_);
  uint64_t next_picture_ GUARDED_BY(pictures_mu_) = 0;
  // Files to remove once the writer's transaction is in (the writer thread's only).
  std::vector<std::string> remove_after_commit_;
  [[nodiscard]] KeptRequest ReadRequest(uint32_t request_id) REQUIRES(read_mu_);

  sqlite3* const writer_db_;  // the writer thread's only
  Mutex read_mu_;
  sqlite3* const reader_db_ PT_GUARDED_BY(read_mu_);
  const Settings settings_;
  Log& errors_;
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
