// AT*GET*ESN, AT#PBDYN?: the enciphered radio identity store.
#include "security/security.h"

int32_t dr_process_get_esn(char*, int32_t) { return -1; }  // not built yet
int32_t dr_process_pbdyn(char*, int32_t) { return -1; }    // not built yet

int dr_read_radio_identity(char*, int) { return 0; }  // not built yet
