#include "core/request_form.h"

#include <cstring>
#include <limits>
#include <set>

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

// The slot of the main scene file: the last pending file, in slot order, whose name ends in
// .ryx in any case (the job runner picks the same one); -1 when there is none.
int MainSceneSlot(const PendingFileList& pending) {
  int main_slot = -1;
  for (int i = 0; i < PendingFileList::kCapacity; ++i) {
    if (pending.live(i) && IsMainSceneFile(pending.records[i].path)) main_slot = i;
  }
  return main_slot;
}

// The bytes the request's GETFILES list needs for the pending files plus `extra`. A path picked
// twice for one request is registered once, so it is counted once.
size_t GetFilesBytes(const PendingFileList& pending, std::string_view extra) {
  std::set<std::string, std::less<>> paths;
  for (int i = 0; i < PendingFileList::kCapacity; ++i) {
    if (pending.live(i)) paths.insert(pending.records[i].path);
  }
  paths.emplace(extra);
  size_t bytes = 0;
  for (const std::string& p : paths) bytes += GetFilesEntryBytes(WirePath(p));
  return bytes;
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

bool ConvertRequestForm(const RequestForm& form, StagedRequest& out) {
  StagedRequest staged;
  const bool width_ok = ParseDialogUint(form.width, staged.width);
  const bool height_ok = ParseDialogUint(form.height, staged.height);
  if (form.aa_checked) {
    const std::string_view threshold = ReadBox(form.aa_text, kThresholdChars);
    if (!IsValidThreshold(threshold)) return false;
    std::memcpy(staged.aa_threshold, threshold.data(), threshold.size());
    staged.aa_enabled = 1;
  }
  if (!width_ok || !height_ok) return false;
  out = staged;
  return true;
}

std::string CheckRequestFitsWire(const StagedRequest& request, const PendingFileList& pending) {
  const int main_slot = MainSceneSlot(pending);
  if (main_slot < 0) {
    return "No scene file: add a file whose name ends in .ryx, then press OK again.";
  }
  const std::string wire = WirePath(pending.records[main_slot].path);
  const std::string command = FormatRenderCommand(
      BaseName(wire), request.width, request.height, 0, static_cast<int32_t>(request.width - 1), 0,
      static_cast<int32_t>(request.height - 1), request.aa_enabled != 0, ThresholdText(request));
  if (command.size() <= kMaxRenderText) return "";
  return "Render command too long (" + std::to_string(command.size()) + " characters, at most " +
         std::to_string(kMaxRenderText) +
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
  const size_t bytes = GetFilesBytes(pending, path);
  if (bytes > kGetFilesEntryRoom) {
    return "File list too long for GETFILES (" + std::to_string(bytes) + " bytes, at most " +
           std::to_string(kGetFilesEntryRoom) +
           "): move the files to a shorter path or pick fewer files.";
  }
  return "";
}

std::string WorkingDirectoryLabel(std::string_view full_path) {
  return std::string(full_path.substr(0, BaseName(full_path).size()));
}

}  // namespace dryx
