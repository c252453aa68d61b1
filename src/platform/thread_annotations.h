// Clang thread-safety annotations. They document which lock guards which field and which locks a
// function needs. Every tree is built with clang, whose -Wthread-safety checks them and fails the
// build on a finding (the root CMakeLists.txt); a compiler without the analysis ignores them.
#pragma once

#if defined(__clang__)
#define DRYX_TSA(x) __attribute__((x))
#else
#define DRYX_TSA(x)
#endif

#define CAPABILITY(x) DRYX_TSA(capability(x))
#define SCOPED_CAPABILITY DRYX_TSA(scoped_lockable)
#define GUARDED_BY(x) DRYX_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) DRYX_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) DRYX_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) DRYX_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) DRYX_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) DRYX_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) DRYX_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DRYX_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DRYX_TSA(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) DRYX_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS DRYX_TSA(no_thread_safety_analysis)
