#include "coordinator/request_form.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "core/picture.h"
#include "wire/protocol.h"

namespace dryx {

namespace {

// Box 1004 is read into a buffer of four bytes: three characters and the NUL.
constexpr size_t kThresholdChars = 3;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text the dialog would read from a box: up to the first NUL, at most `max` characters.
std::string_view ReadBox(std::string_view text, size_t max) {
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  return text.substr(0, max);
}

std::string ThresholdText(const StagedRequest& request) {
  return std::string(request.aa_threshold,
                     strnlen(request.aa_threshold, sizeof request.aa_threshold));
}

// The bytes the request's GETFILES list needs for `paths`.
size_t GetFilesBytes(std::span<const std::string> paths) {
  size_t bytes = 0;
  for (const std::string& p : paths) bytes += GetFilesEntryBytes(WirePath(p));
  return bytes;
}

// The pending files' distinct paths with `extra` as a further pick.
std::vector<std::string> PathsWith(const PendingFileList& pending, std::string_view extra) {
  std::vector<std::string> paths = DistinctPendingPaths(pending);
  if (std::find(paths.begin(), paths.end(), extra) == paths.end()) paths.emplace_back(extra);
  return paths;
}

// A column or row number as long as `side` + 1 can be, for FormatRenderCommand (which adds the
// one): a strip may start one past the last column (a share of nothing) or row (a restart after
// the last row). For the largest side, side + 1 does not fit 32 bits; 4294967295 has as many
// digits.
int32_t PastTheEnd(uint32_t side) {
  return static_cast<int32_t>(std::min<uint32_t>(side, 0xFFFFFFFEu));
}

// The longest render line any strip or restarted strip of the request can get: every column
// and row number as long as the width or height plus one.
std::string LongestRenderCommand(std::string_view scene_name, const StagedRequest& request) {
  const int32_t c = PastTheEnd(request.width);
  const int32_t r = PastTheEnd(request.height);
  return FormatRenderCommand(scene_name, request.width, request.height, c, c, r, r,
                             request.aa_enabled, ThresholdText(request));
}

// The name of `path` already pending under another path, which the slave would keep in the
// same place; "" when there is none.
std::string SameBaseNameElsewhere(std::string_view path, const PendingFileList& pending) {
  const std::string name = WireBaseName(path);
  for (int i = 0; i < PendingFileList::kCapacity; ++i) {
    if (!pending.live(i)) continue;
    const std::string& other = pending.records[i].path;
    if (other != path && WireBaseName(other) == name) return other;
  }
  return "";
}

}  // namespace

bool ParseDialogUint(std::string_view text, uint32_t& value) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  const size_t first_digit = i;
  uint64_t v = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return false;
  }
  if (i == first_digit) return false;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i != text.size()) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool IsValidThreshold(std::string_view text) {
  text = text.substr(0, kThresholdChars);
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return false;
  int points = 0;
  for (char c : text.substr(1)) {
    if (c == '.') {
      ++points;
    } else if (!IsDigit(c)) {
      return false;
    }
  }
  return points <= 1;
}

std::string ThresholdNote(std::string_view typed) {
  const std::string_view whole = ReadBox(typed, std::string_view::npos);
  const std::string_view sent = ReadBox(typed, kThresholdChars);
  if (whole.size() <= sent.size()) return "";
  return "Threshold " + std::string(whole) + " goes out as " + std::string(sent) +
         ": the wire carries three characters.\n";
}

std::string CheckPictureSize(uint32_t width, uint32_t height) {
  const uint64_t bytes = PixelBufferSize(width, height);
  if (bytes <= kMaxPictureBytes) return "";
  return "A " + std::to_string(width) + "x" + std::to_string(height) +
         " picture is too large to hold (" + std::to_string(bytes / (1024 * 1024)) +
         " MB, at most " + std::to_string(kMaxPictureBytes / (1024 * 1024)) +
         " MB): choose a smaller size.";
}

