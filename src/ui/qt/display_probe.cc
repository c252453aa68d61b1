#include "ui/qt/display_probe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace dryx {

namespace {

bool Named(const char* value) { return value != nullptr && value[0] != '\0'; }

// Connects to a Unix socket; `abstract` uses the abstract namespace (a leading NUL byte).
bool CanConnect(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  close(fd);
  return connected;
}

// The display number of a local display name, or an empty text for a remote one.
std::string LocalDisplayNumber(std::string_view display) {
  if (display.substr(0, 5) == "unix:") display.remove_prefix(4);
  if (display.empty() || display.front() != ':') return {};
  display.remove_prefix(1);
  const size_t end = display.find('.');
  return std::string(display.substr(0, end));
}

bool WaylandReachable(const char* wayland_display) {
  std::string path(wayland_display);
  if (path.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!Named(runtime)) return false;
    path = std::string(runtime) + "/" + path;
  }
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

bool DisplayConfigured(const char* display, const char* wayland_display, const char* qpa_platform) {
  return Named(display) || Named(wayland_display) || Named(qpa_platform);
}

bool XDisplayReachable(const char* display) {
  if (!Named(display)) return false;
  const std::string number = LocalDisplayNumber(display);
  if (number.empty()) return true;  // another host: left to Qt
  const std::string path = "/tmp/.X11-unix/X" + number;
  return CanConnect(path, /*abstract=*/true) || CanConnect(path, /*abstract=*/false);
}

bool HaveDisplay() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (!DisplayConfigured(display, wayland, platform)) return false;
  if (Named(platform)) return true;
  return (Named(wayland) && WaylandReachable(wayland)) || XDisplayReachable(display);
}

}  // namespace dryx
