// Companion server lookup and signalling.
#include "relay/relay.h"

void dr_read_proc_comm(int, char* name) { name[0] = '\0'; }
int dr_find_pid_by_name(const char*) { return -1; }
int dr_notify_duxel_start() { return -1; }
int dr_notify_duxel_stop() { return -1; }
