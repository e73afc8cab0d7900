// AT+DEVCONINFO: device connection report.
#include "info/info.h"

int32_t dr_process_devconinfo(char*, int32_t) { return -1; }  // not built yet
