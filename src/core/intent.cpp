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
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/child_report.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/properties.h"
#include "platform/unique_fd.h"
#include "platform/paths.h"

namespace {

// Everything below runs between fork and exec in a process with threads:
// only system calls, no allocation and no lock; the child's lines go
// through the ChildReport.

constexpr long kBroadcastMs = 2000;

// The head of a getdents64 record.
struct linux_dirent64_view {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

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

// Path building without a formatter: each returns the end of what it wrote.
char* put(char* w, const char* text) {
    while (*text) *w++ = *text++;
    *w = '\0';
    return w;
}

char* put_pid(char* w, pid_t pid) {
    char digits[12];
    int n = 0;
    for (unsigned v = static_cast<unsigned>(pid); v > 0 && n < 11; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    while (n > 0) *w++ = digits[--n];
    *w = '\0';
    return w;
}

// Reads at most `size - 1` bytes of a small file; -1 when it does not open.
ssize_t read_small(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t got = read(fd, buf, size - 1);
    close(fd);
    return got;
}

void kill_child(pid_t pid) {
    kill(-pid, SIGKILL);  // a child that made a group of its own may have members not yet orphaned
    kill(pid, SIGKILL);
}

// The parent pid in the text of /proc/<pid>/stat ("pid (name) S ppid ..."),
// 0 when it cannot be read.
pid_t parent_in_stat(const char* stat, ssize_t n) {
    ssize_t close_at = -1;
    for (ssize_t i = 0; i < n; ++i)
        if (stat[i] == ')') close_at = i;
    if (close_at < 0 || close_at + 4 >= n) return 0;
    long v = 0;
    for (ssize_t i = close_at + 4; i < n && stat[i] >= '0' && stat[i] <= '9'; ++i) v = v * 10 + (stat[i] - '0');
    return static_cast<pid_t>(v);
}

// Without the kernel's list of children: every process whose parent is
// `self`, found by reading each /proc/<pid>/stat.
void kill_children_by_scan(pid_t self) {
    int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) char entries[4096];
    long got;
    while ((got = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
        for (long at = 0; at < got;) {
            const auto* e = reinterpret_cast<const struct linux_dirent64_view*>(entries + at);
            at += e->d_reclen;
            pid_t pid = 0;
            const char* name = e->d_name;
            for (; *name >= '0' && *name <= '9'; ++name) pid = pid * 10 + (*name - '0');
            if (*name != '\0' || pid <= 0) continue;
            char path[64], stat[512];
            put(put_pid(put(path, "/proc/"), pid), "/stat");
            ssize_t n = read_small(path, stat, sizeof stat);
            if (n > 0 && parent_in_stat(stat, n) == self) kill_child(pid);
        }
    }
    close(dir);
}

// Sends SIGKILL to every child of this process. The kernel lists them in
// /proc/<pid>/task/<pid>/children (this process has one thread), a space
// after each; a list longer than the buffer is taken in later rounds.
void kill_children(pid_t self) {
    char path[64], list[4096];
    put(put_pid(put(put_pid(put(path, "/proc/"), self), "/task/"), self), "/children");
    ssize_t n = read_small(path, list, sizeof list);
    if (n < 0) {
        kill_children_by_scan(self);
        return;
    }
    pid_t pid = 0;
    for (ssize_t i = 0; i < n; ++i) {
        if (list[i] >= '0' && list[i] <= '9') {
            pid = pid * 10 + (list[i] - '0');
        } else {
            if (pid > 0) kill_child(pid);  // only a number ended by its separator
            pid = 0;
        }
    }
}

// The broadcast's supervisor, the daemon's child: it runs the command line
// in a child of its own and, as a sub-reaper, becomes the parent of
// everything the command starts that outlives its own parent, whatever it
// does to leave (a new session, a double fork). When the two seconds are up
// it kills its children round after round (each round's victims hand their
// own children to it) until none is left; it ends earlier when the whole
// tree has ended by itself.
[[noreturn]] void supervise(const char* command_line, int null_fd, const ChildReport& report) {
    report.line(VARN_LOG_DEBUG, "child pid = %d.\n", 0);
    // Its children are its own to collect, quietly; a lost log reader
    // (SIGPIPE) stays as harmless as it is to the daemon.
    for (int signo : {SIGCHLD, SIGTERM, SIGINT, SIGQUIT}) signal(signo, SIG_DFL);
    setpgid(0, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const long long deadline = monotonic_ms() + kBroadcastMs;

    report.line(VARN_LOG_DEBUG, "execute sh.\n");
    pid_t shell = fork();
    if (shell == 0) {
        // Its own process group: everything the command starts that does
        // not leave the group ends with it, even where the children of a
        // process cannot be listed.
        setpgid(0, 0);
        // Standard error is the host's log: kept aside (closed by the exec)
        // for the line of an exec that failed.
        int log_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        detach_stdio(null_fd);
        int rc = execl(varn_paths::rel::kShell, varn_paths::rel::kShell, "-c", command_line, static_cast<char*>(nullptr));
        if (log_fd >= 0) dup2(log_fd, STDERR_FILENO);
        report.line(VARN_LOG_ERROR, "execl fail %d\n", rc);
        _exit(127);
    }
    if (shell < 0) _exit(127);
    setpgid(shell, shell);

    // Until the tree has ended or the time is up.
    while (monotonic_ms() < deadline) {
        errno = 0;
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (errno == ECHILD) _exit(0);
        nap_ms(10);
    }
    for (int round = 0; round < 1000; ++round) {
        kill(-shell, SIGKILL);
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
    ChildReport report;  // the child's lines, logged by the parent where the child may not log
    pid_t pid = process_fork_shell(command_line);
    if (pid < 0) {
        LOGE("fork failed (%s)\n", strerror(errno));
        return -1;
    }
    if (pid == 0) supervise(command_line, null_fd.get(), report);
    LOGD("child pid = %d.\n", static_cast<int>(pid));
    null_fd.reset();
    setpgid(pid, pid);  // as the child does, whichever of the two runs first
    // The supervisor gives the command its two seconds and ends it with all
    // it started; its lines come meanwhile. The wait ends with the
    // supervisor; the SIGCHLD of another child (the other thread's) cuts a
    // sleep short without ending it.
    const long long give_up = monotonic_ms() + kBroadcastMs + 3000;
    report.collect(kBroadcastMs);
    while (monotonic_ms() < give_up) {
        if (process_signal(pid, 0) != 0 && errno == ESRCH) break;  // ended and collected
        struct timespec step = {0, 5 * 1000000L};
        process_sleep(&step);
    }
    // Should the supervisor itself hang, its group goes with it.
    process_signal(-pid, SIGKILL);
    LOGD("sending intent finished.\n");
    return 1;
}

int dr_run_command(const char* command_line) {
    UniqueFd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
    pid_t pid = process_fork_shell(command_line);
    if (pid < 0) return -1;
    if (pid == 0) {
        detach_stdio(null_fd.get());
        execl(varn_paths::rel::kShell, "sh", "-c", command_line, static_cast<char*>(nullptr));
        _exit(127);
    }
    null_fd.reset();
    // The signal dispositions stay as they are meanwhile: a termination
    // signal ends the daemon while the command runs, and a broadcast child
    // forked by the other thread starts with the daemon's own.
    int status = 0;
    for (;;) {
        if (process_wait(pid, &status, 0) == pid) return status;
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
