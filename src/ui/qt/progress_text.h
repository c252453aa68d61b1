// The progress figures as the windows show them: a preview's status bar and the control panel's
// status line. Plain text, no widgets, so the formats are checked on their own.
#pragma once

#include <QString>

#include "core/progress.h"

namespace dryx {

// A span of seconds, rounded to whole seconds: "42 s", "3 min 05 s", "2 h 07 min".
[[nodiscard]] QString DurationText(double seconds);
// "ETA 42 s", or "ETA unknown" while the rows' rate is not known yet (eta_s < 0).
[[nodiscard]] QString EtaText(double eta_s);
// A preview's status bar while its request is live:
// "WORKING   42%   201/480 rows   elapsed 8 s   ETA 12 s", and after it, once the request has
// failed, "   failed: " and its reasons (FailureText).
[[nodiscard]] QString PreviewProgressText(const RequestProgress& request);
// The control panel's part for one request: "Request 3: 42%, ETA 12 s", and ", failed: ..."
// once it has failed.
[[nodiscard]] QString PanelProgressText(const RequestProgress& request);
// "failed: " and the reasons of a failed request ("slave 127.0.0.11 answered REQUESTFAILED:
// /home/ada/room.ryx:3: no file \"room-materials.inc\"").
[[nodiscard]] QString FailureText(const RequestProgress& request);

}  // namespace dryx
