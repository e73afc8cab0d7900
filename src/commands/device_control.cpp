// AT+QRD?, ATZ, AT*MOUNT*UMS, AT*UNMOUNT*UMS, AT*SYNC*UMS: device control.
#include "commands/commands.h"

int32_t dr_process_download_reboot(char*, int32_t) { return -1; }  // not built yet
int32_t dr_process_atz(char*, int32_t) { return -1; }              // not built yet
int32_t dr_process_mount_ums(char*, int32_t) { return -1; }        // not built yet
int32_t dr_process_sync_ums(char*, int32_t) { return -1; }         // not built yet

// Nothing to undo on the phone side: the reply is "\r\nOK\r\n" alone.
int32_t dr_process_unmount_ums(char*, int32_t) { return 0; }
