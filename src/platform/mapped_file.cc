#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dryx {

std::unique_ptr<MappedFile> MappedFile::Open(const std::string& path, size_t size,
                                             bool keep_contents, std::string& why) {
  if (size == 0) {
    why = "an empty file cannot be mapped";
    return nullptr;
  }
  const int fd =
      open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (keep_contents ? 0 : O_TRUNC), 0644);
  if (fd < 0) {
    why = std::string("cannot open ") + path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  const bool same = keep_contents && fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) == size;
  if (keep_contents && !same && ftruncate(fd, 0) != 0) {
    why = std::string("cannot write ") + path + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  // Every block reserved now: a full disk is met here, not by a write into the mapping.
  const int r = posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (r != 0) {
    why = std::string("cannot make room for ") + path + ": " + std::strerror(r);
    close(fd);
    return nullptr;
  }
  // Populated now, outside the rows' way: a receive that had to bring in the page cache for each
  // page of a large picture would run at a fraction of its speed.
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  const int map_error = errno;
  close(fd);  // the mapping keeps the file
  if (data == MAP_FAILED) {
    why = std::string("cannot map ") + path + ": " + std::strerror(map_error);
    return nullptr;
  }
  return std::unique_ptr<MappedFile>(new MappedFile(path, static_cast<uint8_t*>(data), size));
}

MappedFile::~MappedFile() { munmap(data_, size_); }

bool MappedFile::Sync() const { return msync(data_, size_, MS_SYNC) == 0; }

}  // namespace dryx
