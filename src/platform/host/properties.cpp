#include "platform/properties.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/bounded_buffer.h"
#include "platform/host/property_store.h"
#include "platform/phone_root.h"
#include "platform/safe_file.h"
#include "platform/unique_fd.h"
#include "platform/paths.h"

// The store is read as a stream, a block at a time: a get stops at the first
// line that holds its key, a set copies every other byte to the new store as
// it is. A store past kPropertyStoreMaxBytes (a phone's property area is far
// smaller; a sparse file can claim any size at no cost) is not a store: a get finds no
// key in it and a set is refused, the file left as it was, so no request and
// no start-up ever waits on copying it. A line holds the key when it starts with
// the key and '='; no key holds '#', '=' or a line end, so a comment never
// matches. The store and its lock lie in the phone root, where other
// programs write too: both are opened without following a link and used only
// when they are regular files.
namespace {

constexpr size_t kBlock = 4096;
bool sane_size(const struct stat& st) { return st.st_size <= kPropertyStoreMaxBytes; }
constexpr auto& kStore = varn_paths::kPropertyStore;
constexpr auto& kLock = varn_paths::kPropertyLock;
constexpr char kTemp[] = "/.properties.tmp";

// Where a byte of the store lies with respect to the first line of a key.
class KeyMatch {
public:
    explicit KeyMatch(const char* key) : key_(key), key_len_(strlen(key)) {}

    enum Step {
        kCopy,     // an ordinary byte; the `held` bytes of key before it were ordinary too
        kHold,     // may be part of "key=": held back until the line tells
        kValue,    // a byte of the value of the first line of the key
        kLineEnd,  // the line end of that line
    };

    Step next(char c, size_t& held) {
        held = 0;
        if (done_) return kCopy;
        if (in_value_) {
            if (c != '\n') return kValue;
            in_value_ = false;
            done_ = true;
            return kLineEnd;
        }
        if (c == '\n' || !matching_ || c != (matched_ < key_len_ ? key_[matched_] : '=')) {
            held = matched_;
            matched_ = 0;
            matching_ = c == '\n';  // a new line starts after a line end
            return kCopy;
        }
        if (++matched_ == key_len_ + 1) {
            in_value_ = true;
            found_ = true;
        }
        return kHold;
    }
    // Key bytes still held back when the store ends (a last line shorter than "key=").
    size_t held_at_end() const { return in_value_ || found_ ? 0 : matched_; }
    bool found() const { return found_; }
    bool in_value() const { return in_value_; }

private:
    const char* key_;
    size_t key_len_;
    size_t matched_ = 0;
    bool matching_ = true;
    bool in_value_ = false;
    bool found_ = false;
    bool done_ = false;
};

// The output of a set: the new store, written a block at a time.
class StoreWriter {
public:
    explicit StoreWriter(int fd) : fd_(fd) {}
    void put(const char* p, size_t n) {
        while (n > 0 && ok_) {
            size_t take = n < sizeof buf_ - used_ ? n : sizeof buf_ - used_;
            BoundedBuffer(buf_, sizeof buf_, used_).append(p, take);
            used_ += take;
            p += take;
            n -= take;
            if (used_ == sizeof buf_) flush();
        }
    }
    void put(char c) { put(&c, 1); }
    void put_line(const char* key, const char* value) {
        put(key, strlen(key));
        put('=');
        put(value, strlen(value));
        put('\n');
    }
    bool flush() {
        if (ok_ && used_ > 0) ok_ = write_fully(fd_, buf_, used_);
        used_ = 0;
        return ok_;
    }

private:
    int fd_;
    char buf_[kBlock];
    size_t used_ = 0;
    bool ok_ = true;
};

// The store a block at a time, up to the size its fstat gave: no read is
// spent on finding the end. Stores are replaced whole by rename, never
// written in place, so the open file keeps that size.
class StoreReader {
public:
    StoreReader(int fd, const struct stat& st) : fd_(fd), left_(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0) {}
    // The next block's length; 0 at the end or on an error (then failed()).
    size_t next(char* block) {
        if (left_ == 0) return 0;
        ssize_t n = read_fully(fd_, block, left_ < kBlock ? left_ : kBlock);
        if (n <= 0) {
            failed_ = n < 0;
            left_ = 0;
            return 0;
        }
        left_ -= static_cast<size_t>(n);
        return static_cast<size_t>(n);
    }
    bool failed() const { return failed_; }

private:
    int fd_;
    size_t left_;
    bool failed_ = false;
};

}  // namespace

