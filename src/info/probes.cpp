// Status probes of the connection report: storage chip identity, connection
// modes, and the IT policy limit and screen lock state that the companion app
// answers by status file.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/intent.h"
#include "info/info.h"
#include "info/info_internal.h"
#include "platform/bounded_buffer.h"
#include "platform/log.h"
#include "platform/phone_root.h"
#include "platform/safe_file.h"
#include "platform/sleep.h"
#include "platform/unique_fd.h"
#include "security/security.h"
#include "platform/paths.h"

namespace {

constexpr auto& kCidFile = varn_paths::kStorageCidFile;
constexpr auto& kNameFile = varn_paths::kStorageNameFile;
constexpr auto& kMounts = varn_paths::kMountsFile;
constexpr char kEasIntent[] = "am broadcast -a com.intent.action.VARN_GET_EAS_STATUS";
constexpr char kLockIntent[] = "am broadcast -a com.intent.action.VARN_GET_LOCK_STATUS";
// Relative: the working directory is the root directory.
constexpr const char* kLockKeyFiles[] = {varn_paths::rel::kGestureKeyFile, varn_paths::rel::kPasswordKeyFile};
constexpr int kStatusTries = 6;
constexpr long kStatusPollMs = 300;
constexpr int kStatusSize = 100;

void set_value(char* value, const char* text) { BoundedBuffer(value, PROBE_VALUE_SIZE).append_cut(text).terminate(); }

// Which two characters of the product name a manufacturer id selects (index of
// the first, -1: none).
int name_index_for(const char* id) {
    if (strncmp(id, "15", 2) == 0) return 0;
    if (strncmp(id, "02", 2) == 0 || strncmp(id, "45", 2) == 0) return 3;
    if (strncmp(id, "11", 2) == 0) return 1;
    return -1;
}

ssize_t read_some(int fd, char* buf, size_t n) {
    ssize_t r;
    do r = read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

// A screen lock is set when a key file opens and holds at least one byte;
// only a regular file counts (never a FIFO, a link or a directory).
bool has_screen_lock() {
    bool locked = false;
    for (const char* path : kLockKeyFiles) {
        UniqueFd fd = open_regular(path, O_RDONLY);
        char byte;
        if (fd && read_some(fd.get(), &byte, 1) == 1) locked = true;
    }
    return locked;
}

// Polls a status file: at once, then after 300 ms following each failed try.
// True with the content in `status` as soon as the file reads.
bool poll_status_file(int (*reader)(char*, int), char* status) {
    for (int attempt = 0; attempt < kStatusTries; ++attempt) {
        memset(status, 0, kStatusSize);
        if (reader(status, kStatusSize)) return true;
        sleep_whole_ms(kStatusPollMs);
    }
    return false;
}

}  // namespace

void dr_get_storage_id(char* value) {
    UniqueFd cid(open(phone_path(kCidFile), O_RDONLY | O_CLOEXEC));
    UniqueFd name(open(phone_path(kNameFile), O_RDONLY | O_CLOEXEC));
    if (!cid || !name) {
        LOGD("UN File Open Fail\n");
        return;
    }
    LOGD("UN File Open Success\n");
    char cid_text[30], name_text[6];
    if (read_some(cid.get(), cid_text, sizeof cid_text) != 30 || read_some(name.get(), name_text, sizeof name_text) != 6)
        return;
    char un[PROBE_VALUE_SIZE] = {};
    BoundedBuffer out(un);
    out.append("c");
    int index = name_index_for(cid_text);
    if (index >= 0) out.append(name_text + index, 2);
    out.append(cid_text + 18, 12);
    out.terminate();
    for (char* p = un; *p; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    set_value(value, un);
}

int dr_get_connection_modes(char* value) {
    UniqueFile mounts(fopen(phone_path(kMounts), "re"));
    if (!mounts) {
        LOGE("Error opening /proc/mounts (%s)", strerror(errno));
        return 0;
    }
    char line[1024];
    const char* modes = nullptr;
    while (fgets(line, sizeof line, mounts.get())) {
        size_t n = strlen(line);
        if (n && line[n - 1] == '\n') line[n - 1] = '\0';
        if (strstr(line, "/storage/extSdCard")) {
            LOGD("sd card mounted\n");
            modes = "AT,MTP,MTP";
            break;
        }
    }
    if (!modes) {
        LOGD("sd card unmounted\n");
        modes = "AT,MTP";
    }
    set_value(value, modes);
    return 1;
}

int dr_get_policy_limit(char* value) {
    int sent = dr_send_intent(kEasIntent);
    LOGD("sending intent EAS result = %d.\n", sent);
    char status[kStatusSize];
    if (!poll_status_file(dr_process_get_itpoicy_lock_status, status)) {
        LOGD("Can't open IT Policy file PATH");
        set_value(value, "FALSE");
        return 1;
    }
    if (strcmp(status, "True") == 0) {
        set_value(value, "TRUE");
        return 1;
    }
    if (strcmp(status, "False") == 0) {
        set_value(value, "FALSE");
        return 1;
    }
    gLockQuerySent = strcmp(status, "Invalid") == 0 ? 0 : 1;
    return 0;
}

int phone_lock_status_checking(char* value) {
    if (!has_screen_lock()) {
        set_value(value, "NONE");
        gLockQuerySent = 0;
        return 1;
    }
    LOGD("[DEVCONINFO] phone_lock_status_checking(%d)\n", gLockQuerySent);
    if (gLockQuerySent == 0) {
        int sent = dr_send_intent(kLockIntent);
        LOGD("sending intent lock result = %d.\n", sent);
    }
    char status[kStatusSize];
    if (!poll_status_file(dr_process_get_lock_status, status)) {
        gLockQuerySent = 1;
        return 0;
    }
    if (strcmp(status, "True") == 0 || strcmp(status, "False") == 0) {
        set_value(value, status[0] == 'T' ? "DEVICE" : "NONE");
        gLockQuerySent = 0;
        return 1;
    }
    gLockQuerySent = strcmp(status, "Invalid") == 0 ? 0 : 1;
    return 0;
}
