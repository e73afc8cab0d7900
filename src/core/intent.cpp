// The broadcast launcher: one `am` command line run through the shell under
// a supervisor child, given two seconds, then killed with everything it
// started, however it left the process group. The command's output goes
// nowhere. The SIGCHLD handler reaps the supervisor. And the runner that
// waits for a command's end.
#include "core/intent.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/log.h"
#include "platform/properties.h"
#include "platform/unique_fd.h"

namespace {

// Everything below runs between fork and exec in a process with threads:
// only calls that are safe there (no allocation, no lock; the log layer is
// made for it).

constexpr long kBroadcastMs = 2000;

long long monotonic_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void nap_ms(long ms) {
    struct timespec t = {0, ms * 1000000L};
    nanosleep(&t, nullptr);
}

// A command's standard input, output and error: the null device, so that
// nothing it prints reaches the daemon's log or can stall it.
void detach_stdio(int null_fd) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (null_fd < 0) close(fd);
        else if (null_fd != fd) dup2(null_fd, fd);
    }
}

// The decimal pid at `p` (up to a space or the end); 0 when there is none.
pid_t parse_pid(const char*& p, const char* end) {
    while (p < end && (*p < '0' || *p > '9')) ++p;
    long v = 0;
    bool any = false;
    while (p < end && *p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0'), any = true;
    return any && v > 0 ? static_cast<pid_t>(v) : 0;
}

// Sends SIGKILL to every child of this process, and to its process group
// (a child that made a group of its own may have members not yet orphaned).
// The kernel lists a process's children in /proc/<pid>/task/<pid>/children;
// this process has one thread.
void kill_children(pid_t self) {
    char path[64] = "/proc/";
    char digits[16];
    int n = 0;
    for (pid_t v = self; v > 0 && n < 15; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    char* w = path + 6;
    for (int i = 0; i < 2; ++i) {
        for (int k = n - 1; k >= 0; --k) *w++ = digits[k];
        const char* part = i == 0 ? "/task/" : "/children";
        while (*part) *w++ = *part++;
    }
    *w = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No list of children: whatever is still in this process's group.
        kill(0, SIGKILL);
        return;
    }
    char buf[4096];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0) {
        const char* p = buf;
        const char* end = buf + got;
        // A pid cut at the buffer's end is read whole in the next round.
        while (pid_t pid = parse_pid(p, end)) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
        }
    }
    close(fd);
}

// The broadcast's supervisor, the daemon's child: it runs the command line
// in a child of its own and, as a sub-reaper, becomes the parent of
// everything the command starts that outlives its own parent, whatever it
// does to leave (a new session, a double fork). When the two seconds are up
// it kills its children round after round (each round's victims hand their
// own children to it) until none is left; it ends earlier when the whole
// tree has ended by itself.
[[noreturn]] void supervise(const char* command_line, int null_fd) {
    // Its children are its own to collect, quietly; a lost log reader
    // (SIGPIPE) stays as harmless as it is to the daemon.
    for (int signo : {SIGCHLD, SIGTERM, SIGINT, SIGQUIT}) signal(signo, SIG_DFL);
    setpgid(0, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const long long deadline = monotonic_ms() + kBroadcastMs;

    // The child tells an exec that failed through a pipe closed on exec.
    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0) report[0] = report[1] = -1;
    LOGD("execute sh.\n");
    pid_t shell = fork();
    if (shell == 0) {
        detach_stdio(null_fd);
        int rc = execl("system/bin/sh", "system/bin/sh", "-c", command_line, static_cast<char*>(nullptr));
        if (report[1] >= 0 && write(report[1], &rc, sizeof rc) < 0) {
            // The supervisor then logs nothing; the command fails all the same.
        }
        _exit(127);
    }
    if (report[1] >= 0) close(report[1]);
    if (shell > 0 && report[0] >= 0) {
        int rc = 0;
        if (read(report[0], &rc, sizeof rc) == static_cast<ssize_t>(sizeof rc)) LOGE("execl fail %d\n", rc);
    }
    if (shell < 0) _exit(127);

    // Until the tree has ended or the time is up.
    while (monotonic_ms() < deadline) {
        errno = 0;
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (errno == ECHILD) _exit(0);
        nap_ms(10);
    }
    for (int round = 0; round < 1000; ++round) {
        kill_children(getpid());
        nap_ms(round == 0 ? 1 : 5);
        errno = 0;
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (errno == ECHILD) break;
    }
    _exit(0);
}

}  // namespace

int dr_send_intent(const char* command_line) {
    UniqueFd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
    pid_t pid = fork();
    if (pid < 0) {
        LOGE("fork failed (%s)\n", strerror(errno));
        return -1;
    }
    LOGD("child pid = %d.\n", static_cast<int>(pid));
    if (pid == 0) supervise(command_line, null_fd.get());
    null_fd.reset();
    setpgid(pid, pid);  // as the child does, whichever of the two runs first
    // The supervisor gives the command its two seconds and ends it with all
    // it started. The wait ends with the supervisor; the SIGCHLD of another
    // child (the other thread's) cuts a sleep short without ending it.
    const long long give_up = monotonic_ms() + kBroadcastMs + 3000;
    while (monotonic_ms() < give_up) {
        if (kill(pid, 0) != 0 && errno == ESRCH) break;  // ended and collected
        nap_ms(5);
    }
    // Should the supervisor itself hang, its group goes with it.
    kill(-pid, SIGKILL);
    LOGD("sending intent finished.\n");
    return 1;
}

int dr_run_command(const char* command_line) {
    UniqueFd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        detach_stdio(null_fd.get());
        execl("system/bin/sh", "sh", "-c", command_line, static_cast<char*>(nullptr));
        _exit(127);
    }
    null_fd.reset();
    // The signal dispositions stay as they are meanwhile: a termination
    // signal ends the daemon while the command runs, and a broadcast child
    // forked by the other thread starts with the daemon's own.
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return -1;  // collected by the SIGCHLD handler first
    }
}

int dr_process_varn_app(int start) {
    char value[PROPERTY_VALUE_MAX];
    property_get("sys.boot_completed", value, nullptr);
    if (value[0] == '\0') {
        LOGD("fail to get sys.boot_completed ");
        return 0;
    }
    if (strcmp(value, "1") != 0) {
        LOGD("boot not completed");
        return 0;
    }
    if (start == 1) {
        int rc = dr_send_intent("am broadcast -a com.intent.action.VARN_WSSERVICE_START");
        LOGD("VARN_WSSERVICE_START sending intent result = %d.\n", rc);
        rc = dr_send_intent("am broadcast -a com.intent.action.VARN_APP_START");
        LOGD("VARN_APP_START sending intent result = %d.\n", rc);
    } else {
        int rc = dr_send_intent("am broadcast -a com.intent.action.VARN_WSSERVICE_STOP");
        LOGD("VARN_WSSERVICE_STOP sending intent result = %d.\n", rc);
        rc = dr_send_intent("am broadcast -a com.intent.action.VARN_APP_STOP");
        LOGD("VARN_APP_STOP sending intent result = %d.\n", rc);
    }
    return 1;
}
