#include "platform/log.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/bounded_buffer.h"
#include "platform/log_header.h"
#include "platform/host/property_store.h"
#include "platform/phone_root.h"
#include "platform/paths.h"

namespace {

std::atomic<long> g_utc_offset{0};

// The process and thread ids of a line, kept per thread so that a line costs
// one system call (its write). A fork makes new ids: the child handler
// (registered by log_init) moves the generation on and every thread asks
// again. Before log_init nothing is kept.
std::atomic<unsigned> g_id_generation{0};
thread_local unsigned t_id_generation = 0;
thread_local int t_pid = 0, t_tid = 0;

void after_fork_in_child() { g_id_generation.fetch_add(1, std::memory_order_relaxed); }

void line_ids(int& pid, int& tid) {
    unsigned gen = g_id_generation.load(std::memory_order_relaxed);
    if (gen == 0 || t_id_generation != gen) {
        t_pid = static_cast<int>(getpid());
        t_tid = static_cast<int>(syscall(SYS_gettid));
        t_id_generation = gen;
    }
    pid = t_pid;
    tid = t_tid;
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
    static std::atomic<bool> registered{false};
    if (!registered.exchange(true)) {
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
        g_id_generation.fetch_add(1, std::memory_order_relaxed);
    }
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local)) g_utc_offset.store(local.tm_gmtoff, std::memory_order_relaxed);
}

// The run-time filter: the property "log.tag.Varn" names the lowest priority
// logged (V, D, I, W, E, F or A; S silences the tag); unset, empty or any
// other value logs everything. The decision is cached: at most once per
// kFilterRefreshNs one caller stats the property store, and reads it again
// only when the file was replaced or changed. The check itself takes no lock
// and allocates nothing (only atomics and system calls), so it stays safe in
// signal handlers and between fork and exec.
namespace {

constexpr long long kFilterRefreshNs = 200LL * 1000 * 1000;
constexpr char kFilterKey[] = "log.tag.Varn=";

std::atomic<int> g_min_priority{0};       // 0: everything is logged
std::atomic<long long> g_next_check{0};  // monotonic ns of the next look at the store
// Identity of the store the cached decision was read from.
std::atomic<unsigned long long> g_store_ino{0}, g_store_size{0}, g_store_mtime{0};
std::atomic<bool> g_store_seen{false};

int min_priority_for(char letter) {
    switch (letter) {
    case 'V': case 'v': return 2;
    case 'D': case 'd': return 3;
    case 'I': case 'i': return 4;
    case 'W': case 'w': return 5;
    case 'E': case 'e': return 6;
    case 'F': case 'f': case 'A': case 'a': return 7;
    case 'S': case 's': return 8;
    default: return 0;
    }
}

// Scans the store for the key at the start of a line (the first such line
// wins, as for property_get), a small block at a time; returns the first
// letter of its value, 0 when unset or empty, '?' when the value is longer
// than one letter (no level: everything is logged).
char read_filter_letter(int fd) {
    char block[512];
    size_t matched = 0;  // bytes of kFilterKey matched since the line start
    bool in_key = true, in_value = false;
    char letter = 0;
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            char c = block[i];
            if (in_value) {
                if (c == '\n') return letter;
                letter = letter == 0 ? c : '?';
            } else if (c == '\n') {
                in_key = true;
                matched = 0;
            } else if (in_key && c == kFilterKey[matched]) {
                if (++matched == sizeof kFilterKey - 1) in_value = true;
            } else {
                in_key = false;
            }
        }
    }
    return in_value ? letter : 0;
}

