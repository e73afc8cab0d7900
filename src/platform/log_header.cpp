/*
 * Splits local milliseconds into a day number and a time of day, turns the day into month and day,
 * and appends each field digit by digit. Doing the digits by hand avoids printf, which is not
 * async-signal-safe.
 */
#include "platform/log_header.h"

#include "platform/bounded_buffer.h"

namespace {

// Days since 1970-01-01 to month and day (proleptic Gregorian).
void civil_from_days(long long z, int& month, int& day) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. The last term keeps the era's final day in
    // year 399: doe 146096 gives 145999 / 365.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
}

// `value` (0 or more) in exactly `digits` digits, zero-padded.
void append_fixed(BoundedBuffer& out, long long value, int digits) {
    // Room for four digits at most; a larger value loses its high digits.
    char text[4];
    for (int i = digits - 1; i >= 0; --i) {
        text[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(text, static_cast<size_t>(digits));
}

// `value` right-aligned in a field of at least five characters ("%5d").
void append_id(BoundedBuffer& out, int value) {
    char text[12];
    int n = 0;
    // Negated as unsigned, since the lowest int has no positive counterpart; its ten digits and
    // sign fit in text.
    unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        // Digits come lowest first, so they fill text from its end.
        text[sizeof text - 1 - n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) text[sizeof text - 1 - n++] = '-';
    for (int pad = 5 - n; pad > 0; --pad) out.append(' ');
    out.append(text + sizeof text - n, static_cast<size_t>(n));
}

}  // namespace

void log_format_header(BoundedBuffer& out, long long local_ms, int pid, int tid) {
    constexpr long long kDayMs = 86400000LL;
    // Rounds down, so local_ms -1 is day -1 at 23:59:59.999 and no field is negative.
    long long days = local_ms >= 0 ? local_ms / kDayMs : (local_ms - (kDayMs - 1)) / kDayMs;
    long long in_day = local_ms - days * kDayMs;  // 0 .. kDayMs - 1
    int month = 0, day = 0;
    civil_from_days(days, month, day);
    long long secs = in_day / 1000;
    append_fixed(out, month, 2);
    out.append('-');
    append_fixed(out, day, 2);
    out.append(' ');
    append_fixed(out, secs / 3600, 2);
    out.append(':');
    append_fixed(out, secs / 60 % 60, 2);
    out.append(':');
    append_fixed(out, secs % 60, 2);
    out.append('.');
    append_fixed(out, in_day % 1000, 3);
    out.append(' ');
    append_id(out, pid);
    out.append(' ');
    append_id(out, tid);
    out.append(' ');
}
