// The data-router peer's control lines, as its parent (varn-sim on the host,
// the board's init) asks them: one command written to the peer's standard
// input, one answer line read from its standard output within a bound.
// Header-only: the board's init, a static program, includes it alone.
#pragma once

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace varn_peer_control {

// The answer to `command`, or an "ERROR ..." line of our own. `buf` keeps
// what came after an answer for the next one.
inline std::string ask(int in, int out, std::string& buf, const std::string& command,
                       std::chrono::milliseconds bound = std::chrono::seconds(3)) {
    std::string line = command + "\n";
    if (in < 0 || out < 0 || write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return "ERROR the data-router peer is gone";
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (size_t nl = buf.find('\n'); nl != std::string::npos) {
            std::string reply = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            return reply;
        }
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char chunk[512];
        ssize_t n = read(out, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "ERROR the data-router peer is gone";
        buf.append(chunk, static_cast<size_t>(n));
    }
    return "ERROR the data-router peer does not answer";
}

}  // namespace varn_peer_control
