// The head of a log line in logcat's threadtime layout,
//   "MM-DD HH:MM:SS.mmm  PID  TID "
// made from the local time in milliseconds since the epoch. Pure (no clock,
// no system call, no heap), so it may run in signal handlers and between
// fork and exec, and a caller may keep the text for the same millisecond.
#pragma once

#include <stddef.h>

class BoundedBuffer;

constexpr size_t LOG_HEADER_MAX = 48;

void log_format_header(BoundedBuffer& out, long long local_ms, int pid, int tid);
