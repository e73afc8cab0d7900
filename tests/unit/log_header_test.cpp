// The head of a log line against the C library's own calendar and printf.
#include <gtest/gtest.h>
#include <stdio.h>
#include <time.h>

#include <string>

#include "platform/bounded_buffer.h"
#include "platform/log_header.h"

namespace {

struct HeaderCase {
    const char* name;
    long long local_ms;
    int pid, tid;
};

// GoogleTest finds this overload by argument type and prints the case's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

std::string expected(const HeaderCase& c) {
    // Division in C++ rounds toward zero, so negative times are shifted first to round down. For
    // -1 this gives (-1 - 999) / 1000 = -1 second and -1 + 1000 = 999 ms, the last millisecond
    // before the epoch.
    time_t secs = static_cast<time_t>(c.local_ms >= 0 ? c.local_ms / 1000 : (c.local_ms - 999) / 1000);
    long ms = static_cast<long>(c.local_ms - static_cast<long long>(secs) * 1000);
    struct tm tm {};
    // The input already counts as local time; gmtime_r splits it without adding the host's zone a
    // second time.
    gmtime_r(&secs, &tm);
    char text[80];
    // A width of 5 is a minimum: 99999 just fills it, while 100000 widens the line and is not cut.
    snprintf(text, sizeof text, "%02d-%02d %02d:%02d:%02d.%03ld %5d %5d ", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec, ms, c.pid, c.tid);
    return text;
}

class LogHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(LogHeader, MatchesTheCalendarAndTheFieldWidths) {
    char buf[LOG_HEADER_MAX];
    BoundedBuffer out(buf);
    log_format_header(out, GetParam().local_ms, GetParam().pid, GetParam().tid);
    ASSERT_TRUE(out.ok());
    // The string is built from the size written, so the buffer needs no terminating NUL.
    EXPECT_EQ(std::string(buf, out.size()), expected(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Times, LogHeader,
    testing::Values(HeaderCase{"Epoch", 0, 1, 1}, HeaderCase{"BeforeTheEpoch", -1, 42, 43},
                    HeaderCase{"LeapDayLastMillisecond", 1709251199999LL, 1234, 1240},
                    HeaderCase{"NewYearsEve", 1798761599123LL, 99999, 100000},
                    HeaderCase{"WideIds", 1766287200000LL, 4194304, 2147483647},
                    HeaderCase{"MarchFirstOfALeapCentury", 951868800500LL, 7, 12345}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

}  // namespace
