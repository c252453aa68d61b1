// The window front end's own texts: captions, labels and messages exactly as the operator sees
// them.
#pragma once

namespace dryx::ui_text {

// Control panel.
inline constexpr const char* kPanelCaption = "dRyx Control";
// The message box of a start that failed (its text: the coordinator's line saying why).
inline constexpr const char* kStartFailureCaption = "dRyx: the coordinator could not start";
inline constexpr const char* kNewRequestButton = "NewRequest...";
inline constexpr const char* kCallForSlavesButton = "Call for slaves...";
inline constexpr const char* kCallNamesPlaceholder = "also call: hosts, addresses, CIDR blocks";
// The control panel's status line ends with it when the adaptive scheduler runs.
inline constexpr const char* kAdaptiveModeNote = "Scheduling: adaptive";
inline constexpr const char* kRequestsLabel = "Requests";
inline constexpr const char* kJobsLabel = "Jobs";
inline constexpr const char* kSlavesLabel = "Slaves";
// Greyed in the empty Slaves list (drawn over it, never one of its lines).
inline constexpr const char* kNoSlavesHint =
    "No slaves yet: press \"Call for slaves...\", or start slaves with --coordinator and this "
    "machine's address.";
inline constexpr const char* kExitButton = "Exit";
inline constexpr const char* kExitKillButton = "Exit && Kill Slaves";  // shown with one "&"
inline constexpr const char* kDialogOpenLine = "New Request Dialog open...\n";
inline constexpr const char* kDialogClosedLine = "New Request Dialog closed.\n";
inline constexpr const char* kQuitCaption = "Quit Application";
inline constexpr const char* kQuitText =
    "You should use the Exit button to close gracefully this application.\n"
    "Are you sure you want to close it this way?";
// The toggle of the control panel's pane of console lines.
inline constexpr const char* kLogToggle = "Log";
// The Exit buttons while a request is still in the Requests list.
inline constexpr const char* kExitWorkingCaption = "Exit";
inline constexpr const char* kExitWorkingText =
    "A request is still rendering or waiting for slaves.\n"
    "Exit anyway? Its picture will be lost.";

// New Request dialog.
inline constexpr const char* kDialogCaption = "New Request";
inline constexpr const char* kWidthLabel = "Larghezza";
inline constexpr const char* kHeightLabel = "Altezza";
inline constexpr const char* kAntialiasingLabel = "Antialiasing";
inline constexpr const char* kFilesLabel = "Files";
inline constexpr const char* kAddFileButton = "Add File...";
inline constexpr const char* kWorkingDirectoryGroup = "Working Directory";
inline constexpr const char* kNoDirectory = "<no directory>";
inline constexpr const char* kAntialiasOn = "Antialias On";
inline constexpr const char* kOkButton = "OK";
inline constexpr const char* kCancelButton = "Cancel";
inline constexpr const char* kRyxFilter = "Files Ryx (*.ryx)";
inline constexpr const char* kAllFilesFilter = "Tutti i files (*.*)";
// The open-file dialog's second entry: a scene's include files may have any name but .ryx.
inline constexpr const char* kSceneAndIncludesFilter = "Scene and include files (*)";
inline constexpr const char* kDefaultSuffix = "ryx";
// Caption of the message boxes that show a refusal of "Add File...".
inline constexpr const char* kAddFileCaption = "Add File";
inline constexpr const char* kRemoveFileButton = "Remove File";
inline constexpr const char* kRemoveFileCaption = "Remove File";
// After the main scene's path in its tool tip.
inline constexpr const char* kMainSceneNote = "  (main scene: the last .ryx file added)";

// Preview windows.
inline constexpr const char* kSavePictureAs = "Save Picture As...";
inline constexpr const char* kPngFilter = "PNG pictures (*.png)";
inline constexpr const char* kCancelRequest = "Cancel request";
inline constexpr const char* kCancelling = "Cancelling...";
inline constexpr const char* kOutlineStrips = "Outline strips";
inline constexpr const char* kZoomFit = "Fit";
inline constexpr const char* kZoomActual = "100%";
inline constexpr const char* kZoomIn = "Zoom In";
inline constexpr const char* kZoomOut = "Zoom Out";

// Start-up without a display.
inline constexpr const char* kNoDisplay =
    "No display to open the control panel on (DISPLAY and WAYLAND_DISPLAY name none that "
    "answers).\n"
    "Run \"dryx-coordinator --console\" to use the console front end instead.\n";

}  // namespace dryx::ui_text
