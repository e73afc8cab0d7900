// The relay's pipe: chunks pass socket to socket through it byte for byte,
// a chunk can be taken back out to be looked at, and after a failed send the
// pipe is empty again, the unsent chunk handed back whole.
#include "platform/splice_pipe.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

struct Pair {
    int a = -1, b = -1;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
        }
    }
    ~Pair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

std::string recv_exactly(int fd, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

TEST(SplicePipe, ChunksPassByteForByteOrAreTakenBack) {
    signal(SIGPIPE, SIG_IGN);  // as the daemon handles it
    SplicePipe pipe;
    ASSERT_TRUE(pipe.usable());
    Pair in, out;
    std::string chunk(4096, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7);
    char scratch[4096];
    bool unsent = true;

    ASSERT_EQ(send(in.a, chunk.data(), chunk.size(), 0), 4096);
    ASSERT_EQ(pipe.fill(in.b, sizeof scratch), 4096);
    ASSERT_EQ(pipe.send_to(out.a, 4096, scratch, unsent), 0);
    EXPECT_EQ(recv_exactly(out.b, 4096), chunk);

    // At most `max` bytes are taken; the rest stays in the socket.
    ASSERT_EQ(send(in.a, "\x81\x00\x03rest", 7, 0), 7);
    ASSERT_EQ(pipe.fill(in.b, 3), 3);
    ASSERT_TRUE(pipe.take(scratch, 3));
    EXPECT_EQ(std::string(scratch, 3), std::string("\x81\x00\x03", 3));
    ASSERT_EQ(pipe.fill(in.b, sizeof scratch), 4);
    ASSERT_EQ(pipe.send_to(out.a, 4, scratch, unsent), 0);
    EXPECT_EQ(recv_exactly(out.b, 4), "rest");
}

TEST(SplicePipe, FailedSendEmptiesThePipeAndHandsTheChunkBack) {
    signal(SIGPIPE, SIG_IGN);
    SplicePipe pipe;
    ASSERT_TRUE(pipe.usable());
    Pair in, gone;
    close(gone.b);
    gone.b = -1;
    char scratch[4096];
    bool unsent = false;

    ASSERT_EQ(send(in.a, "AT+SYNCML=DUXELSTART\r\n", 22, 0), 22);
    ASSERT_EQ(pipe.fill(in.b, sizeof scratch), 22);
    EXPECT_EQ(pipe.send_to(gone.a, 22, scratch, unsent), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_TRUE(unsent);
    EXPECT_EQ(std::string(scratch, 22), "AT+SYNCML=DUXELSTART\r\n");

    // Nothing of it is left behind to be mixed into the next chunk.
    Pair out;
    ASSERT_EQ(send(in.a, "next", 4, 0), 4);
    ASSERT_EQ(pipe.fill(in.b, sizeof scratch), 4);
    ASSERT_EQ(pipe.send_to(out.a, 4, scratch, unsent), 0);
    EXPECT_EQ(recv_exactly(out.b, 4), "next");
}

}  // namespace
