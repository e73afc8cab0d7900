// Device information reports: customer configuration, version strings, the
// device connection report and its probes, the service information report.
#pragma once

#include <stdint.h>

int32_t dr_process_devconinfo(char* buffer, int32_t length);            // AT+DEVCONINFO  devconinfo.cpp
int32_t dr_process_svc_information_read(char* buffer, int32_t length);  // AT+SVCIFPGM=   svc_information.cpp
