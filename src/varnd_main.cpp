#include "core/startup.h"
#include "platform/log.h"
#include "platform/phone_root.h"

int main() {
    if (phone_root_init(true) != 0) return 2;
    log_init();
    return dr_main();
}
