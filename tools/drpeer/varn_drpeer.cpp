// varn-drpeer ROOT REQUEST...: a minimal data-router peer. Listens on
// "ROOT/data/.socket_stream", takes the daemon's connection, sends each
// request (C escapes \r \n \xHH understood) and prints the reply, escaped.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// A backslash before any other character yields that character, so a doubled backslash gives one;
// a lone backslash at the end is kept.
std::string unescape(const char* s) {
    std::string out;
    for (; *s; ++s) {
        if (*s != '\\' || !s[1]) {
            out += *s;
            continue;
        }
        ++s;
        if (*s == 'r') out += '\r';
        else if (*s == 'n') out += '\n';
        else if (*s == 'x' && s[1] && s[2]) {
            // s[1] is tested before s[2], so a short \x never reads past the terminator. For \x41
            // this appends 'A', and the loop's own increment steps over the last digit.
            char hex[3] = {s[1], s[2], 0};
            out += static_cast<char>(strtol(hex, nullptr, 16));
            s += 2;
        } else out += *s;
    }
    return out;
}

std::string escape(const std::string& bytes) {
    std::string out;
    // Unsigned, so byte 0xff prints as \xff instead of being sign-extended to a negative int.
    for (unsigned char c : bytes) {
        char tmp[8];
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c < 0x20 || c >= 0x7f) {
            snprintf(tmp, sizeof tmp, "\\x%02x", c);
            out += tmp;
        } else out += static_cast<char>(c);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: varn-drpeer ROOT REQUEST...\n");
        return 2;
    }
    std::string path = std::string(argv[1]) + "/data/.socket_stream";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that fills sun_path is refused too, leaving a zero byte from the initializer as
    // terminator.
    if (path.size() >= sizeof addr.sun_path) return 2;
    memcpy(addr.sun_path, path.c_str(), path.size());
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(path.c_str());
    int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 1) != 0) {
        perror("varn-drpeer");
        return 1;
    }
    // bind creates the file under the umask, and connecting needs write permission on it.
    chmod(path.c_str(), 0666);
    pollfd lp{ls, POLLIN, 0};
    if (poll(&lp, 1, 10000) <= 0) {
        fprintf(stderr, "varn-drpeer: the daemon did not connect\n");
        return 1;
    }
    int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    for (int i = 2; i < argc; ++i) {
        std::string req = unescape(argv[i]);
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::string reply;
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        // No framing is parsed: a reply ends after 500 ms of silence or when the link closes, so
        // pieces arriving closer together are joined.
        while (poll(&p, 1, 500) > 0) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
        printf("PC -> %s\nPC <- %s\n\n", escape(req).c_str(), escape(reply).c_str());
        fflush(stdout);
    }
    close(fd);
    close(ls);
    return 0;
}
