/*
 * Passes chunks between sockets through a pipe, in the order usable(), fill(), then send_to() or
 * take() with the count fill() returned, so that the pipe is empty before the next fill. A refusal
 * met by one thread sets g_refused, which makes usable() false for every SplicePipe. The flag
 * guards no other data, so relaxed ordering is enough.
 */
#include "platform/splice_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace {

// Set once the kernel has refused a splice: every thread falls back.
std::atomic<bool> g_refused{false};

bool is_refusal(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

}  // namespace

bool relay_splice_allowed() {
#ifdef VARN_TEST_SWITCHES
    const char* off = getenv("VARN_RELAY_NO_SPLICE");
    if (off && *off) return false;
#endif
    return !g_refused.load(std::memory_order_relaxed);
}

bool SplicePipe::usable() {
    if (!tried_) {
        // Set before the attempt, so a failed pipe2 is not tried again on later calls.
        tried_ = true;
        if (!relay_splice_allowed()) return false;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read_end_.reset(fds[0]);
        write_end_.reset(fds[1]);
    }
    return read_end_.valid() && !g_refused.load(std::memory_order_relaxed);
}

ssize_t SplicePipe::fill(int from, size_t max) {
    ssize_t n = splice(from, nullptr, write_end_.get(), nullptr, max, SPLICE_F_MOVE);
    if (n < 0 && is_refusal(errno)) g_refused.store(true, std::memory_order_relaxed);
    return n;
}

// `n` must not exceed what the pipe holds: this object keeps the write end open, so reading an
// empty pipe blocks instead of ending.
bool SplicePipe::take(char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = read(read_end_.get(), buf + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // What the pipe holds is no longer known: this thread receives
            // and sends from now on rather than mix chunks.
            read_end_.reset();
            write_end_.reset();
            return false;
        }
        done += static_cast<size_t>(r);
    }
    return true;
}

int SplicePipe::send_to(int to, size_t n, char* scratch, bool& unsent) {
    unsent = false;
    size_t done = 0;
    while (done < n) {
        ssize_t sent = splice(read_end_.get(), nullptr, to, nullptr, n - done, SPLICE_F_MOVE);
        if (sent < 0 && errno == EINTR) continue;
        // Once part of the chunk has gone, a refusal is handled as an ordinary failure below.
        if (sent < 0 && is_refusal(errno) && done == 0) {
            // Not into this socket: the bytes come back and go by send.
            g_refused.store(true, std::memory_order_relaxed);
            if (!take(scratch, n)) return -1;
            size_t at = 0;
            while (at < n) {
                ssize_t s = send(to, scratch + at, n - at, MSG_EOR | MSG_NOSIGNAL);
                if (s < 0 && errno == EINTR) continue;
                if (s < 0) {
                    unsent = at == 0;
                    return -1;
                }
                at += static_cast<size_t>(s);
            }
            return 0;
        }
        if (sent <= 0) {
            // Saved because take() may change errno; a splice returning 0 sets none, so EPIPE is
            // reported.
            int err = sent < 0 ? errno : EPIPE;
            // With 4096 bytes held and 1000 sent, 3096 are read back and `unsent` stays false.
            unsent = take(scratch, n - done) && done == 0;
            errno = err;
            return -1;
        }
        done += static_cast<size_t>(sent);
    }
    return 0;
}
