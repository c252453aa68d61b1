// StateDirectory: what --state DIR keeps between runs. One coordinator per directory: the
// directory's "lock" file is held with flock for the life of the process (the system lets it go
// however the process ends, kill -9 too), and a second coordinator is refused. Inside:
//   journal.db   the SQLite journal (state/sqlite_journal.h)
//   files/       scene files kept by content (state/kept_files.h)
//   pictures/    the rows of rendering requests' pictures, finished pictures as ID.png
// Opened by the Coordinator before its threads start; lives as long as the Coordinator.
#pragma once

#include <memory>
#include <string>

#include "platform/log.h"
#include "state/sqlite_journal.h"

namespace dryx {

class StateDirectory {
 public:
  // Creates `dir` and its folders when missing, takes its lock and opens its journal. Null with
  // `why` set to one line when another coordinator holds it, or the journal is refused (the
  // directory is then left as it was).
  [[nodiscard]] static std::unique_ptr<StateDirectory> Open(const std::string& dir, int keep,
                                                            Log& errors, std::string& why);
  ~StateDirectory();  // the journal written out and closed, then the lock let go
  StateDirectory(const StateDirectory&) = delete;
  StateDirectory& operator=(const StateDirectory&) = delete;

  [[nodiscard]] SqliteJournal& journal() { return *journal_; }
  [[nodiscard]] const std::string& path() const { return dir_; }

 private:
  StateDirectory(std::string dir, int lock_fd) : dir_(std::move(dir)), lock_fd_(lock_fd) {}
  std::string dir_;
  int lock_fd_;
  std::unique_ptr<SqliteJournal> journal_;
};

}  // namespace dryx
