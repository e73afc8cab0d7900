// AT+SIZECHECK=: storage size report.
#include "commands/commands.h"

int32_t dr_process_size_check(char*, int32_t) { return -1; }  // not built yet
