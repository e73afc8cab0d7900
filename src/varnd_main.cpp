/*
 * Handles the two informational options, then checks what the daemon needs before handing the
 * process to dr_main. The phone root is settled first because the socket check builds its full
 * paths from it. Logging starts after both have passed, so an overlong path is reported on stderr.
 * What dr_main returns becomes the exit status.
 */
#include <stdio.h>
#include <string.h>
#include <sys/un.h>

#include "core/startup.h"
#include "platform/log.h"
#include "platform/phone_root.h"
#include "varn_version.h"
#include "platform/paths.h"

namespace {

constexpr char kHelp[] =
    "Usage: varnd\n"
    "The phone-side agent of the PC companion suite. Started as root by the system, it keeps five\n"
    "capabilities, runs as the system user (uid 1000), connects to the data-router peer on\n"
    "/data/.socket_stream, answers the PC's AT requests and relays OBEX sync sessions to the\n"
    "companion server lqrduxel through /data/.pcsync_stream. It stays in the foreground and takes\n"
    "no other arguments.\n"
    "\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status: 0 after SIGTERM, SIGINT or SIGQUIT, after a restart request, or when no socket\n"
    "can be made for the data-router link; 255 when the relay socket cannot be set up; 2 when\n"
    "the working directory is not the phone's root (/ on the handset; in a host build the folder\n"
    "VARN_ROOT names, which must be usable).\n";

// Every local socket the daemon connects to or binds. Each path must fit an
// address whole (with its terminating zero): a path cut short would name
// another file, maybe outside the phone root.
constexpr const char* kSocketPaths[] = {varn_paths::kDataRouterSocket, varn_paths::kRelaySocket};

int check_socket_paths() {
    for (const char* path : kSocketPaths) {
        PhonePath full = phone_path(path);
        size_t need = strlen(full) + 1;
        // The count includes the terminating zero: where sun_path holds 108 bytes, a 107-character
        // path needs 108 and passes, while a 108-character one needs 109 and is refused.
        if (need > sizeof(sockaddr_un::sun_path)) {
            fprintf(stderr, "varnd: phone root %s too long for the socket %s (%zu bytes, at most %zu)\n",
                    phone_root(), path, need - 1, sizeof(sockaddr_un::sun_path) - 1);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // fputs and printf return a negative value when they report an output error, so the comparison
    // gives status 1 then and 0 otherwise.
    if (argc > 1 && strcmp(argv[1], "--help") == 0) return fputs(kHelp, stdout) < 0;
    if (argc > 1 && strcmp(argv[1], "--version") == 0) return printf("varnd %s\n", VARN_VERSION) < 0;
    if (phone_root_init(true) != 0 || check_socket_paths() != 0) return 2;
    log_init();
    return dr_main();
}
