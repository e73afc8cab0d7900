// The daemon's log: tag "Varn", priorities debug (3) and error (6), one line
// per call. The host backend writes it on standard error in logcat's
// threadtime layout:
//   MM-DD HH:MM:SS.mmm  PID  TID D Varn    : message
// the android backend hands it to logd through liblog. Either way a line is
// formatted on the stack and sent with one write: no heap, no lock, so it may
// be called from signal handlers and between fork and exec.
#pragma once

enum { VARN_LOG_DEBUG = 3, VARN_LOG_INFO = 4, VARN_LOG_ERROR = 6 };

// Call before the first thread or handler (the host log reads the local time
// offset once).
void log_init();
void varn_log(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// False when the property "log.tag.Varn" filters `priority` out (on the host a
// cached decision, refreshed by a stat of the store at most every 200 ms).
bool varn_log_enabled(int priority);

#define LOGD(...) varn_log(VARN_LOG_DEBUG, __VA_ARGS__)
#define LOGE(...) varn_log(VARN_LOG_ERROR, __VA_ARGS__)
