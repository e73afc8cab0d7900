/*
 * Writes log lines with a local timestamp to standard error. log_init stores the offset from UTC,
 * and varn_log adds it to the clock for each line, so times are in UTC until log_init has run, and
 * a later change of offset shows only after another call.
 */
#include "platform/log.h"

#include <stdarg.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/bounded_buffer.h"

namespace {

std::atomic<long> g_utc_offset{0};

// Days since 1970-01-01 to month and day (proleptic Gregorian).
void civil_from_days(long z, int& month, int& day) {
    // Counts from 0000-03-01, so that a leap day ends its year. Day 0 gives doy 306, mp 10 and
    // thus January 1.
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
}

char priority_letter(int priority) {
    switch (priority) {
    case 2: return 'V';
    case 3: return 'D';
    case 4: return 'I';
    case 5: return 'W';
    case 6: return 'E';
    case 7: return 'F';
    default: return '?';
    }
}

}  // namespace

void log_init() {
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local)) g_utc_offset.store(local.tm_gmtoff, std::memory_order_relaxed);
}

bool varn_log_enabled(int) { return true; }

void varn_log(int priority, const char* fmt, ...) {
    if (!varn_log_enabled(priority)) return;
    char line[8192];
    BoundedBuffer out(line, sizeof line - 1);  // one byte kept for the line end

    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    long secs = static_cast<long>(ts.tv_sec) + g_utc_offset.load(std::memory_order_relaxed);
    // Rounds down before the epoch too: secs -1 gives day -1 and in_day 86399, which is 23:59:59.
    long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    long in_day = secs - days * 86400;
    int month = 0, day = 0;
    civil_from_days(days, month, day);
    out.format("%02d-%02d %02ld:%02ld:%02ld.%03ld %5d %5d %c Varn    : ", month, day, in_day / 3600,
               in_day / 60 % 60, in_day % 60, static_cast<long>(ts.tv_nsec / 1000000), static_cast<int>(getpid()),
               static_cast<int>(syscall(SYS_gettid)), priority_letter(priority));

    va_list ap;
    va_start(ap, fmt);
    out.vformat(fmt, ap);
    va_end(ap);

    size_t n = out.size();
    // A message that brings its own line end gets no second one; a cut one still fits it in the
    // spare byte.
    if (n == 0 || line[n - 1] != '\n') n = BoundedBuffer(line, sizeof line, n).append('\n').size();
    const char* p = line;
    while (n > 0) {
        // A short write goes on with the remaining bytes; an error drops the rest of the line.
        ssize_t w = write(STDERR_FILENO, p, n);
        if (w < 0) break;
        p += w;
        n -= static_cast<size_t>(w);
    }
}
