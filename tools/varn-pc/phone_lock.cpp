/*
 * Works out which lock file belongs to a phone, takes a POSIX write lock on it, and keeps one line
 * in it about the state of the link. path_for() turns a device path, port or simulator root into
 * the file's path, and take() opens it and tries for the lock until the deadline. Once the lock is
 * held, take() reads the last holder's line into previous_ before record() can overwrite it. The
 * descriptor then stays in fd_, and until it is there record() only remembers the kind.
 */
#include "phone_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "link.h"
#include "recovery.h"

namespace varn_pc {

namespace {

// The lock's descriptor sits above the ones a program opens as it goes, so
// that a program that ends without its destructors (a signal, exit) drops
// its link before its lock: the next holder then finds the device free.
constexpr int kLockFdFloor = 100;
constexpr auto kRetry = std::chrono::milliseconds(50);

// Falls back to the path as given when it cannot be resolved, so callers can still compare it as
// text.
std::string real(const std::string& path) {
    char* r = realpath(path.c_str(), nullptr);
    if (!r) return path;
    std::string out = r;
    free(r);
    return out;
}

// Compares the host as text and resolves nothing. An empty host counts as this machine, so "7000"
// and ":7000" both pass.
bool loopback(const std::string& host) {
    return host.empty() || host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

std::string private_dir() {
    const char* run = getenv("XDG_RUNTIME_DIR");
    std::string dir = std::string(run && run[0] == '/' ? run : "/tmp") + "/varn-pc-" + std::to_string(getuid());
    struct stat st {};
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
    // lstat does not follow a symbolic link, so a link in place of the folder fails S_ISDIR. The
    // owner is checked because other users can create names in /tmp too.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return "";
    return dir;
}

// A sim root's lock, or one of this user's own for it when the root may not be written.
std::string sim_lock_path(const std::string& root) {
    std::string path = root + "/sim.pc.lock";
    // The root's own file is used if it can be read and written, or if it is absent and can be
    // created there.
    if (access(path.c_str(), R_OK | W_OK) == 0 || (access(path.c_str(), F_OK) != 0 && access(root.c_str(), W_OK) == 0))
        return path;
    struct stat st {};
    std::string dir = private_dir();
    if (dir.empty() || stat(root.c_str(), &st) != 0) return "";
    // Named by device and inode, so every spelling of the same root gives one file: device 2049,
    // inode 77 becomes sim-2049-77.lock.
    return dir + "/sim-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + ".lock";
}

UniqueFd open_lock(const std::string& path) {
    // The umask trims the mode given here (022 leaves 0644), which is why the owner sets it again
    // with fchmod below.
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    // Any user of the phone may take its lock.
    if (st.st_uid == getuid()) fchmod(fd.get(), 0666);
    // Takes the lowest free descriptor from kLockFdFloor up; the low one closes on return. This
    // must come before any locking, since closing either descriptor would drop the lock. If no
    // high one can be had, the low one serves.
    UniqueFd high(fcntl(fd.get(), F_DUPFD_CLOEXEC, kLockFdFloor));
    return high ? std::move(high) : std::move(fd);
}

// F_GETLK reports a lock that would stand in the way of ours. The result is 0 when there is none,
// as when the holder let go just after our failed try.
pid_t lock_holder(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return 0;
    return fl.l_pid;
}

// Unknown keys and words without "=" are skipped, and an empty line gives a default record. Only
// the first "=" splits, so "request=AT+X=1" keeps "AT+X=1".
LinkRecord parse_record(const std::string& line) {
    LinkRecord r;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        size_t eq = word.find('=');
        if (eq == std::string::npos) continue;
        std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        if (key == "pid") r.pid = static_cast<pid_t>(atol(value.c_str()));
        else if (key == "since") r.since_ms = atoll(value.c_str());
        else if (key == "request") r.request = value;
        else if (key == "state")
            r.kind = value == "idle" ? LinkRecord::Idle : value == "request" ? LinkRecord::Request
                   : value == "relay" ? LinkRecord::Relay : LinkRecord::None;
    }
    return r;
}

}  // namespace

long long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string PhoneLock::path_for(const std::string& device, bool tcp, const std::string& sim_root, std::string& phone) {
    if (!sim_root.empty()) {
        phone = "the simulated phone in " + sim_root;
        return sim_lock_path(sim_root);
    }
    if (tcp) {
        // The last colon splits, so an IPv6 host keeps its own: "[::1]:7000" gives "[::1]" and
        // "7000".
        size_t colon = device.rfind(':');
        std::string host = colon == std::string::npos ? "" : device.substr(0, colon);
        std::string port = colon == std::string::npos ? device : device.substr(colon + 1);
        if (!loopback(host)) return "";
        std::string ignored;
        for (const SimPhone& p : running_sims(ignored))
            if (!p.tcp.empty() && p.tcp.substr(p.tcp.rfind(':') + 1) == port) {
                phone = "the simulated phone in " + p.root;
                return sim_lock_path(p.root);
            }
        return "";
    }
    // Both sides are resolved, so a symbolic link to a simulator's pseudo-terminal still finds
    // that simulator's lock.
    std::string dev = real(device), ignored;
    for (const SimPhone& p : running_sims(ignored))
        if (real(p.device) == dev) {
            phone = "the simulated phone in " + p.root;
            return sim_lock_path(p.root);
        }
    struct stat st {};
    std::string dir = private_dir();
    if (stat(dev.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || dir.empty()) return "";
    phone = device;
    // Device numbers 166 and 0 give tty-166-0.lock, whatever name the device was opened by.
    return dir + "/tty-" + std::to_string(major(st.st_rdev)) + "-" + std::to_string(minor(st.st_rdev)) + ".lock";
}

// Arguments in cmdline end in NUL, and the program loses its folder: "/usr/bin/varn-pc", "sync"
// gives "varn-pc sync". The length is tested before each word, so the last one may run past 200.
std::string PhoneLock::command_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out;
    for (size_t at = 0; at < all.size() && out.size() < 200;) {
        size_t end = all.find('\0', at);
        std::string word = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (out.empty()) word = word.substr(word.rfind('/') == std::string::npos ? 0 : word.rfind('/') + 1);
        out += (out.empty() ? "" : " ") + escape(word);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

PhoneLock::Result PhoneLock::take(const std::string& path, std::chrono::steady_clock::time_point until,
                                  pid_t& busy_pid, std::string& why, const std::function<void(pid_t)>& waiting) {
    UniqueFd fd = open_lock(path);
    if (!fd) {
        why = path + ": " + strerror(errno ? errno : EINVAL);
        return Failed;
    }
    bool told = false;
    for (;;) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        // F_SETLK returns at once instead of waiting, which leaves the deadline to this loop.
        // POSIX allows either EACCES or EAGAIN for a lock held elsewhere.
        if (fcntl(fd.get(), F_SETLK, &fl) == 0) break;
        if (errno != EACCES && errno != EAGAIN) {
            why = path + ": " + strerror(errno);
            return Failed;
        }
        busy_pid = lock_holder(fd.get());
        // Tested after the try, so a deadline already past still gets one attempt, and then
        // `waiting` is not called.
        if (std::chrono::steady_clock::now() >= until) return Busy;
        if (!told && waiting) waiting(busy_pid);
        told = true;
        std::this_thread::sleep_for(kRetry);
    }
    char buf[1024];
    ssize_t n = pread(fd.get(), buf, sizeof buf - 1, 0);
    std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    previous_ = parse_record(text.substr(0, text.find('\n')));
    fd_ = std::move(fd);
    return Held;
}

void PhoneLock::record(LinkRecord::Kind kind, const std::string& request) {
    // A repeated kind needs no new write, except a request, whose text and start time differ.
    bool same = kind == last_ && kind != LinkRecord::Request;
    last_ = kind;
    if (!fd_ || same) return;
    // Indexed by LinkRecord::Kind, so the order must match the enum, and the words must match
    // parse_record().
    static const char* const kWords[] = {"none", "idle", "request", "relay"};
    std::string line = "pid=" + std::to_string(getpid()) + " state=" + kWords[kind] +
                       " since=" + std::to_string(monotonic_ms());
    if (kind == LinkRecord::Request) {
        std::string word;
        // Spaces are escaped because parse_record() splits at them. Even 200 spaces grow to only
        // 800 characters, which fits the buffer in take().
        for (char c : escape(request).substr(0, 200)) word += c == ' ' ? std::string("\\x20") : std::string(1, c);
        line += " request=" + word;
    }
    line += "\n";
    // Written over the old line before the file is cut, so the file is not left empty if the
    // program ends in between.
    if (pwrite(fd_.get(), line.data(), line.size(), 0) == static_cast<ssize_t>(line.size()))
        if (ftruncate(fd_.get(), static_cast<off_t>(line.size())) != 0) {
            // A longer line left behind is cut at its first line end when read.
        }
}

}  // namespace varn_pc
