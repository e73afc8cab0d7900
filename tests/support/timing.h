// How long the tests wait. Every bound the harness waits within (a reply, a
// log line, a connection, a process's end) is multiplied by one factor: 1 on
// a plain native build, more where everything runs slower (under a
// sanitizer, under an emulator). A bound only limits the wait for an event
// that comes; it never stands for the event itself.
#pragma once

#include <chrono>

namespace varn_test {

using Millis = std::chrono::milliseconds;

// The factor: VARN_TEST_SLOWDOWN when set (a whole number from 1), else 4
// under a sanitizer or an emulator (VARN_TEST_EMULATOR), else 1.
int slowdown();
// `bound` times the factor.
Millis scaled(Millis bound);

}  // namespace varn_test
