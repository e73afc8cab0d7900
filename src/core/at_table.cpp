// The 18 commands the PC may send. Each handler lives in the file named beside
// it, so a command's code is found from its AT text in one step.
#include "commands/commands.h"
#include "core/at_command.h"
#include "core/dr_link.h"
#include "info/info.h"
#include "security/security.h"

const AtCommandEntry gAtCommandTable[AT_COMMAND_COUNT] = {
    {"AT+BATGETLEVEL?", 15, "", dr_process_batgetlevel, DATA_PATH_DR_DEVICE_MANAGER},  // commands/battery.cpp
    {"AT+QRD?", 7, "", dr_process_download_reboot, DATA_PATH_DR_DEVICE_MANAGER},       // commands/device_control.cpp
    {"ATZ", 3, "", dr_process_atz, DATA_PATH_DR_DEVICE_MANAGER},                       // commands/device_control.cpp
    {"AT+DEVCONINFO", 13, "+DEVCONINFO: ", dr_process_devconinfo, DATA_PATH_DR_DEVICE_MANAGER},  // info/devconinfo.cpp
    {"AT+PROF=", 8, "", dr_process_devprofilecategory, DATA_PATH_DR_DEVICE_MANAGER},   // commands/profile.cpp
    {"AT+PASSWORDINPUT", 16, "+PASSWORDINPUT:", dr_process_passwordinput, DATA_PATH_DR_DEVICE_MANAGER},  // security/pairing.cpp
    {"AT+DEVAUTH", 10, "+DEVAUTH:", dr_process_devauth, DATA_PATH_DR_DEVICE_MANAGER},  // security/pairing.cpp
    {"AT+CERTKEY", 10, "+CERTKEY:", dr_process_certkey, DATA_PATH_DR_DEVICE_MANAGER},  // security/pairing.cpp
    {"AT+SECUKEY", 10, "+SECUKEY:", dr_process_secukey, DATA_PATH_DR_DEVICE_MANAGER},  // security/pairing.cpp
    {"AT+AUTHKEY=", 11, "+AUTHKEY:", dr_process_authkey, DATA_PATH_DR_DEVICE_MANAGER},  // security/pairing.cpp
    {"AT+SIZECHECK=", 13, "", dr_process_size_check, DATA_PATH_DR_DEVICE_MANAGER},     // commands/size_check.cpp
    {"AT+SVCIFPGM=", 12, "", dr_process_svc_information_read, DATA_PATH_DR_DEVICE_MANAGER},  // info/svc_information.cpp
    {"AT+SYNCML=DUXELSTART", 20, "", nullptr, DATA_PATH_DUXEL},                         // relay/pcsync.cpp
    {"AT#PBDYN?", 9, "", dr_process_pbdyn, DATA_PATH_DR_DEVICE_MANAGER},               // security/radio_identity.cpp
    {"AT*GET*ESN", 10, "", dr_process_get_esn, DATA_PATH_DR_DEVICE_MANAGER},           // security/radio_identity.cpp
    {"AT*MOUNT*UMS", 12, "", dr_process_mount_ums, DATA_PATH_DR_DEVICE_MANAGER},       // commands/device_control.cpp
    {"AT*UNMOUNT*UMS", 14, "", dr_process_unmount_ums, DATA_PATH_DR_DEVICE_MANAGER},   // commands/device_control.cpp
    {"AT*SYNC*UMS", 11, "", dr_process_sync_ums, DATA_PATH_DR_DEVICE_MANAGER},         // commands/device_control.cpp
};
