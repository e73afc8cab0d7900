// Opening files in places other programs can write (the companion apps'
// folders, the SD card, the phone root of a host build). Whatever was put at
// such a path, a FIFO, a symbolic link or a directory, must neither stall the
// daemon nor lead it to another file: the open never blocks (O_NONBLOCK),
// never follows a final symbolic link (O_NOFOLLOW) and is closed on exec.
// Such a file is then refused unless it is a regular file with no other
// name (a hard link made by whoever may write there could name a file only
// the daemon's privileges can read), and a refused file is handled as one
// that is missing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/unique_fd.h"

// open(2) with O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC added to `flags`. The
// descriptor is not checked: a reader that only preads from it is refused by
// the kernel itself (ESPIPE for a FIFO, EISDIR for a directory), with no
// system call of its own on the normal path.
UniqueFd open_unfollowed(const char* path, int flags, mode_t mode = 0);

// As open_unfollowed, then one fstat: a descriptor that is not a regular file
// of one link is closed and the result is invalid, errno EISDIR for a
// directory, EMLINK for a file of several links, EINVAL for anything else
// (ELOOP for a symbolic link, from the open). `st`, when given, receives the
// file's status.
UniqueFd open_regular(const char* path, int flags, mode_t mode = 0, struct stat* st = nullptr);

// Reads until `n` bytes, the end of the file or an error; interrupted reads
// are resumed. Returns the count read, or -1 when an error came first.
ssize_t read_fully(int fd, void* buf, size_t n);

// Writes all `n` bytes; false on the first error.
bool write_fully(int fd, const void* buf, size_t n);
