// Calls that act on the handset itself.
#include "platform/device.h"

#include <sys/syscall.h>
#include <unistd.h>

long device_reboot(unsigned magic1, unsigned magic2, unsigned cmd, const char* arg) {
    return syscall(SYS_reboot, magic1, magic2, cmd, arg);
}
