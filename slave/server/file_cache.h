// The slave's cache of uploaded scene files.
//
// Layout: <cache>/<request id>/<base name>. Each request gets a directory of its own, so two
// requests whose files share a name never see each other's bytes, and a scene's includes resolve
// among the files of its own request. Names come from SafeBaseName (slave/server/commands.h) and
// never hold a separator; every file and directory is opened relative to the cache directory's
// descriptor with O_NOFOLLOW, and a file is unlinked and created anew (O_EXCL) rather than
// truncated, so neither a symbolic link nor a hard link planted in the cache can redirect a write
// outside it.
//
// The cache keeps, per request id, the sizes of the files that were uploaded completely. A
// GETFILES is answered with HAVEFILES only when every listed file is in that record with its
// listed size and is still on disk with that size. The record lives in memory only and is
// dropped whole (ForgetAll) when the coordinator may have restarted: a new run reuses request
// ids, and an edited file of the same size would otherwise pass for the old one. Files on disk
// that are not in the record are never trusted.
//
// The cache is kept to a number of requests (Use): a job's request becomes the most recently
// used one, and the directories of the least recently used others, files and record, are
// removed until the limit holds. Request directories found on disk at Open count as the oldest.
//
// Thread safety: all members may be called from any thread; the record is guarded by `mu_`.
// Uploads of one request are expected from one session at a time (the server runs one job).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "slave/server/commands.h"

namespace dryx::slave {

// One file being written into the cache. Destroying it closes the file; the bytes stay, but the
// file only counts as cached after FileCache::Record.
class CacheFile {
 public:
  explicit CacheFile(int fd) : fd_(fd) {}
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  // Appends `bytes`; false with `error` set when the disk refuses them.
  [[nodiscard]] bool Write(std::span<const uint8_t> bytes, std::string& error);

 private:
  int fd_;
};

class FileCache {
 public:
  // Uses `directory`, creating it if missing. Null with `error` set when it cannot be opened.
  [[nodiscard]] static std::unique_ptr<FileCache> Open(const std::string& directory,
                                                       std::string& error);
  // A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
  [[nodiscard]] static std::unique_ptr<FileCache> OpenTemporary(std::string& error);
  ~FileCache();
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  [[nodiscard]] const std::string& directory() const { return directory_; }
  // Where the files of `request_id` are (the directory a scene is loaded from).
  [[nodiscard]] std::string RequestDirectory(uint32_t request_id) const;

  // True when every file of `files` was uploaded completely for `request_id` with its listed
  // size and is still there with that size. A name SafeBaseName refuses is never held.
  [[nodiscard]] bool Holds(uint32_t request_id, std::span<const ListedFile> files) const;

  // Drops the record of `request_id`: its files are about to be uploaded again.
  void Forget(uint32_t request_id);

  // Creates (replacing any earlier one) the file `name` of `request_id`. REQUIRES: `name` is a
  // result of SafeBaseName. Null with `error` set on failure.
  [[nodiscard]] std::unique_ptr<CacheFile> Create(uint32_t request_id, const std::string& name,
                                                  std::string& error);

  // Notes that `name` of `request_id` now holds `size` bytes, uploaded completely.
  void Record(uint32_t request_id, const std::string& name, uint32_t size);
  // Record for an upload that began when generation() was `generation`: nothing is noted, and
  // false returned, when ForgetAll ran since (the bytes may come from a coordinator's old run).
  [[nodiscard]] bool RecordUpload(uint32_t request_id, const std::string& name, uint32_t size,
                                  uint64_t generation);

  // Marks `request_id` as the request of the job about to run, the most recently used, and
  // removes the least recently used other requests until at most `limit` remain (0: no limit).
  // The ids removed, oldest first.
  std::vector<uint32_t> Use(uint32_t request_id, size_t limit);
  // The requests that have a directory, least recently used first.
  [[nodiscard]] std::vector<uint32_t> Requests() const;

  // Drops the record of every request; counts one generation up.
  void ForgetAll();
  [[nodiscard]] uint64_t generation() const;

 private:
  FileCache(std::string directory, int fd, bool temporary)
      : directory_(std::move(directory)), fd_(fd), temporary_(temporary) {
    FindRequestDirectories();
  }
  // Puts the request directories already on disk into the order, oldest change first.
  void FindRequestDirectories();
  // The request's directory, opened (created if missing); -1 with `error` set on failure.
  int OpenRequestDirectory(uint32_t request_id, bool create, std::string& error) const;
  [[nodiscard]] bool OnDiskWithSize(uint32_t request_id, const std::string& name,
                                    uint32_t size) const;

  const std::string directory_;
  const int fd_;  // the cache directory, O_DIRECTORY
  const bool temporary_;
  mutable Mutex mu_;
  std::map<uint32_t, std::map<std::string, uint32_t>> recorded_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;     // ForgetAll calls so far
  std::deque<uint32_t> order_ GUARDED_BY(mu_);  // requests with a directory, least recent first
};

}  // namespace dryx::slave
