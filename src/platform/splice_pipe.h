// A pipe that relayed chunks pass through inside the kernel: splice(2) moves
// a chunk from one socket into it and from there to the other socket, with no
// copy through the daemon's memory. Each relaying thread owns one. A chunk
// whose bytes the daemon must see is read back from the pipe; where the
// kernel refuses splice, the relay receives and sends instead. A splice into
// a socket whose peer has gone raises SIGPIPE (there is no MSG_NOSIGNAL for
// it): the daemon handles that signal from its start.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "platform/unique_fd.h"

class SplicePipe {
public:
    // Opens the pipe on first use. False when chunks are to be received and
    // sent instead: the kernel refused splice before, or there is no pipe.
    bool usable();
    // One receive from `from` into the pipe (which must be empty), at most
    // `max` bytes, waiting as a blocking receive does: the count, 0 at the
    // end of the stream, -1 with errno. A refusal of splice itself (EINVAL,
    // ENOSYS) takes nothing and makes usable() false from then on.
    ssize_t fill(int from, size_t max);
    // Sends the `n` bytes held to `to` in one call (completed only where a
    // signal cut it short); 0, or -1 with errno. Where the kernel refuses,
    // the bytes are read back into `scratch` and sent from there. On a
    // failure whatever was not sent is read back into `scratch`, so the
    // pipe is always empty afterwards; `unsent` tells that none of the
    // chunk went and `scratch` holds all of it.
    int send_to(int to, size_t n, char* scratch, bool& unsent);
    // Reads the `n` bytes held back into `buf`; the pipe is then empty.
    bool take(char* buf, size_t n);

private:
    UniqueFd read_end_, write_end_;
    bool tried_ = false;
};

// False when splice is not to be used at all (a switch the test build offers
// to run the relay tests on the receive-and-send path too).
bool relay_splice_allowed();
