// The registry of simulated phones running on this machine, shared by
// varn-sim (which registers itself) and varn-pc (which lists and selects
// them): "${XDG_RUNTIME_DIR:-/tmp}/varn-sim-<uid>/", one file per running
// phone, named by its process id and holding its root on one line.
//
// Under /tmp anyone may make that folder first, so nothing in it is used
// unless the folder is ours and no one else may write it, and each entry is
// a regular file of ours, read within a small bound.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace varn_registry {

// The longest registry entry, phone-root file or device name read.
constexpr size_t kSmallFile = 4096;

inline std::string dir() {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    return std::string(runtime && *runtime == '/' ? runtime : "/tmp") + "/varn-sim-" + std::to_string(getuid());
}

// Empty when `st` describes a folder of ours that no one else may write;
// else why not, for a message about `path`.
inline std::string private_dir_fault(const std::string& path, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
    if (st.st_uid != getuid()) return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if (st.st_mode & 022) return path + " may be written by others";
    return "";
}

// The registry folder opened for reading (a descriptor, -1 when it cannot
// be used, with `why` set unless it simply does not exist).
inline int open_dir(std::string& why) {
    std::string path = dir();
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) why = path + " is not a folder";
        else if (errno != ENOENT) why = path + ": cannot open it";
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !(why = private_dir_fault(path, st)).empty()) {
        if (why.empty()) why = path + ": cannot read it";
        ::close(fd);
        return -1;
    }
    return fd;
}

// At most `limit` bytes of the regular file `name` (relative to `dirfd`, or
// a path with AT_FDCWD), never through a symbolic link, never blocking on a
// FIFO or device; empty when it is no such file. `owner_only`: the file must
// be ours.
inline std::string read_small(int dirfd, const std::string& name, size_t limit = kSmallFile, bool owner_only = false) {
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string out;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!owner_only || st.st_uid == getuid())) {
        out.resize(limit);
        size_t got = 0;
        for (ssize_t n; got < limit && (n = ::read(fd, out.data() + got, limit - got)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            got += static_cast<size_t>(n);
        }
        out.resize(got);
    }
    ::close(fd);
    return out;
}

inline std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

inline bool process_alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

struct Entry {
    pid_t pid;
    std::string root;  // absolute
};

// The phones registered and still running, by root; `why` says why the
// registry could not be used (empty when it is fine or does not exist).
inline std::vector<Entry> entries(std::string& why) {
    std::vector<Entry> out;
    int fd = open_dir(why);
    if (fd < 0) return out;
    DIR* d = fdopendir(fd);
    if (!d) {
        ::close(fd);
        return out;
    }
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(atol(name.c_str()));
        std::string root = first_line(read_small(dirfd(d), name, kSmallFile, true));
        if (!process_alive(pid) || root.empty() || root[0] != '/') continue;
        out.push_back({pid, root});
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.root < b.root; });
    return out;
}

}  // namespace varn_registry
