#include "core/scene_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace dryx {

std::string WirePath(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  const size_t from = out.size() >= 4 ? out.size() - 4 : 0;
  for (size_t i = from; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
  }
  return out;
}

bool IsMainSceneFile(std::string_view path) {
  if (path.size() < 4) return false;
  return WirePath(path.substr(path.size() - 4)) == ".RYX";
}

std::string_view BaseName(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string WireBaseName(std::string_view path) { return std::string(BaseName(WirePath(path))); }

int MainSceneIndex(std::span<const std::string> paths) {
  int main_index = -1;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (IsMainSceneFile(paths[i])) main_index = static_cast<int>(i);
  }
  return main_index;
}

std::vector<std::string> DistinctPendingPaths(const PendingFileList& pending) {
  std::vector<std::string> paths;
  for (int i = 0; i < PendingFileList::kCapacity; ++i) {
    if (!pending.live(i)) continue;
    const std::string& p = pending.records[i].path;
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
  }
  return paths;
}

namespace {

std::string KindReason(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory, not a file";
  return "not a regular file (a pipe, a device or a socket)";
}

std::string ErrnoReason(int error) {
  if (error == ENOENT || error == ENOTDIR) return "no such file";
  return std::string("cannot be read: ") + std::strerror(error);
}

}  // namespace

std::unique_ptr<SceneFileReader> SceneFileReader::Open(const std::string& path, std::string& why) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    why = ErrnoReason(errno);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    why = KindReason(st.st_mode);
    return nullptr;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = ErrnoReason(errno);
    return nullptr;
  }
  if (fstat(fd, &st) != 0) {
    why = ErrnoReason(errno);
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {  // put in its place between stat and open
    why = KindReason(st.st_mode);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<SceneFileReader>(
      new SceneFileReader(fd, static_cast<uint64_t>(st.st_size)));
}

SceneFileReader::~SceneFileReader() { close(fd_); }

size_t SceneFileReader::Read(std::span<uint8_t> out) {
  for (;;) {
    const ssize_t n = read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

std::string SceneFileProblem(const std::string& path) {
  std::string why;
  return SceneFileReader::Open(path, why) ? "" : why;
}

bool RegisterSceneFile(SceneFileTable& table, const SceneFileRecord& record) {
  const int same = table.FindFirst([&](const SceneFileRecord& r) {
    return r.request_id == record.request_id && r.path == record.path;
  });
  if (same >= 0) {
    table.records[same] = record;
    return true;
  }
  return table.Take(record) >= 0;
}

void ReleaseSceneFiles(SceneFileTable& table, uint32_t request_id) {
  for (int i = 0; i < SceneFileTable::kCapacity; ++i) {
    if (table.live(i) && table.records[i].request_id == request_id) table.Release(i);
  }
}

}  // namespace dryx
