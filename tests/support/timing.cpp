/*
 * Works out one slowdown factor on the first call of slowdown() and keeps it for the life of the
 * process, so changing the environment after that has no effect on scaled().
 */
#include "support/timing.h"

#include <stdlib.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define VARN_TEST_SANITIZED 1
#endif
#endif

namespace varn_test {

namespace {

constexpr int kSlowBuild = 4;

int factor() {
    if (const char* set = getenv("VARN_TEST_SLOWDOWN"); set && *set) {
        // atoi reads "2.5" as 2 and a word as 0; a result below 1 is ignored and the choice falls
        // through to the build and the emulator.
        int n = atoi(set);
        if (n >= 1) return n;
    }
#ifdef VARN_TEST_SANITIZED
    return kSlowBuild;
#else
    const char* emulator = getenv("VARN_TEST_EMULATOR");
    return emulator && *emulator ? kSlowBuild : 1;
#endif
}

}  // namespace

int slowdown() {
    static const int n = factor();
    return n;
}

Millis scaled(Millis bound) { return bound * slowdown(); }

}  // namespace varn_test
