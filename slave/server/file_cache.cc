/*
 * Keeps the files of each request in a numbered directory, and a record in memory of which of them
 * arrived whole. An upload goes through Create, which hands out a CacheFile to write to, and
 * counts only once Record or RecordUpload notes its size; Holds then checks that record first and
 * the disk second. Use keeps order_ and the directories within a limit, while Forget and ForgetAll
 * drop records and leave the bytes on disk. The mutex guards the record, the generation and the
 * order, but is not held during file system calls.
 */
#include "slave/server/file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace dryx::slave {

namespace {

std::string ErrorText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

}  // namespace

CacheFile::~CacheFile() { close(fd_); }

bool CacheFile::Write(std::span<const uint8_t> bytes, std::string& error) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as a full disk. Stopping here also
      // keeps the loop from spinning on a call that makes no progress.
      error = ErrorText("cannot write to the cache", n < 0 ? errno : ENOSPC);
      return false;
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

std::unique_ptr<FileCache> FileCache::Open(const std::string& directory, std::string& error) {
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    error = ErrorText("cannot create cache directory " + directory, errno);
    return nullptr;
  }
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = ErrorText("cannot open cache directory " + directory, errno);
    return nullptr;
  }
  return std::unique_ptr<FileCache>(new FileCache(directory, fd, false));
}

std::unique_ptr<FileCache> FileCache::OpenTemporary(std::string& error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dryx-slave-XXXXXX";
  // mkdtemp replaces the X's inside the string itself, so from here on pattern is the name of the
  // real directory.
  if (mkdtemp(pattern.data()) == nullptr) {
    error = ErrorText("cannot create a temporary cache directory", errno);
    return nullptr;
  }
  const int fd = open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = ErrorText("cannot open cache directory " + pattern, errno);
    return nullptr;
  }
  return std::unique_ptr<FileCache>(new FileCache(pattern, fd, true));
}

FileCache::~FileCache() {
  close(fd_);
  if (temporary_) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);  // removes links, never follows them
  }
}

std::string FileCache::RequestDirectory(uint32_t request_id) const {
  return directory_ + "/" + std::to_string(request_id);
}

int FileCache::OpenRequestDirectory(uint32_t request_id, bool create, std::string& error) const {
  const std::string name = std::to_string(request_id);
  // A directory that exists already is fine, since every file of a request after the first meets
  // one. If the name belongs to something else, the openat below refuses it, a symbolic link
  // included.
  if (create && mkdirat(fd_, name.c_str(), 0700) != 0 && errno != EEXIST) {
    error = ErrorText("cannot create " + RequestDirectory(request_id), errno);
    return -1;
  }
  const int fd = openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) error = ErrorText("cannot open " + RequestDirectory(request_id), errno);
  return fd;
}

bool FileCache::OnDiskWithSize(uint32_t request_id, const std::string& name, uint32_t size) const {
  std::string ignored;
  const int dir = OpenRequestDirectory(request_id, false, ignored);
  if (dir < 0) return false;
  struct stat st {};
  // The link itself is examined rather than its target, so a symbolic link fails the regular file
  // test even if it points to a file of the right size.
  const bool ok = fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(size);
  close(dir);
  return ok;
}

// The first file that fails decides the answer, and an empty list is held. The lock covers only
// the lookup and is released before the disk is asked.
bool FileCache::Holds(uint32_t request_id, std::span<const ListedFile> files) const {
  for (const ListedFile& file : files) {
    std::string name, ignored;
    if (!SafeBaseName(file.path, name, ignored)) return false;
    {
      MutexLock lock(mu_);
      auto request = recorded_.find(request_id);
      if (request == recorded_.end()) return false;
      auto entry = request->second.find(name);
      if (entry == request->second.end() || entry->second != file.size) return false;
    }
    if (!OnDiskWithSize(request_id, name, file.size)) return false;
  }
  return true;
}

