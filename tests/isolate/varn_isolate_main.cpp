// varn-isolate [--socket NAME] PROGRAM [ARG...]: runs PROGRAM in the
// isolated root of the phone root named by VARN_ROOT (see
// support/isolate.h). For launchers that start the android daemon
// themselves, as the simulated phone does.
//
// --socket NAME does what init does for a service's line
// "socket NAME stream 0660 system system": the root's dev/ is its own, and
// a local stream socket is bound to /dev/socket/NAME (owner and group the
// system user, mode 0660), left open across the exec, its number in
// ANDROID_SOCKET_NAME.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "support/isolate.h"

namespace {

constexpr uid_t kSystemId = 1000;

// Returns the socket's descriptor, or -1 with errno set.
int make_init_socket(const std::string& name) {
    std::string path = "/dev/socket/" + name;
    struct sockaddr_un addr {};
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (mkdir("/dev/socket", 0755) != 0 && errno != EEXIST) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);  // inherited by the program, as init's are
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0660) != 0 ||
        chown(path.c_str(), kSystemId, kSystemId) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    const char* root = getenv("VARN_ROOT");
    std::string socket_name;
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "--socket") == 0) {
        socket_name = argv[2];
        first = 3;
    }
    if (argc <= first || !root || root[0] != '/' || socket_name.find('/') != std::string::npos) {
        fprintf(stderr, "usage: VARN_ROOT=/phone/root varn-isolate [--socket NAME] PROGRAM [ARG...]\n");
        return 2;
    }
    try {
        varn_test::IsolatedRoot isolated(root, !socket_name.empty());
        if (!isolated.enter()) {
            fprintf(stderr, "varn-isolate: %s: %s\n", isolated.failed_step(), strerror(errno));
            return 126;
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "varn-isolate: %s\n", e.what());
        return 126;
    }
    if (!socket_name.empty()) {
        int fd = make_init_socket(socket_name);
        if (fd < 0) {
            fprintf(stderr, "varn-isolate: /dev/socket/%s: %s\n", socket_name.c_str(), strerror(errno));
            return 126;
        }
        setenv(("ANDROID_SOCKET_" + socket_name).c_str(), std::to_string(fd).c_str(), 1);
    }
    execv(argv[first], argv + first);
    fprintf(stderr, "varn-isolate: %s: %s\n", argv[first], strerror(errno));
    return 127;
}