void refresh_filter() {
    PhonePath path = phone_path(varn_paths::kPropertyStore);
    struct stat st {};
    if (stat(path, &st) != 0) {
        g_store_seen.store(false, std::memory_order_relaxed);
        g_min_priority.store(0, std::memory_order_relaxed);
        return;
    }
    unsigned long long mtime = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
                               static_cast<unsigned long long>(st.st_mtim.tv_nsec);
    // A store changed within the last second may change again within one tick
    // of the file system's clock, unseen by the stat: read it again then.
    struct timespec wall {};
    clock_gettime(CLOCK_REALTIME, &wall);
    bool settled = wall.tv_sec > st.st_mtim.tv_sec + 1;
    if (settled && g_store_seen.load(std::memory_order_relaxed) &&
        g_store_ino.load(std::memory_order_relaxed) == st.st_ino &&
        g_store_size.load(std::memory_order_relaxed) == static_cast<unsigned long long>(st.st_size) &&
        g_store_mtime.load(std::memory_order_relaxed) == mtime)
        return;
    // The store lies in the phone root: a FIFO there never stalls a log line,
    // a link is never followed, and a store past its sane size holds no
    // filter (as it holds no property).
    char letter = 0;
    if (st.st_size <= kPropertyStoreMaxBytes) {
        int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) return;  // keep the last decision; the next look tries again
        letter = read_filter_letter(fd);
        close(fd);
    }
    g_min_priority.store(min_priority_for(letter), std::memory_order_relaxed);
    g_store_ino.store(st.st_ino, std::memory_order_relaxed);
    g_store_size.store(static_cast<unsigned long long>(st.st_size), std::memory_order_relaxed);
    g_store_mtime.store(mtime, std::memory_order_relaxed);
    g_store_seen.store(true, std::memory_order_relaxed);
}

}  // namespace

bool varn_log_enabled(int priority) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    long long due = g_next_check.load(std::memory_order_relaxed);
    // One caller per period wins the exchange and looks at the store; the
    // others (other threads, a handler interrupting it) use the cached value.
    if (ns >= due && g_next_check.compare_exchange_strong(due, ns + kFilterRefreshNs, std::memory_order_relaxed))
        refresh_filter();
    return priority >= g_min_priority.load(std::memory_order_relaxed);
}

namespace {

// The head of a line is made at most once per millisecond per thread: the
// text is kept while the clock shows the same millisecond and the process
// has the ids it was made with (a fork moves the generation on).
struct HeaderCache {
    long long ms;
    unsigned generation;
    size_t length;
    char text[LOG_HEADER_MAX];
};
thread_local HeaderCache t_header = {-1, 0, 0, {}};
// Set while this thread reads or remakes t_header: a signal handler logging
// meanwhile makes a head of its own and leaves the cache alone.
thread_local volatile sig_atomic_t t_header_busy = 0;

void append_header(BoundedBuffer& out) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    long long ms = (static_cast<long long>(ts.tv_sec) + g_utc_offset.load(std::memory_order_relaxed)) * 1000 +
                   ts.tv_nsec / 1000000;
    unsigned gen = g_id_generation.load(std::memory_order_relaxed);
    int pid = 0, tid = 0;
    if (t_header_busy) {
        line_ids(pid, tid);
        log_format_header(out, ms, pid, tid);
        return;
    }
    t_header_busy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // Before log_init no fork is noticed: nothing is kept then.
    if (gen == 0 || t_header.ms != ms || t_header.generation != gen) {
        line_ids(pid, tid);
        BoundedBuffer head(t_header.text);
        log_format_header(head, ms, pid, tid);
        t_header.length = head.size();
        t_header.ms = ms;
        t_header.generation = gen;
    }
    out.append(t_header.text, t_header.length);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_header_busy = 0;
}

}  // namespace

void varn_log(int priority, const char* fmt, ...) {
    if (!varn_log_enabled(priority)) return;
    char line[8192];
    BoundedBuffer out(line, sizeof line - 1);  // one byte kept for the line end
    append_header(out);
    out.append(priority_letter(priority)).append(" Varn    : ");

    va_list ap;
    va_start(ap, fmt);
    out.vformat(fmt, ap);
    va_end(ap);

    size_t n = out.size();
    if (n == 0 || line[n - 1] != '\n') n = BoundedBuffer(line, sizeof line, n).append('\n').size();
    const char* p = line;
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, p, n);
        if (w < 0) break;
        p += w;
        n -= static_cast<size_t>(w);
    }
}
