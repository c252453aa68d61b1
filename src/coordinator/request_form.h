// The New Request form's checks and conversions, shared by the window and console front ends,
// and the checks of "Add File..." that keep a request within what the wire can carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/scene_files.h"
#include "wire/operator_texts.h"

namespace dryx {

// The dialog's unsigned integer conversion of an edit box: leading blanks skipped, decimal
// digits, trailing blanks allowed; anything else, no digit at all, or a value above 4294967295
// fails. Zero is a valid number.
[[nodiscard]] bool ParseDialogUint(std::string_view text, uint32_t& value);

// The threshold text (at most three characters are read): the first character "0" or "1", then
// digits or points, at most one point.
[[nodiscard]] bool IsValidThreshold(std::string_view text);

// What the operator typed.
struct RequestForm {
  std::string width;
  std::string height;
  bool aa_checked = false;  // "Antialias On"
  std::string aa_text;      // box 1004; ignored when aa_checked is false
};

// The four fields the form writes into the staging record.
struct StagedRequest {
  uint32_t width = 0;
  uint32_t height = 0;
  char aa_threshold[5] = {};  // the first three characters read, then NUL bytes
  bool aa_enabled = false;
};

inline constexpr const char* kFormErrorCaption = "Add New Request";

// The largest width or height: a picture's sides are signed 32-bit numbers past the form.
inline constexpr uint32_t kMaxSide = 2147483647u;

// The rules of the form's fields, in English, each naming its field: the line after
// text::kFormErrorText (the console's next line, the dialog's informative text) and the tooltip
// of the field's label.
inline constexpr const char* kWidthRule = "Width: a whole number from 0 to 2147483647.";
inline constexpr const char* kHeightRule = "Height: a whole number from 0 to 2147483647.";
inline constexpr const char* kThresholdRule =
    "Threshold: 0 or 1, then digits and at most one point, at most three characters.";

// OK's checks and conversions. Returns false when a conversion fails, a side is above kMaxSide
// or the threshold is invalid (the front end then shows text::kFormErrorText and keeps the
// dialog open).
[[nodiscard]] bool ConvertRequestForm(const RequestForm& form, StagedRequest& out);

// What is wrong with the form, for the line after text::kFormErrorText: the rule of each field
// that does not pass (kWidthRule, kHeightRule, kThresholdRule, in that order, joined by a
// blank); "" when ConvertRequestForm passes.
[[nodiscard]] std::string FormExplanation(const RequestForm& form);

// The threshold box holds more than the three characters the wire carries: one line telling
// what goes out ("Threshold 0.25 goes out as 0.2: the wire carries three characters.\n"), else "".
[[nodiscard]] std::string ThresholdNote(std::string_view typed);

// The largest picture buffer a request may ask for, in bytes: the bitmap header's 32-bit image
// size (and the memory of the machines this runs on) draws the line.
inline constexpr uint64_t kMaxPictureBytes = 0xFFFFFFFFull;
// Refuses a size whose picture cannot be allocated: "" when it can (0 is valid: such a request
// ends at once), else one line telling the operator what to do.
[[nodiscard]] std::string CheckPictureSize(uint32_t width, uint32_t height);

// Checks at OK that the request fits the wire, given the pending files: a file whose name ends
// in .ryx must be among them, their GETFILES list must fit 307 bytes, and the longest render
// command any strip or restarted strip of the request can get must fit 63 characters. That line
// has every column and row number as long as the width or height plus one (with the
// anti-aliasing part when it is on) and names the main scene by the job runner's own rule
// (MainSceneIndex), so a request that passes here never has a line refused when a job is built.
// Returns an empty string when it fits, else one line telling the operator what to do.
[[nodiscard]] std::string CheckRequestFitsWire(const StagedRequest& request,
                                               const PendingFileList& pending);

// Checks at "Add File..." that `path` can join the pending files: a free slot among the 16, a
// path of at most 259 characters, no other pending path with the same wire base name (a slave
// keeps files by that name, so one would overwrite the other), and a GETFILES list of all
// pending files plus this one within the datagram. Looks at the text only; whether the path
// names a readable regular file is SceneFileProblem's (core/scene_files.h). Empty when it can,
// else one line saying why and what to do.
[[nodiscard]] std::string CheckAddFile(std::string_view path, const PendingFileList& pending);

// The largest scene file GETFILES can describe: it lists each file's size in 32 bits.
inline constexpr uint64_t kMaxWireFileBytes = 0xFFFFFFFFull;
// Checks at "Add File..." that a file of `size` bytes can be listed: "" when it can, else one
// line with its size and the limit.
[[nodiscard]] std::string CheckFileSize(std::string_view path, uint64_t size);

// The working-directory label after a ".RYX" file is picked: the full path cut to as many
// characters as the file's name has (the dialog's own rule).
[[nodiscard]] std::string WorkingDirectoryLabel(std::string_view full_path);

}  // namespace dryx
