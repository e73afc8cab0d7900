// The stand-ins the benchmarks put around the daemon: the companion server
// pump (run under the name "lqrduxel", so the daemon finds and wakes it) and
// the minimal responder that answers every request at once.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bench.h"
#include "pumps.h"

namespace bench {

namespace {

void report(const char* line) {
    fputs(line, stdout);
    fflush(stdout);
}

}  // namespace

// lqrduxel MODE SEGMENT SOCKET WAIT
//   MODE send: for every line on standard input, sends SEGMENT bytes in
//   4096-byte writes and reports "d"; recv: receives SEGMENT bytes at a time
//   and reports "t SECONDS" for each (first byte to last); obex: echoes every
//   chunk and answers the disconnect 0x81 0x00 0x03 with 0xA0 0x00 0x03.
//   WAIT 1: reports "w", then connects only after SIGUSR1, as the server does.
// After connecting it sends one byte 'R', so the PC side knows the path is
// open. It ends when its connection or its standard input ends.
int server_pump_main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: lqrduxel send|recv|obex SEGMENT SOCKET WAIT\n");
        return 2;
    }
    std::string mode = argv[1];
    size_t segment = strtoull(argv[2], nullptr, 10);
    std::string path = argv[3];
    bool wait_signal = argv[4][0] == '1';
    signal(SIGPIPE, SIG_IGN);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    if (wait_signal) {
        report("w\n");
        for (int sig = 0; sig != SIGUSR1;)
            if (sigwait(&set, &sig) != 0) return 1;
    }
    UniqueFd fd = connect_unix(path, 10000);
    if (!fd) {
        report("e connect\n");
        return 1;
    }
    if (!write_all(fd.get(), "R", 1)) return 1;

    if (mode == "send") {
        const char* p = pattern();
        for (;;) {
            char c;
            do {
                if (read_blocking(STDIN_FILENO, &c, 1) != 1) return 0;
            } while (c != '\n');
            for (size_t done = 0; done < segment; done += kChunk)
                if (!write_all(fd.get(), p, std::min(kChunk, segment - done))) return 1;
            report("d\n");
        }
    }
    static char buf[65536];
    if (mode == "recv") {
        set_receive_timeout(fd.get(), 60000);
        for (;;) {
            size_t got = 0;
            double first = 0;
            while (got < segment) {
                ssize_t r = read_blocking(fd.get(), buf, std::min(sizeof buf, segment - got));
                if (r <= 0) return 0;
                if (got == 0) first = now_s();
                got += static_cast<size_t>(r);
            }
            char line[64];
            snprintf(line, sizeof line, "t %.9f\n", now_s() - first);
            report(line);
        }
    }
    if (mode == "obex") {
        for (;;) {
            ssize_t r = read_some(fd.get(), buf, sizeof buf, 60000);
            if (r <= 0) return 0;
            if (r == 3 && memcmp(buf, "\x81\x00\x03", 3) == 0) {
                write_all(fd.get(), "\xA0\x00\x03", 3);
                continue;
            }
            write_all(fd.get(), buf, static_cast<size_t>(r));
        }
    }
    return 2;
}

// varn-bench --responder SOCKET REPLY_FILE: connects to the data-router
// socket like the daemon and answers every chunk with the reply's bytes in
// one write.
int responder_main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: varn-bench --responder SOCKET REPLY_FILE\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string reply = ss.str();
    signal(SIGPIPE, SIG_IGN);
    UniqueFd fd = connect_unix(argv[1], 10000);
    if (!fd) return 1;
    char buf[kChunk];
    for (;;) {
        ssize_t r = read(fd.get(), buf, sizeof buf);
        if (r <= 0) return 0;
        if (!write_all(fd.get(), reply.data(), reply.size())) return 0;
    }
}

}  // namespace bench
