// Races inside the uninstrumented QtTest library (its watchdog thread), which the test programs
// do not share with the code under test. Added to scripts/tsan.supp when built with TSan.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libQt6Test.so.6\n"; }
#endif
#endif
