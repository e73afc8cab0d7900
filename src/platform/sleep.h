// A sleep that runs its whole time: a handled signal (the SIGCHLD of a
// finished broadcast child) cuts nanosleep short, and the rest is slept.
#pragma once

#include <errno.h>
#include <time.h>

#include "platform/process.h"

inline void sleep_whole_ms(long ms) {
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (process_sleep(&left) != 0 && errno == EINTR) {
    }
}
