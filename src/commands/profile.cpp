// AT+PROF=: profile catalogue and file transfer.
#include "commands/commands.h"

int32_t dr_process_devprofilecategory(char*, int32_t) { return -1; }  // not built yet
