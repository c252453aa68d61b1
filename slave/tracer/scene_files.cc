/*
 * Turns a file name written in a scene into that file's text, within one directory. ReadSceneFile
 * checks the name, has ResolveSceneFile find the spelling used on disk and reads that file in
 * blocks under a size cap. The first step to fail ends the call, and a reading failure gets the
 * file's name put in front of its reason. Nothing is kept between calls, so each one looks at the
 * directory afresh.
 */
#include "slave/tracer/scene_files.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

namespace dryx::slave {
namespace {

namespace fs = std::filesystem;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool IsRegularFile(const fs::path& p) {
  // With an error_code, a missing path counts as no regular file instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string Shown(std::string_view name) {
  constexpr size_t kMaxShown = 60;
  std::string s = "\"";
  s.append(name.substr(0, kMaxShown));
  if (name.size() > kMaxShown) s += "...";
  return s + "\"";
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

bool ReadWhole(const fs::path& path, std::string& text, std::string& error) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return error = "cannot open", false;
  text.clear();
  char buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    // Checked before appending, so `text` never outgrows the cap: exactly 1048576 bytes pass, one
    // more fails.
    if (text.size() + n > kMaxSceneFileBytes) return error = "file too large", false;
    text.append(buf, n);
  }
  if (std::ferror(f.get())) return error = "read error", false;
  return true;
}

}  // namespace

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // The length 3 is spelled out because the literal would otherwise end at its NUL.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string ResolveSceneFile(const std::string& directory, std::string_view name) {
  if (!IsPlainFileName(name)) return {};
  fs::path dir(directory);
  if (IsRegularFile(dir / name)) return std::string(name);
  std::error_code ec;
  std::string best;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string candidate = it->path().filename().string();
    if (!EqualIgnoringCase(candidate, name) || !IsRegularFile(it->path())) continue;
    // Directory order is unspecified; keeping the smallest name makes the choice repeatable:
    // ROOM.ryx beats Room.ryx.
    if (best.empty() || candidate < best) best = candidate;
  }
  return best;
}

bool ReadSceneFile(const std::string& directory, std::string_view name, std::string& resolved,
                   std::string& text, std::string& error) {
  if (!IsPlainFileName(name)) {
    error = "bad file name " + Shown(name) + ": a plain name in the scene's directory is needed";
    return false;
  }
  resolved = ResolveSceneFile(directory, name);
  if (resolved.empty()) {
    error = "no file " + Shown(name);
    return false;
  }
  std::string why;
  if (!ReadWhole(fs::path(directory) / resolved, text, why)) {
    error = "file " + Shown(resolved) + ": " + why;
    return false;
  }
  return true;
}

}  // namespace dryx::slave
