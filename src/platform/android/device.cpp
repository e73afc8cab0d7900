// Calls that act on the handset itself.
//
// The restart goes through init's power control: "sys.powerctl" set to
// "reboot,<argument>" makes init stop the services, sync and unmount the file
// systems, and restart with that reason; its SIGTERM then ends the daemon. A
// request init refuses, or one it has not acted on after kPowerctlGraceMs,
// falls back to the reboot system call itself, after sync() so that what was
// written a moment before (the device description file) is on the disk.
#include "platform/device.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/bounded_buffer.h"
#include "platform/properties.h"

namespace {

constexpr unsigned kRebootCmdRestart2 = 0xa1b2c3d4;
constexpr long long kPowerctlGraceMs = 10000;

long long monotonic_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// When init accepted the restart (monotonic ms), 0 before. Only the thread
// that serves requests restarts the phone.
long long g_powerctl_requested_ms = 0;

}  // namespace

long device_reboot(unsigned magic1, unsigned magic2, unsigned cmd, const char* arg) {
    if (cmd == kRebootCmdRestart2 && arg) {
        if (g_powerctl_requested_ms == 0) {
            char value[PROPERTY_VALUE_MAX];
            BoundedBuffer request(value);
            request.append("reboot,").append(arg);
            if (request.ok() && property_set("sys.powerctl", request.terminate()) == 0) {
                g_powerctl_requested_ms = monotonic_ms();
                return 0;
            }
        } else if (monotonic_ms() - g_powerctl_requested_ms < kPowerctlGraceMs) {
            return 0;  // init is shutting the phone down
        }
    }
    sync();
    return syscall(SYS_reboot, magic1, magic2, cmd, arg);
}
