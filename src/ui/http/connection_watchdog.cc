/*
 * Cuts connections of the web side that have been open too long. A thread of its own sweeps the
 * process's descriptors about once a second, picks out the accepted sockets on the server's
 * address and port, and shuts down those past their limit. Event streams have a separate limit;
 * the HTTP handlers mark them by the peer's address and port, in a map guarded by mu_ as handlers
 * and sweep run on different threads.
 */
#include "ui/http/connection_watchdog.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string_view>

#include "ui/http/http_front_end.h"

namespace dryx {
namespace {

constexpr int kLookEveryMs = 1000;

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The socket inode that /proc/self/fd/NAME links to ("socket:[INODE]"), or 0.
uint64_t SocketInode(const char* name) {
  char link[64];
  const std::string path = std::string("/proc/self/fd/") + name;
  // readlink writes no terminating null, so the text is taken by the length it returns.
  const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
  if (n <= 0) return 0;
  const std::string_view text(link, static_cast<size_t>(n));
  constexpr std::string_view kSocket = "socket:[";
  if (text.substr(0, kSocket.size()) != kSocket) return 0;
  // The number ends at the closing bracket, where strtoull stops: "socket:[48213]" gives 48213.
  return std::strtoull(std::string(text.substr(kSocket.size())).c_str(), nullptr, 10);
}

// A descriptor's own reference to that socket (a dup, checked to be the same inode), or -1.
int DupIfSame(int fd, uint64_t inode) {
  // Other threads may close the descriptor and get its number back for something else after its
  // link was read. The copy stays on one object, and comparing its inode shows whether that is
  // still the socket meant.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return -1;
  struct stat st {};
  if (fstat(copy, &st) != 0 || static_cast<uint64_t>(st.st_ino) != inode) {
    close(copy);
    return -1;
  }
  return copy;
}

}  // namespace

ConnectionWatchdog::ConnectionWatchdog(uint32_t address, int port, int connection_max_s,
                                       int stream_max_s)
    : address_(address),
      port_(port),
      connection_max_s_(connection_max_s),
      stream_max_s_(stream_max_s) {}

ConnectionWatchdog::~ConnectionWatchdog() { Stop(); }

bool ConnectionWatchdog::Start() {
  thread_ = Thread::Start([this](CancelToken& cancel) { return Watch(cancel); });
  return thread_ != nullptr;
}

void ConnectionWatchdog::Stop() {
  if (thread_ == nullptr) return;
  // Cancel is requested before the wake-up, so that the woken thread finds it set and does not
  // sweep and wait again.
  thread_->RequestCancel();
  wake_.Set();
  (void)thread_->Join();
  thread_.reset();
}

void ConnectionWatchdog::MarkStream(const std::string& ip, int port) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return;
  MutexLock lock(mu_);
  // A count, not a flag: an address and port marked twice stay a stream until both marks are taken
  // back.
  ++streams_[{a.s_addr, static_cast<uint16_t>(port)}];
}

void ConnectionWatchdog::UnmarkStream(const std::string& ip, int port) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return;
  MutexLock lock(mu_);
  auto it = streams_.find({a.s_addr, static_cast<uint16_t>(port)});
  if (it != streams_.end() && --it->second == 0) streams_.erase(it);
}

int ConnectionWatchdog::Sweep(double now_s) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::set<uint64_t> seen;
  int cut = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    // The descriptor that opendir itself opened is listed too.
    if (fd == dirfd(dir)) continue;
    const uint64_t inode = SocketInode(entry->d_name);
    if (inode == 0) continue;
    const int copy = DupIfSame(fd, inode);
    if (copy < 0) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    // Ours: accepted on the web side's address and port (the listening socket has no peer).
    const bool ours = getsockname(copy, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 &&
                      local.sin_family == AF_INET && local.sin_addr.s_addr == address_ &&
                      ntohs(local.sin_port) == port_ &&
                      getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0;
    if (ours) {
      seen.insert(inode);
      // emplace keeps an existing entry, so the age runs from the first sweep that saw the socket,
      // not from its accept.
      const double since = first_seen_.emplace(inode, now_s).first->second;
      bool stream = false;
      {
        MutexLock lock(mu_);
        stream = streams_.count({peer.sin_addr.s_addr, ntohs(peer.sin_port)}) > 0;
      }
      // With a limit of 30, an age of exactly 30 s stays and the next sweep cuts. shutdown acts on
      // the socket that both descriptors share, while the server's own descriptor stays open for
      // it to close.
      if (now_s - since > (stream ? stream_max_s_ : connection_max_s_)) {
        (void)shutdown(copy, SHUT_RDWR);
        ++cut;
      }
    }
    close(copy);
  }
  closedir(dir);
  // Sockets not seen this time are forgotten, so that a later connection given the same inode
  // number starts with a fresh age.
  for (auto it = first_seen_.begin(); it != first_seen_.end();) {
    it = seen.count(it->first) > 0 ? std::next(it) : first_seen_.erase(it);
  }
  return cut;
}

uint32_t ConnectionWatchdog::Watch(CancelToken& cancel) {
  NameThisThread();
  while (!cancel.cancelled()) {
    (void)Sweep(SteadySeconds());
    (void)wake_.Wait(kLookEveryMs);
  }
  return 0;
}

}  // namespace dryx
