// The broadcast launcher: one `am` command line run through the shell in a
// child, given two seconds, then killed with everything it started. The
// SIGCHLD handler reaps it. And the runner that waits for a command's end.
#include "core/intent.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/child_report.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/properties.h"

int dr_send_intent(const char* command_line) {
    ChildReport report;  // the child's lines, logged by the parent where the child may not log
    pid_t pid = process_fork_shell(command_line);
    if (pid < 0) {
        LOGE("fork failed (%s)\n", strerror(errno));
        return -1;
    }
    if (pid == 0) {
        // Only system calls and the report here, nothing that takes a lock.
        // The child leads a process group of its own, so the kill below
        // reaches what the shell started too (the activity manager is itself
        // a program that starts another).
        report.line(VARN_LOG_DEBUG, "child pid = %d.\n", 0);
        setpgid(0, 0);
        report.line(VARN_LOG_DEBUG, "execute sh.\n");
        int rc = execl("system/bin/sh", "system/bin/sh", "-c", command_line, static_cast<char*>(nullptr));
        report.line(VARN_LOG_ERROR, "execl fail %d\n", rc);
        _exit(127);
    }
    LOGD("child pid = %d.\n", static_cast<int>(pid));
    setpgid(pid, pid);  // as the child does, whichever of the two runs first
    // Two seconds from here, the wait for the child's exec included, ended
    // early only by the end of this child. The SIGCHLD of the child killed
    // just before (or of the other thread's child) arrives during this sleep
    // too: giving up then would kill this command before its shell has even
    // started.
    struct timespec start {}, now {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    report.collect(2000);
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long spent_ns = (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
    long long left_ns = spent_ns < 2000000000LL ? 2000000000LL - spent_ns : 0;
    struct timespec left = {static_cast<time_t>(left_ns / 1000000000LL), static_cast<long>(left_ns % 1000000000LL)};
    while (process_sleep(&left) != 0 && errno == EINTR) {
        if (process_signal(pid, 0) != 0 && errno == ESRCH) break;  // ended and collected
    }
    // The group outlives its leader while anything the shell started runs.
    process_signal(-pid, SIGKILL);
    LOGD("sending intent finished.\n");
    return 1;
}

int dr_run_command(const char* command_line) {
    pid_t pid = process_fork_shell(command_line);
    if (pid < 0) return -1;
    if (pid == 0) {
        execl("system/bin/sh", "sh", "-c", command_line, static_cast<char*>(nullptr));
        _exit(127);
    }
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
