// Service and control commands: battery, storage sizes, profile transfer,
// device control.
#pragma once

#include <stdint.h>
#include <stdio.h>

int32_t dr_process_batgetlevel(char* buffer, int32_t length);        // AT+BATGETLEVEL?  battery.cpp
int32_t dr_process_size_check(char* buffer, int32_t length);         // AT+SIZECHECK=    size_check.cpp
int32_t dr_process_devprofilecategory(char* buffer, int32_t length); // AT+PROF=         profile.cpp
int32_t dr_process_download_reboot(char* buffer, int32_t length);    // AT+QRD?          device_control.cpp
int32_t dr_process_atz(char* buffer, int32_t length);                // ATZ              device_control.cpp
int32_t dr_process_mount_ums(char* buffer, int32_t length);          // AT*MOUNT*UMS     device_control.cpp
int32_t dr_process_unmount_ums(char* buffer, int32_t length);        // AT*UNMOUNT*UMS   device_control.cpp
int32_t dr_process_sync_ums(char* buffer, int32_t length);           // AT*SYNC*UMS      device_control.cpp

// The AT+PROF= transfer record, main thread only. `fd` is the profile file's
// descriptor while a request uses it (owned by that request), -1 between
// requests.
struct DevFileInfo {
    int fd = -1;
    char szFileName[50] = {};   // profile name of the last size request
    char szPathName[100] = {};  // "/system/etc/varn/<name>.xml"; empty until a size request built it
    int32_t nFileNameLen = 0;   // length of the quoted token (name and both quotes)
    int32_t nPathNameLen = 0;
    int32_t nFileSize = 0;      // measured by the last size request
    int32_t nOffset = 0;        // bytes sent by chunk requests since then
};
extern DevFileInfo gDevFileInfo;
