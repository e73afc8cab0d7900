// The relay socket on the handset. Built with VARN_ANDROID_INIT_SOCKET (the
// module varnd_init_socket), the daemon takes the one init created from its
// service's "socket pcsync_stream stream ..." line, as init hands it over:
// the descriptor's number in ANDROID_SOCKET_pcsync_stream, the socket bound
// to /dev/socket/pcsync_stream and inherited across exec. A number that
// names anything else (the variable left over from elsewhere, a descriptor
// reused) is refused rather than listened on. Otherwise the daemon binds
// /data/.pcsync_stream itself.
#include "platform/relay_socket.h"

#ifdef VARN_ANDROID_INIT_SOCKET

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "platform/log.h"

namespace {

constexpr char kVariable[] = "ANDROID_SOCKET_pcsync_stream";
constexpr char kPath[] = "/dev/socket/pcsync_stream";

bool is_init_socket(int fd) {
    struct stat st {};
    int type = 0;
    socklen_t len = sizeof type;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
        type != SOCK_STREAM)
        return false;
    struct sockaddr_un addr {};
    len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX)
        return false;
    size_t path_len = len > offsetof(struct sockaddr_un, sun_path) ? len - offsetof(struct sockaddr_un, sun_path) : 0;
    return strnlen(addr.sun_path, path_len) == sizeof kPath - 1 && memcmp(addr.sun_path, kPath, sizeof kPath - 1) == 0;
}

}  // namespace

int take_relay_socket() {
    const char* value = getenv(kVariable);
    if (!value) {
        LOGE("%s is not set: no relay socket from init\n", kVariable);
        return -1;
    }
    char* end = nullptr;
    errno = 0;
    long fd = strtol(value, &end, 10);
    bool number = errno == 0 && end != value && *end == '\0' && value[0] >= '0' && value[0] <= '9' && fd <= 1 << 20;
    if (!number || !is_init_socket(static_cast<int>(fd))) {
        LOGE("%s=%s is not the stream socket %s\n", kVariable, value, kPath);
        return -1;
    }
    // The daemon's children get neither the socket nor its name.
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    unsetenv(kVariable);
    return static_cast<int>(fd);
}

#else

int take_relay_socket() { return RELAY_SOCKET_BIND_OWN; }

#endif
