// MappedFile: a file of a fixed size mapped into memory, shared with the file, so that what is
// written into the bytes reaches the file (the system writes it back; Sync makes sure it has).
// The file's blocks are reserved when it is made, so writing into the mapping never meets a
// full disk (which would end the process). A state directory's pictures live in such files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace dryx {

class MappedFile {
 public:
  // Makes (or, with `keep_contents`, reopens when it has that size) the file at `path` with
  // `size` bytes, zero where new, and maps it. Null with `why` set (e.g. no room on the disk).
  [[nodiscard]] static std::unique_ptr<MappedFile> Open(const std::string& path, size_t size,
                                                        bool keep_contents, std::string& why);
  ~MappedFile();  // unmaps; the file stays
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  [[nodiscard]] uint8_t* data() const { return data_; }
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  // Returns once every byte written so far is on the disk; false on an I/O error.
  [[nodiscard]] bool Sync() const;

 private:
  MappedFile(std::string path, uint8_t* data, size_t size)
      : path_(std::move(path)), data_(data), size_(size) {}
  std::string path_;
  uint8_t* const data_;
  const size_t size_;
};

}  // namespace dryx