int property_get(const char* key, char* value, const char* default_value) {
    BoundedBuffer out(value, PROPERTY_VALUE_MAX);
    bool found = false;
    struct stat st {};
    UniqueFd fd = open_regular(phone_path(kStore), O_RDONLY, 0, &st);
    if (fd && sane_size(st)) {
        StoreReader store(fd.get(), st);
        KeyMatch match(key);
        char block[kBlock];
        size_t held;
        for (size_t n; !match.found() || match.in_value();) {
            if ((n = store.next(block)) == 0) break;
            for (size_t i = 0; i < n; ++i) {
                KeyMatch::Step step = match.next(block[i], held);
                if (step == KeyMatch::kValue) out.append_cut(block + i, 1);
                else if (step == KeyMatch::kLineEnd) break;
            }
        }
        found = match.found();
    }
    // An empty value counts as unset.
    if (!found || out.size() == 0) {
        out.truncate(0);
        if (default_value) out.append_cut(default_value);
    }
    out.terminate();
    return static_cast<int>(out.size());
}

int property_set(const char* key, const char* value) {
    size_t key_len = strlen(key), value_len = strlen(value);
    if (key_len == 0 || key_len >= PROPERTY_KEY_MAX || value_len >= PROPERTY_VALUE_MAX ||
        strpbrk(key, "=\n#") || strchr(value, '\n'))
        return -1;

    UniqueFd lock = open_regular(phone_path(kLock), O_RDWR | O_CREAT, 0666);
    if (!lock) return -1;
    while (flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR) return -1;

    // The old store: absent, or a regular file. Anything else in its place
    // (a link, a FIFO, a directory) is left as it is and the write refused.
    PhonePath store_path = phone_path(kStore);
    struct stat old_st {};
    UniqueFd old = open_regular(store_path, O_RDONLY, 0, &old_st);
    if (!old && errno != ENOENT) return -1;
    if (old && !sane_size(old_st)) return -1;

    // The new store, a file of our own: whatever a crashed writer left (or
    // anything put in its place) goes first.
    PhonePath tmp = phone_path(kTemp);
    unlink(tmp);
    UniqueFd fd(open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return -1;
    bool ok = true;
    if (old) {
        // The store keeps its mode and, where the caller may give it, its owner.
        ok = fchmod(fd.get(), old_st.st_mode & 07777) == 0;
        if (fchown(fd.get(), old_st.st_uid, old_st.st_gid) != 0) {
            // Only a privileged caller may give the file away; the mode is kept all the same.
        }
    } else {
        ok = fchmod(fd.get(), 0644) == 0;  // whatever the file-creation mask
    }

    StoreWriter out(fd.get());
    KeyMatch match(key);
    bool failed = false;
    char last = '\n';  // the store's last byte; an empty store needs no line end
    if (old) {
        StoreReader store(old.get(), old_st);
        char block[kBlock];
        size_t held;
        for (size_t n; ok && (n = store.next(block)) > 0;) {
            for (size_t i = 0; i < n; ++i) {
                switch (match.next(block[i], held)) {
                case KeyMatch::kCopy:
                    out.put(key, held);
                    out.put(block[i]);
                    break;
                case KeyMatch::kLineEnd: out.put_line(key, value); break;
                case KeyMatch::kHold:
                case KeyMatch::kValue: break;
                }
            }
            last = block[n - 1];
        }
        failed = store.failed();
    }
    ok = ok && !failed;
    if (match.in_value()) {
        out.put_line(key, value);  // the key's line was the last, without a line end
    } else if (!match.found()) {
        out.put(key, match.held_at_end());
        if (last != '\n') out.put('\n');
        out.put_line(key, value);
    }
    ok = out.flush() && ok;
    ok = fd.reset() == 0 && ok;
    ok = ok && rename(tmp, store_path) == 0;
    if (!ok) unlink(tmp);
    return ok ? 0 : -1;
}
