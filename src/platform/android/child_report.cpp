// The handset's forked child reports through a close-on-exec pipe: each line
// is one record (priority byte, length byte, text) written with one write,
// and the parent logs the records when the pipe reaches its end, that is
// when the child has exec'd or ended.
#include "platform/child_report.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <time.h>
#include <unistd.h>

#include "platform/bounded_buffer.h"
#include "platform/log.h"

namespace {

constexpr size_t kTextMax = 255;

long long monotonic_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

ChildReport::ChildReport() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
        read_fd_ = fds[0];
        write_fd_ = fds[1];
    }
}

ChildReport::~ChildReport() {
    if (read_fd_ >= 0) close(read_fd_);
    if (write_fd_ >= 0) close(write_fd_);
}

void ChildReport::line(int priority, const char* fmt, ...) const {
    if (write_fd_ < 0) return;
    char record[2 + kTextMax];
    BoundedBuffer text(record + 2, kTextMax);
    va_list ap;
    va_start(ap, fmt);
    text.vformat(fmt, ap);
    va_end(ap);
    record[0] = static_cast<char>(priority);
    record[1] = static_cast<char>(text.size());
    ssize_t w;
    do w = write(write_fd_, record, 2 + text.size());
    while (w < 0 && errno == EINTR);
}

void ChildReport::collect(long timeout_ms) {
    if (read_fd_ < 0) return;
    close(write_fd_);
    write_fd_ = -1;
    char buf[4096];
    size_t have = 0;
    const long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        long long left = deadline - monotonic_ms();
        if (left < 0) left = 0;
        pollfd p{read_fd_, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;  // the child is slow to exec: what it said so far
        ssize_t n = read(read_fd_, buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // exec'd or ended
        have += static_cast<size_t>(n);
        if (have == sizeof buf) break;
    }
    for (size_t at = 0; at + 2 <= have;) {
        size_t len = static_cast<unsigned char>(buf[at + 1]);
        if (at + 2 + len > have) break;
        varn_log(static_cast<unsigned char>(buf[at]), "%.*s", static_cast<int>(len), buf + at + 2);
        at += 2 + len;
    }
    close(read_fd_);
    read_fd_ = -1;
}
