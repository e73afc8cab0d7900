#include "core/startup.h"

#include <errno.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/dr_link.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "relay/relay.h"

namespace {

constexpr uid_t kSystemUid = 1000;
// CAP_DAC_OVERRIDE, CAP_NET_ADMIN, CAP_NET_RAW, CAP_SYS_ADMIN, CAP_SYS_BOOT.
constexpr uint32_t kKeptCapabilities = 0x00603002;

void install(int signo, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // BSD semantics: stays installed, calls restarted
    sigaction(signo, &sa, nullptr);
}

}  // namespace

void dr_Sigchld_handler(int) {
    int saved = errno;
    LOGD("__dr_Sigchld_handler entered");
    // Signals of children that end together merge into one, so collect every
    // child that has ended; a child still running is left for a later signal.
    pid_t pid;
    int status;
    bool any = false;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        any = true;
        LOGD("dr_Sigchld_handler spid : %d", static_cast<int>(pid));
    }
    if (!any) LOGD("dr_Sigchld_handler spid : %d", -1);
    errno = saved;
}

void dr_broken_pipe_handler(int) {}

void dr_term_handler(int) {
    LOGD("Term signal received\n");
    _exit(0);
}

void switchUser() {
    prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
    if (setuid(kSystemUid) != 0) {
        // Not root: the daemon keeps its own identity and rights.
    }
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_1, 0};
    struct __user_cap_data_struct data = {kKeptCapabilities, kKeptCapabilities, 0};
    syscall(SYS_capset, &header, &data);
}

int dr_main() {
    // A write to a reader that has gone (standard error, where the log goes,
    // or a socket) fails with EPIPE rather than ending the daemon. Handled,
    // not ignored: an ignored signal would stay ignored in every program the
    // daemon starts, while a handled one is back to its default after exec.
    install(SIGPIPE, dr_broken_pipe_handler);
    LOGD("Main entered\n");
    property_set("dev.varnsupport", "TRUE");
    install(SIGTERM, dr_term_handler);
    install(SIGINT, dr_term_handler);
    install(SIGQUIT, dr_term_handler);
    install(SIGCHLD, dr_Sigchld_handler);

    LOGD("%s\n", "switchUser");
    switchUser();

    if (dr_pcsync_init() < 0) return -1;
    if (dr_pcsync_launch_monitor_thread() < 0) return -1;
    connect_dr_socket();
    LOGD("Data Router: finish\n");
    return 0;
}