namespace {

// A side as the form takes it: the dialog's conversion, then at most kMaxSide.
bool ParseSide(std::string_view text, uint32_t& value) {
  uint32_t v = 0;
  if (!ParseDialogUint(text, v) || v > kMaxSide) return false;
  value = v;
  return true;
}

}  // namespace

std::string FormExplanation(const RequestForm& form) {
  std::string out;
  auto add = [&out](const char* rule) { out += (out.empty() ? "" : " ") + std::string(rule); };
  uint32_t side = 0;
  if (!ParseSide(form.width, side)) add(kWidthRule);
  if (!ParseSide(form.height, side)) add(kHeightRule);
  if (form.aa_checked && !IsValidThreshold(ReadBox(form.aa_text, kThresholdChars))) {
    add(kThresholdRule);
  }
  return out;
}

bool ConvertRequestForm(const RequestForm& form, StagedRequest& out) {
  StagedRequest staged;
  const bool width_ok = ParseSide(form.width, staged.width);
  const bool height_ok = ParseSide(form.height, staged.height);
  if (form.aa_checked) {
    const std::string_view threshold = ReadBox(form.aa_text, kThresholdChars);
    if (!IsValidThreshold(threshold)) return false;
    std::memcpy(staged.aa_threshold, threshold.data(), threshold.size());
    staged.aa_enabled = true;
  }
  if (!width_ok || !height_ok) return false;
  out = staged;
  return true;
}

std::string CheckRequestFitsWire(const StagedRequest& request, const PendingFileList& pending) {
  const std::vector<std::string> paths = DistinctPendingPaths(pending);
  const int main_index = MainSceneIndex(paths);
  if (main_index < 0) {
    return "No scene file: add a file whose name ends in .ryx, then press OK again.";
  }
  const size_t bytes = GetFilesBytes(paths);
  if (bytes > kGetFilesEntryRoom) {
    return "File list too long for GETFILES (" + std::to_string(bytes) + " bytes, at most " +
           std::to_string(kGetFilesEntryRoom) +
           "): move the files to a shorter path or pick fewer files.";
  }
  const std::string command = LongestRenderCommand(WireBaseName(paths[main_index]), request);
  if (command.size() <= kMaxRenderText) return "";
  return "Render command too long (up to " + std::to_string(command.size()) +
         " characters for a strip, at most " + std::to_string(kMaxRenderText) +
         "): give the scene file a shorter name or use fewer digits, then press OK again.";
}

std::string CheckAddFile(std::string_view path, const PendingFileList& pending) {
  if (pending.FindFree() < 0) {
    return "Too many files: a request takes at most " + std::to_string(kPendingFileSlots) +
           "; press OK to send the files picked so far (Cancel keeps them for the next request).";
  }
  if (path.size() > kMaxScenePath) {
    return "Path too long: at most " + std::to_string(kMaxScenePath) +
           " characters; move the file to a shorter path and add it again.";
  }
  if (path.find('\0') != std::string_view::npos) {
    return "The path holds a NUL character and cannot be sent; pick the file again.";
  }
  if (const std::string other = SameBaseNameElsewhere(path, pending); !other.empty()) {
    return "A file named " + WireBaseName(path) + " is already picked (" + other +
           "): a slave keeps files by name only; rename one of them.";
  }
  const size_t bytes = GetFilesBytes(PathsWith(pending, path));
  if (bytes > kGetFilesEntryRoom) {
    return "File list too long for GETFILES (" + std::to_string(bytes) + " bytes, at most " +
           std::to_string(kGetFilesEntryRoom) +
           "): move the files to a shorter path or pick fewer files.";
  }
  return "";
}

std::string CheckFileSize(std::string_view path, uint64_t size) {
  if (size <= kMaxWireFileBytes) return "";
  return "Cannot add " + std::string(path) + ": " + std::to_string(size) +
         " bytes, and a scene file may have at most " + std::to_string(kMaxWireFileBytes) +
         " (4 GiB - 1), the most the file list can describe.";
}

std::string WorkingDirectoryLabel(std::string_view full_path) {
  return std::string(full_path.substr(0, BaseName(full_path).size()));
}

}  // namespace dryx
