// The fixed table of AT commands, the lookup of a received request, and the
// framing of every reply (Part of the daemon core).
#pragma once

#include <stdint.h>

#include "core/log_secrets.h"  // dr_loggable_request_length, for every line showing a request

constexpr int AT_BUFFER_SIZE = 4096;
constexpr int AT_COMMAND_COUNT = 18;

// A handler appends its answer at offset `length` of the 4096-byte command
// buffer and returns the bytes to send (> 0), 0 ("\r\nOK\r\n" alone) or a
// negative value (the request echoed, then "\r\nERROR\r\n").
using AtHandler = int32_t (*)(char* buffer, int32_t length);

struct AtCommandEntry {
    char command[100];
    int32_t commandLength;
    char replyPrefix[100];
    AtHandler handler;
    int32_t nextPath;
};

extern const AtCommandEntry gAtCommandTable[AT_COMMAND_COUNT];

int dr_compare_nocase(const void* a, const void* b, int n);
// The table row whose command begins `text`, or -1; nothing is logged.
int dr_match_at_command(const char* text, int length);
int dr_find_at_command(const char* text, int length, int* index);
int dr_is_duxelstart(const char* data, int length);
int dr_dispatch_at_command(char* buffer, int length, int index);
int dr_process_at_command(char* buffer, int length, int index);
