// Device information reports: customer configuration, version strings, the
// device connection report and its probes, the service information report.
#pragma once

#include <stdint.h>

int32_t dr_process_devconinfo(char* buffer, int32_t length);            // AT+DEVCONINFO  devconinfo.cpp
int32_t dr_process_svc_information_read(char* buffer, int32_t length);  // AT+SVCIFPGM=   svc_information.cpp

// Customer configuration.                                            customer.cpp
void get_customer(const char* open_tag, const char* close_tag, char* result, const char* path);
void init_Feature();
// Zero-fills 200 bytes of `result` and puts the supported category list there;
// 1 when it is not empty.
int get_Varn_Support_GateGory(char* result);