void FileCache::Forget(uint32_t request_id) {
  MutexLock lock(mu_);
  recorded_.erase(request_id);
}

std::unique_ptr<CacheFile> FileCache::Create(uint32_t request_id, const std::string& name,
                                             std::string& error) {
  const int dir = OpenRequestDirectory(request_id, true, error);
  if (dir < 0) return nullptr;
  // Unlink first: whatever the name held (a link to somewhere else included) is replaced, not
  // written through.
  if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    error = ErrorText("cannot replace " + name + " in the cache", errno);
    close(dir);
    return nullptr;
  }
  const int fd =
      openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // close may change errno, so the result of openat is saved before the directory is closed.
  const int open_error = errno;
  close(dir);
  if (fd < 0) {
    error = ErrorText("cannot create " + name + " in the cache", open_error);
    return nullptr;
  }
  return std::make_unique<CacheFile>(fd);
}

void FileCache::Record(uint32_t request_id, const std::string& name, uint32_t size) {
  MutexLock lock(mu_);
  recorded_[request_id][name] = size;
}

bool FileCache::RecordUpload(uint32_t request_id, const std::string& name, uint32_t size,
                             uint64_t generation) {
  MutexLock lock(mu_);
  // The comparison and the entry share one lock, so ForgetAll cannot come between them. An upload
  // begun at generation 3 is turned away once ForgetAll has made it 4.
  if (generation != generation_) return false;
  recorded_[request_id][name] = size;
  return true;
}

void FileCache::ForgetAll() {
  MutexLock lock(mu_);
  recorded_.clear();
  ++generation_;
}

void FileCache::FindRequestDirectories() {
  std::vector<std::pair<std::filesystem::file_time_type, uint32_t>> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
    const std::string name = entry.path().filename().string();
    // Ten digits are enough for the largest id, 4294967295, and few enough that stoull cannot
    // overflow and throw.
    if (name.empty() || name.size() > 10 ||
        name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::error_code ignored;
    if (!entry.is_directory(ignored) || entry.is_symlink(ignored)) continue;
    const uint64_t id = std::stoull(name);
    // Only the exact spelling RequestDirectory would produce counts: 4294967296 is too large, and
    // 007 is skipped because id 7 lives in the directory 7.
    if (id > UINT32_MAX || std::to_string(id) != name) continue;
    found.emplace_back(entry.last_write_time(ignored), static_cast<uint32_t>(id));
  }
  // Pairs compare by time first and by id when the times are equal, so the oldest change ends up
  // at the front, where Use removes first.
  std::sort(found.begin(), found.end());
  MutexLock lock(mu_);
  for (const auto& f : found) order_.push_back(f.second);
}

std::vector<uint32_t> FileCache::Use(uint32_t request_id, size_t limit) {
  std::vector<uint32_t> removed;
  {
    MutexLock lock(mu_);
    // Taking the id out before appending it keeps it in the order once. With 4, 7, 9 and a limit
    // of 2, Use(4) gives 7, 9, 4 and then removes 7. The id in use is at the back, so a limit of 1
    // or more never removes it.
    order_.erase(std::remove(order_.begin(), order_.end(), request_id), order_.end());
    order_.push_back(request_id);
    while (limit > 0 && order_.size() > limit) {
      removed.push_back(order_.front());
      recorded_.erase(order_.front());
      order_.pop_front();
    }
  }
  // The directories are deleted after the lock is released, so a long deletion does not hold up
  // threads that need the record.
  for (uint32_t id : removed) {
    std::error_code ignored;
    std::filesystem::remove_all(RequestDirectory(id), ignored);  // removes links, never follows
  }
  return removed;
}

std::vector<uint32_t> FileCache::Requests() const {
  MutexLock lock(mu_);
  return std::vector<uint32_t>(order_.begin(), order_.end());
}

uint64_t FileCache::generation() const {
  MutexLock lock(mu_);
  return generation_;
}

}  // namespace dryx::slave
