/*
 * Sets up the state directory in a fixed order: the folder, its lock, the subfolders and last the
 * journal, so nothing inside but the lock file is touched before this process holds the lock. A
 * failed step sets `why` and returns null, and closing the descriptor lets the lock go.
 */
#include "state/state_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "state/kept_files.h"

namespace dryx {

namespace {

bool MakeFolder(const std::string& path, std::string& why) {
  // EEXIST also comes back for a plain file of that name, so stat decides. Only the last folder of
  // the path is made; a missing parent is an error.
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    why = "The state directory " + path + " is not a directory.";
    return false;
  }
  why = "Cannot make the state directory " + path + ": " + std::strerror(errno) + ".";
  return false;
}

}  // namespace

std::unique_ptr<StateDirectory> StateDirectory::Open(const std::string& dir, int keep, Log& errors,
                                                     std::string& why) {
  if (!MakeFolder(dir, why)) return nullptr;
  const std::string lock_path = dir + "/lock";
  const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = "Cannot open " + lock_path + ": " + std::strerror(errno) + ".";
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    why = errno == EWOULDBLOCK ? "Another coordinator keeps its state in " + dir +
                                     ": only one coordinator may use a state directory."
                               : "Cannot lock " + lock_path + ": " + std::strerror(errno) + ".";
    close(fd);
    return nullptr;
  }
  // From here on `state` owns fd: each early return below closes it through the destructor.
  std::unique_ptr<StateDirectory> state(new StateDirectory(dir, fd));
  const std::string files = dir + "/files";
  if (!MakeFolder(files, why)) return nullptr;
  const std::string pictures = dir + "/pictures";
  if (!MakeFolder(pictures, why)) return nullptr;
  SqliteJournal::Settings settings;
  settings.path = dir + "/journal.db";
  settings.pictures = pictures;
  settings.keep = keep;
  settings.keeper = [files](const std::string& path, std::string& reason) {
    return KeepFileByContent(files, path, reason);
  };
  state->journal_ = SqliteJournal::Open(settings, errors, why);
  if (!state->journal_) return nullptr;
  return state;
}

StateDirectory::~StateDirectory() {
  // Members are destroyed after this body, so without the explicit reset the lock would be let go
  // while the journal could still be writing.
  journal_.reset();
  close(lock_fd_);
}

}  // namespace dryx
