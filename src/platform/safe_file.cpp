/*
 * Opens files into a UniqueFd that is invalid on failure, and reads or writes whole buffers by
 * repeating calls that were interrupted or moved only a part.
 */
#include "platform/safe_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

UniqueFd open_unfollowed(const char* path, int flags, mode_t mode) {
    int fd;
    do fd = ::open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

UniqueFd open_regular(const char* path, int flags, mode_t mode, struct stat* st) {
    UniqueFd fd = open_unfollowed(path, flags, mode);
    if (!fd) return fd;
    struct stat own {};
    struct stat& s = st ? *st : own;
    // The open descriptor is examined, not the path, so a file swapped in afterwards cannot change
    // the answer.
    if (::fstat(fd.get(), &s) != 0) return UniqueFd();
    if (!S_ISREG(s.st_mode) || s.st_nlink > 1) {
        fd.reset();
        // Set after the reset, since close may overwrite errno.
        errno = S_ISDIR(s.st_mode) ? EISDIR : S_ISREG(s.st_mode) ? EMLINK : EINVAL;
    }
    return fd;
}

ssize_t read_fully(int fd, void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, p + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        // An error after 100 bytes returns 100, which looks the same as an early end of file.
        if (r < 0) return done ? static_cast<ssize_t>(done) : -1;
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

bool write_fully(int fd, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        // Zero counts as failure, or the loop could spin.
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
