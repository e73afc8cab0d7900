#include <stdio.h>
#include <string.h>
#include <sys/un.h>

#include "core/startup.h"
#include "platform/log.h"
#include "platform/phone_root.h"

namespace {

// Every local socket the daemon connects to or binds. Each path must fit an
// address whole (with its terminating zero): a path cut short would name
// another file, maybe outside the phone root.
constexpr const char* kSocketPaths[] = {"/data/.socket_stream", "/data/.pcsync_stream"};

int check_socket_paths() {
    for (const char* path : kSocketPaths) {
        PhonePath full = phone_path(path);
        size_t need = strlen(full) + 1;
        if (need > sizeof(sockaddr_un::sun_path)) {
            fprintf(stderr, "varnd: phone root %s too long for the socket %s (%zu bytes, at most %zu)\n",
                    phone_root(), path, need - 1, sizeof(sockaddr_un::sun_path) - 1);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int main() {
    if (phone_root_init(true) != 0 || check_socket_paths() != 0) return 2;
    log_init();
    return dr_main();
}
