// Stand-ins for the handset's C library and logd (see CMakeLists.txt).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <android/log.h>

#include <atomic>

#include "platform/bounded_buffer.h"
#include "platform/device.h"
#include "platform/phone_root.h"
#include "platform/properties.h"
#include "platform/unique_fd.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The phone root is taken from VARN_ROOT at the first call that needs it (a
// test program may name it after it was loaded); the daemon's first such
// call comes before its second thread and its handlers.
std::atomic<int> g_root_state{0};  // 0: not looked at, 1: usable, 2: none

bool have_root() {
    int state = g_root_state.load(std::memory_order_acquire);
    if (state == 0) {
        const char* root = getenv("VARN_ROOT");
        state = root && root[0] == '/' && phone_root_init(false) == 0 ? 1 : 2;
        g_root_state.store(state, std::memory_order_release);
    }
    return state == 1;
}
long g_utc_offset = 0;
using SyscallFn = long (*)(long, ...);
SyscallFn g_real_syscall = nullptr;

char priority_letter(int priority) {
    static const char letters[] = "??VDIWEF";
    return priority >= 0 && priority < 8 ? letters[priority] : '?';
}

// Days since 1970-01-01 to month and day (proleptic Gregorian).
void civil_from_days(long z, int& month, int& day) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
}

// logd and logcat's part: the time, pid and tid of the writer, then the
// message, in the threadtime layout; one write(2), no lock, no heap.
void threadtime_logger(const struct __android_logger_data* data, const char* message) {
    char line[8192];
    BoundedBuffer out(line, sizeof line - 1);  // one byte kept for the line end
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    long secs = static_cast<long>(ts.tv_sec) + g_utc_offset;
    long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    long in_day = secs - days * 86400;
    int month = 0, day = 0;
    civil_from_days(days, month, day);
    out.format("%02d-%02d %02ld:%02ld:%02ld.%03ld %5d %5d %c %-8s: ", month, day, in_day / 3600, in_day / 60 % 60,
               in_day % 60, static_cast<long>(ts.tv_nsec / 1000000), static_cast<int>(getpid()),
               static_cast<int>(gettid()), priority_letter(data->priority), data->tag ? data->tag : "");
    out.append_cut(message);
    size_t n = out.size();
    if (n == 0 || line[n - 1] != '\n') line[n++] = '\n';
    for (const char* p = line; n > 0;) {
        ssize_t w = write(STDERR_FILENO, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

__attribute__((constructor)) void stub_init() {
    g_real_syscall = reinterpret_cast<SyscallFn>(dlsym(RTLD_NEXT, "syscall"));
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local)) g_utc_offset = local.tm_gmtoff;
    __android_log_set_logger(threadtime_logger);
}

}  // namespace

EXPORT int __system_property_get(const char* name, char* value) {
    if (!have_root()) {
        value[0] = '\0';
        return 0;
    }
    return property_get(name, value, "");
}

// init's part for "sys.powerctl": "reboot,<reason>" is kept in the store,
// then the phone restarts with that reason as init would (the reboot call's
// record, and the end of the process, as init's SIGTERM would end it). The
// property "sim.powerctl" stands for init's answer: "deny", the request is
// refused (as the property service refuses a domain without the right);
// "ignore", accepted and never acted on.
EXPORT int __system_property_set(const char* key, const char* value) {
    if (!have_root()) return -1;
    constexpr char kReboot[] = "reboot,";
    if (strcmp(key, "sys.powerctl") != 0 || strncmp(value, kReboot, sizeof kReboot - 1) != 0)
        return property_set(key, value);
    char answer[PROPERTY_VALUE_MAX] = "", mode[PROPERTY_VALUE_MAX] = "";
    property_get("sim.powerctl", answer, "");
    property_get("sim.reboot", mode, "");  // "fail": no restart can succeed, init's neither
    if (strcmp(answer, "deny") == 0 || strcmp(mode, "fail") == 0 || property_set(key, value) != 0) return -1;
    if (strcmp(answer, "ignore") == 0) return 0;
    return static_cast<int>(device_reboot(0xfee1dead, 0x28121969, 0xa1b2c3d4, value + sizeof kReboot - 1));
}

// sync() is noted in "<VARN_ROOT>/sync.record", one line a call, and never
// reaches the kernel: a test sees that the direct restart came after one.
EXPORT void sync() noexcept {
    if (!have_root()) return;
    UniqueFd fd(open(phone_path("/sync.record"), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (fd && write(fd.get(), "sync\n", 5) < 0) {
        // Best effort, as the restart's own record.
    }
}

// The handset's rule: "log.tag.<tag>" names the lowest priority logged
// (V D I W E F A; S silences the tag); unset or another value leaves
// `default_prio`.
EXPORT int __android_log_is_loggable(int prio, const char* tag, int default_prio) {
    char key[PROPERTY_KEY_MAX + 16];
    BoundedBuffer k(key);
    k.append("log.tag.").append(tag ? tag : "");
    char value[PROPERTY_VALUE_MAX] = "";
    if (k.ok() && have_root()) property_get(k.terminate(), value, "");
    int minimum = default_prio;
    switch (value[0]) {
    case 'V': case 'v': minimum = ANDROID_LOG_VERBOSE; break;
    case 'D': case 'd': minimum = ANDROID_LOG_DEBUG; break;
    case 'I': case 'i': minimum = ANDROID_LOG_INFO; break;
    case 'W': case 'w': minimum = ANDROID_LOG_WARN; break;
    case 'E': case 'e': minimum = ANDROID_LOG_ERROR; break;
    case 'F': case 'f': case 'A': case 'a': minimum = ANDROID_LOG_FATAL; break;
    case 'S': case 's': minimum = ANDROID_LOG_SILENT; break;
    default: break;
    }
    return prio >= minimum;
}

// The reboot system call is recorded and never reaches the kernel; every
// other call goes on to the C library's syscall().
EXPORT long syscall(long number, ...) noexcept {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& x : a) x = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_reboot) {
        if (!have_root()) {
            errno = EPERM;
            return -1;
        }
        return device_reboot(static_cast<unsigned>(a[0]), static_cast<unsigned>(a[1]), static_cast<unsigned>(a[2]),
                             reinterpret_cast<const char*>(a[3]));
    }
    if (!g_real_syscall) {
        errno = ENOSYS;
        return -1;
    }
    return g_real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
