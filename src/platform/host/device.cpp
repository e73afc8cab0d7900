/*
 * Appends the request to a record file and ends the process instead of restarting anything; only
 * with sim.reboot set to "fail" does the call return, with -1 and EPERM.
 */
#include "platform/device.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "platform/bounded_buffer.h"
#include "platform/phone_root.h"
#include "platform/properties.h"
#include "platform/unique_fd.h"
#include "platform/paths.h"

long device_reboot(unsigned magic1, unsigned magic2, unsigned cmd, const char* arg) {
    char mode[PROPERTY_VALUE_MAX];
    property_get("sim.reboot", mode, "");
    if (strcmp(mode, "fail") == 0) {
        errno = EPERM;
        return -1;
    }
    char line[256];
    BoundedBuffer out(line);
    out.format("0x%x 0x%x 0x%x %s\n", magic1, magic2, cmd, arg ? arg : "");
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader.
    UniqueFd fd(open(phone_path(varn_paths::kRebootRecord), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (fd) {
        if (write(fd.get(), line, out.size()) < 0) {
            // The record is best effort; the restart goes ahead either way.
        }
    }
    // Skips atexit handlers and static destructors.
    _exit(0);
}
