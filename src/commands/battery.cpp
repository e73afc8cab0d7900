// AT+BATGETLEVEL?: battery level report.
#include "commands/commands.h"

int32_t dr_process_batgetlevel(char*, int32_t) { return -1; }  // not built yet
