// A thread blocked in recv(2) or splice(2) on the link must still take
// SIGTERM, SIGINT and SIGQUIT at once. The thread sanitizer runs a handler
// only inside calls it knows may block (poll among them), never inside recv
// or splice, so its builds wait for the descriptor in poll first. Other
// builds make the one blocking call alone.
#pragma once

#include <errno.h>
#include <poll.h>

#if defined(__SANITIZE_THREAD__)
#define VARN_SIGNALS_ONLY_IN_POLL 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VARN_SIGNALS_ONLY_IN_POLL 1
#endif
#endif

inline void wait_readable_for_signals(int fd) {
#ifdef VARN_SIGNALS_ONLY_IN_POLL
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
#else
    (void)fd;
#endif
}
