// Device information reports: customer configuration, version strings, the
// device connection report and its probes, the service information report.
#pragma once

#include <stdint.h>

int32_t dr_process_devconinfo(char* buffer, int32_t length);            // AT+DEVCONINFO  devconinfo.cpp
int32_t dr_process_svc_information_read(char* buffer, int32_t length);  // AT+SVCIFPGM=   svc_information.cpp

// Customer configuration.                                            customer.cpp

// Classes of the sales code in the customer configuration. The values are
// compared by value and by range (100 and above: the US carriers).
enum SalesClass : int32_t {
    SALES_CLASS_OTHER = 0,
    SALES_CLASS_KOR = 1,
    SALES_CLASS_VZW = 2,
    SALES_CLASS_SPR = 3,  // SPR, XAS, BST, VMU
    SALES_CLASS_CTC = 4,
    SALES_CLASS_USC = 101,
    SALES_CLASS_MTR = 102,
    SALES_CLASS_CRI = 103,
    SALES_CLASS_XAR = 104,
    SALES_CLASS_TFN = 105,
};

// Set by every init_Feature call; main thread only.
extern int32_t gSalescode;    // a SalesClass value
extern int32_t gRegioncode;   // 1: region "LA"
extern int32_t gCountrycode;  // 1: country "KOREA"

constexpr int CUSTOMER_VALUE_SIZE = 200;

// Copies the text between `open_tag` and `close_tag` on the first line of
// `path` that holds `open_tag` into `result` (CUSTOMER_VALUE_SIZE bytes, zero-
// filled by the caller; at most 199 characters). No match or no file: `result`
// is left as it is.
void get_customer(const char* open_tag, const char* close_tag, char* result, const char* path);
void init_Feature();
// Zero-fills 200 bytes of `result` and puts the supported category list there;
// 1 when it is not empty.
int get_Varn_Support_GateGory(char* result);

// Firmware version strings "PDA/CSC/Phone/Contents".                 version.cpp
// `buffer` holds VERSION_BUFFER_SIZE bytes; the text (no NUL) goes to
// `buffer` + `offset`, never past the buffer. Returns `offset` + its length.
constexpr int VERSION_BUFFER_SIZE = 256;
int32_t dr_get_sw_version(char* buffer, int32_t offset);
int32_t dr_get_hidden_version(char* buffer, int32_t offset);

// Status probes of the connection report; each fills a NUL-terminated value
// into the caller's zero-filled PROBE_VALUE_SIZE-byte buffer.          probes.cpp
constexpr int PROBE_VALUE_SIZE = 100;
void dr_get_storage_id(char* value);
// 1: "AT,MTP,MTP" or "AT,MTP"; 0: "/proc/mounts" unreadable.
int dr_get_connection_modes(char* value);
// 1: "TRUE" or "FALSE"; 0: the report must be answered BUSY.
int dr_get_policy_limit(char* value);
// 1: "DEVICE" or "NONE"; 0: the report must be answered BUSY.
int phone_lock_status_checking(char* value);

// Product code of a phone configured for Korea, from the model name's last
// letter: "SKT", "KTF", "LGT", "ANY" or "XXX". Returns its length. devconinfo.cpp
int dr_get_korean_carrier(char* buffer, int size);
