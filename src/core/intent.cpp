// The broadcast launcher: one `am` command line run through the shell in a
// child, given two seconds, then killed. The SIGCHLD handler reaps it.
#include "core/intent.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "platform/log.h"
#include "platform/properties.h"

int dr_send_intent(const char* command_line) {
    pid_t pid = fork();
    if (pid < 0) {
        LOGE("fork failed (%s)\n", strerror(errno));
        return -1;
    }
    LOGD("child pid = %d.\n", static_cast<int>(pid));
    if (pid == 0) {
        // Only fork-safe calls here: the log layer and the exec.
        LOGD("execute sh.\n");
        int rc = execl("system/bin/sh", "system/bin/sh", "-c", command_line, static_cast<char*>(nullptr));
        LOGE("execl fail %d\n", rc);
        _exit(127);
    }
    // Two seconds, ended early only by the end of this child. The SIGCHLD of
    // the child killed just before (or of the other thread's child) arrives
    // during this sleep too: giving up then would kill this command before
    // its shell has even started.
    struct timespec left = {2, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        if (kill(pid, 0) != 0 && errno == ESRCH) break;  // ended and collected
    }
    kill(pid, SIGKILL);
    LOGD("sending intent finished.\n");
    return 1;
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
