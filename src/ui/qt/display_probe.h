// Whether the window front end has a display to open on, decided before Qt is started: Qt ends
// the process when its platform cannot connect, and the program should rather say how to use
// the console front end.
#pragma once

namespace dryx {

// What the environment names: an X display (DISPLAY), a Wayland display (WAYLAND_DISPLAY) or an
// explicit Qt platform (QT_QPA_PLATFORM, offscreen for instance). Null or empty means unset.
[[nodiscard]] bool DisplayConfigured(const char* display, const char* wayland_display,
                                     const char* qpa_platform);

// The local X server of a DISPLAY such as ":0", ":1.0" or "unix:2" accepts a connection on its
// socket. Displays on other hosts (TCP, "host:0") cannot be probed cheaply and count as
// reachable.
[[nodiscard]] bool XDisplayReachable(const char* display);

// The display the environment names can be reached: an explicit Qt platform is trusted; an X
// display must answer (XDisplayReachable); a Wayland display's socket must exist.
[[nodiscard]] bool HaveDisplay();

}  // namespace dryx
