// Companion server lookup and signalling: the server "lqrduxel" is found by
// its process name in "/proc" and woken (SIGUSR1) or stopped (SIGUSR2), with
// "dev.varnenable" set to match first.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/bounded_buffer.h"
#include "platform/log.h"
#include "platform/phone_root.h"
#include "platform/process.h"
#include "platform/properties.h"
#include "platform/unique_fd.h"
#include "relay/relay.h"

namespace {

constexpr char kServerName[] = "lqrduxel";
constexpr size_t kNameSize = 256;

}  // namespace

void dr_read_proc_comm(int pid, char* name) {
    name[0] = '\0';
    char path[256];
    BoundedBuffer(path).format("/proc/%d/stat", pid).terminate();
    UniqueFile f(fopen(phone_path(path), "re"));
    if (!f) return;
    int c;
    while ((c = getc(f.get())) != EOF && c != '(') {
    }
    if (c == EOF) return;
    BoundedBuffer out(name, kNameSize - 1);  // one byte kept for the NUL
    while ((c = getc(f.get())) != EOF && c != ')') {
        if (out.room() > 0) out.append(static_cast<char>(c));  // the rest up to ')' is skipped
    }
    // No ')': the name is empty (the characters copied so far are given up).
    name[c == EOF ? 0 : out.size()] = '\0';
}

int dr_find_pid_by_name(const char* name) {
    UniqueDir dir(opendir(phone_path("/proc")));
    if (!dir) return -1;
    char comm[kNameSize];
    while (struct dirent* entry = readdir(dir.get())) {
        // Not a number: 0. No process has an id below 1, and kill() would
        // take 0 or a negative id for a whole process group.
        int pid = atoi(entry->d_name);
        if (pid <= 0) continue;
        dr_read_proc_comm(pid, comm);
        if (strcmp(comm, name) == 0) return pid;
    }
    return -1;
}

int dr_notify_duxel_start() {
    int pid = dr_find_pid_by_name(kServerName);
    if (pid == -1) {
        LOGE("PID is minus 1 \n");
        return -1;
    }
    LOGD("PID is %d\n", pid);
    property_set("dev.varnenable", "TRUE");
    return process_signal(pid, SIGUSR1);
}

int dr_notify_duxel_stop() {
    property_set("dev.varnenable", "FALSE");
    int pid = dr_find_pid_by_name(kServerName);
    if (pid == -1) {
        LOGE("PID is minus 1 \n");
        return -1;
    }
    LOGD("PID is %d \n", pid);
    return process_signal(pid, SIGUSR2);
}
