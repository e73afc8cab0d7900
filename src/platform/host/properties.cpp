#include "platform/properties.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/bounded_buffer.h"
#include "platform/phone_root.h"
#include "platform/unique_fd.h"

namespace {

constexpr size_t kStoreMax = 64 * 1024;

// Reads the whole store into `buf`; returns its length (0 when absent).
size_t read_store(char* buf, size_t cap) {
    UniqueFd fd(open(phone_path("/properties"), O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    size_t n = 0;
    while (n < cap) {
        ssize_t r = read(fd.get(), buf + n, cap - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    return n;
}

// Finds "key=" at the start of a line; returns the value's start and length.
const char* find_value(const char* buf, size_t n, const char* key, size_t& value_len, const char*& line_start,
                       const char*& line_end) {
    size_t key_len = strlen(key);
    const char* end = buf + n;
    for (const char* line = buf; line < end;) {
        const char* nl = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* stop = nl ? nl : end;
        if (static_cast<size_t>(stop - line) > key_len && line[0] != '#' && memcmp(line, key, key_len) == 0 &&
            line[key_len] == '=') {
            line_start = line;
            line_end = nl ? nl + 1 : end;
            value_len = static_cast<size_t>(stop - line) - key_len - 1;
            return line + key_len + 1;
        }
        line = nl ? nl + 1 : end;
    }
    return nullptr;
}

}  // namespace

// The working copies of the store live on the caller's stack: only the pages
// the store's bytes fill are ever touched, where a per-thread static copy
// would cost every thread the whole size in private memory.
int property_get(const char* key, char* value, const char* default_value) {
    char store[kStoreMax];
    size_t n = read_store(store, sizeof store);
    size_t len = 0;
    const char *ls, *le;
    const char* v = find_value(store, n, key, len, ls, le);
    BoundedBuffer out(value, PROPERTY_VALUE_MAX);
    if (v && len > 0) out.append_cut(v, len);
    else if (default_value) out.append_cut(default_value);
    out.terminate();
    return static_cast<int>(out.size());
}

int property_set(const char* key, const char* value) {
    size_t key_len = strlen(key), value_len = strlen(value);
    if (key_len == 0 || key_len >= PROPERTY_KEY_MAX || value_len >= PROPERTY_VALUE_MAX ||
        strpbrk(key, "=\n#") || strchr(value, '\n'))
        return -1;

    UniqueFd lock(open(phone_path("/.properties.lock"), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!lock) return -1;
    while (flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR) return -1;

    char store[kStoreMax];
    char next[kStoreMax + PROPERTY_KEY_MAX + PROPERTY_VALUE_MAX + 2];
    size_t n = read_store(store, sizeof store);
    size_t old_len = 0;
    const char *ls = nullptr, *le = nullptr;
    BoundedBuffer out(next);
    if (find_value(store, n, key, old_len, ls, le)) {
        out.append(store, static_cast<size_t>(ls - store));
        out.append(key).append('=').append(value).append('\n');
        out.append(le, static_cast<size_t>(store + n - le));
    } else {
        out.append(store, n);
        if (n && store[n - 1] != '\n') out.append('\n');
        out.append(key).append('=').append(value).append('\n');
    }
    if (!out.ok()) return -1;

    PhonePath final_path = phone_path("/properties");
    PhonePath tmp = phone_path("/.properties.tmp");
    UniqueFd fd(open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return -1;
    fchmod(fd.get(), 0644);
    for (size_t done = 0; done < out.size();) {
        ssize_t w = write(fd.get(), next + done, out.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        done += static_cast<size_t>(w);
    }
    if (fd.reset() != 0) return -1;
    return rename(tmp, final_path) == 0 ? 0 : -1;
}
