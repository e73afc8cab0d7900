// The handset's log: every line goes to logd through liblog, with tag "Varn"
// and the line's priority; logd stamps the time, pid and tid, and the filter
// is liblog's own (the property "log.tag.Varn", read by
// __android_log_is_loggable).
//
// The daemon logs from its signal handlers and from the broadcast child
// between fork and exec, so this path takes no lock and touches no heap
// here: the message is formatted on the stack by BoundedBuffer, and
// __android_log_write hands it to logd with one write on the socket liblog
// keeps open. The first line ("Main entered", before any handler is
// installed or child forked) opens that socket; a forked child writes on the
// inherited one, and logd credits its lines to the child's pid. liblog's
// filter reads the property area lock-free and only tries its cache's lock,
// never waiting on it.
#include "platform/log.h"

#include <stdarg.h>

#include <android/log.h>

#include "platform/bounded_buffer.h"

namespace {

constexpr char kTag[] = "Varn";
// logd keeps at most this much of one message (LOGGER_ENTRY_MAX_PAYLOAD less
// the header); a longer one is cut to fit.
constexpr size_t kMessageMax = 4068;

}  // namespace

void log_init() {}

bool varn_log_enabled(int priority) {
    // Unset, the property lets every priority through, as the host log does.
    return __android_log_is_loggable(priority, kTag, ANDROID_LOG_VERBOSE) != 0;
}

void varn_log(int priority, const char* fmt, ...) {
    if (!varn_log_enabled(priority)) return;
    char message[kMessageMax];
    BoundedBuffer out(message);
    va_list ap;
    va_start(ap, fmt);
    out.vformat(fmt, ap);
    va_end(ap);
    __android_log_write(priority, kTag, out.terminate());
}
