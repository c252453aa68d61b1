// CPU time, for benchmarks that set a component's work against its wall time or against another
// reader's: of the calling thread, of another std::thread, or of the whole process.
#pragma once

#include <pthread.h>
#include <sys/resource.h>

#include <ctime>
#include <thread>

namespace dryx::testing {

inline double Seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The calling thread's CPU seconds so far.
inline double ThisThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return Seconds(t);
}

// The CPU seconds `t` has used so far (0 when it has ended or cannot be read).
inline double ThreadCpuSeconds(std::thread& t) {
  clockid_t id{};
  timespec v{};
  if (!t.joinable() || pthread_getcpuclockid(t.native_handle(), &id) != 0 ||
      clock_gettime(id, &v) != 0) {
    return 0;
  }
  return Seconds(v);
}

// The process's CPU seconds so far, user and system, every thread's (ended ones too).
inline double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& v) {
    return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace dryx::testing
