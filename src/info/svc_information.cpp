// AT+SVCIFPGM=: service information report.
#include "info/info.h"

int32_t dr_process_svc_information_read(char*, int32_t) { return -1; }  // not built yet
