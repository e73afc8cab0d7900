// varn-sim ctl ROOT COMMAND...: one command through a running phone's
// control socket, its one-line answer printed.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "sim.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace varn_sim {

// Carries one command over a Unix stream socket and turns the outcome into an exit status: 2 for
// an overlong path, 3 when connecting fails, otherwise 0 or 1 by the reply.
int control_client(const std::string& root, const std::string& line) {
    std::string path = root + "/sim.ctl";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Equal length is refused too, because the terminating null needs a byte: Linux's 108-byte
    // array takes 107 characters.
    if (path.size() >= sizeof a.sun_path) {
        fprintf(stderr, "varn-sim: the control socket path is too long: %s\n", path.c_str());
        return 2;
    }
    memcpy(a.sun_path, path.c_str(), path.size());
    UniqueFd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s || connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        fprintf(stderr, "varn-sim: no simulated phone answers on %s: %s\n", path.c_str(), strerror(errno));
        return 3;
    }
    std::string req = line + "\n";
    send(s.get(), req.data(), req.size(), MSG_NOSIGNAL);
    // The phone drops a client once it reads end of input; without this half-close, the loop below
    // would wait forever.
    shutdown(s.get(), SHUT_WR);
    std::string reply;
    char buf[1024];
    ssize_t n;
    while ((n = recv(s.get(), buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    fputs(reply.c_str(), stdout);
    // An empty reply also gives 1.
    return reply.rfind("OK", 0) == 0 ? 0 : 1;
}

}  // namespace varn_sim
