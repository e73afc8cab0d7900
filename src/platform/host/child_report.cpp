// The host's log takes no lock: a forked child logs its own lines.
#include "platform/child_report.h"

#include <stdarg.h>

#include "platform/bounded_buffer.h"
#include "platform/log.h"

ChildReport::ChildReport() = default;
ChildReport::~ChildReport() = default;

void ChildReport::line(int priority, const char* fmt, ...) const {
    char text[512];
    BoundedBuffer out(text);
    va_list ap;
    va_start(ap, fmt);
    out.vformat(fmt, ap);
    va_end(ap);
    varn_log(priority, "%s", out.terminate());
}

void ChildReport::collect(long) {}
