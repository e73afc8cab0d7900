// Local outputs of the commands (pull's definition files, sync's gets, the
// check's report), written as the bytes come: a regular file through a
// temporary file of its own renamed over it at the end, a FIFO or device
// straight, standard output for "-". The first write that cannot be made
// ends the output (and the transfer feeding it).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pc.h"

namespace varn_pc {

namespace {

// Where an output goes: a regular file (or none yet) is replaced whole by a
// temporary file renamed over it, beside the file a symbolic link names; a
// FIFO or a device the user named is written straight into.
struct OutputTarget {
    bool through = false;
    std::string path;  // the file replaced, or the one written into
};

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string resolve_output(const std::string& path, OutputTarget& target) {
    if (path.empty()) return "an empty file name";
    target = OutputTarget{false, path};
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            if (stat(path.c_str(), &st) != 0) return path + ": is a symbolic link to nothing (give its target)";
            // A FIFO or device is opened through the link (which may name no
            // path, as /dev/stdout on a pipe does); a file is replaced where it is.
            if (S_ISREG(st.st_mode)) {
                char* real = realpath(path.c_str(), nullptr);
                if (!real) return path + ": " + strerror(errno);
                target.path = real;
                free(real);
            }
        }
        if (S_ISDIR(st.st_mode)) return path + ": is a folder";
        if (!S_ISREG(st.st_mode)) {
            target.through = true;
            if (access(target.path.c_str(), W_OK) != 0) return path + ": " + strerror(errno);
            return "";
        }
    } else if (errno != ENOENT) {
        return path + ": " + strerror(errno);
    }
    std::string dir = folder_of(target.path);
    if (stat(dir.c_str(), &st) != 0) return dir + ": " + strerror(errno);
    if (!S_ISDIR(st.st_mode)) return dir + ": not a folder";
    if (access(dir.c_str(), W_OK) != 0) return dir + ": " + strerror(errno);
    return "";
}

}  // namespace

std::string check_output_path(const std::string& path) {
    if (path == "-") return "";
    OutputTarget target;
    return resolve_output(path, target);
}

OutputFile::~OutputFile() { abandon(); }

std::string OutputFile::open(const std::string& path) {
    abandon();
    name_ = path;
    why_.clear();
    if (path == "-") {
        fflush(stdout);
        fd_.reset(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
        if (!fd_) return why_ = "standard output: " + std::string(strerror(errno));
        return "";
    }
    OutputTarget target;
    if (std::string why = resolve_output(path, target); !why.empty()) return why_ = why;
    if (target.through) {
        // A FIFO is opened once a program reads it (waited for a while); a
        // device without waiting for its carrier. Then the writes block as usual.
        for (int tries = 0; !fd_; ++tries) {
            fd_.reset(::open(target.path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (fd_) break;
            if (errno != ENXIO) return why_ = path + ": " + strerror(errno);
            if (tries == 500) return why_ = path + ": no program reads it";
            usleep(20000);
        }
        int flags = fcntl(fd_.get(), F_GETFL);
        if (flags < 0 || fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return fail(errno);
        return "";
    }
    // A file of its own beside the target, never one that was there: the
    // file replaced keeps its mode, a new one gets the usual.
    target_ = target.path;
    struct stat old {};
    mode_t mode;
    if (stat(target_.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    std::string tmp = target_ + ".XXXXXX";
    fd_.reset(mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd_) return why_ = path + ": " + strerror(errno);
    tmp_ = tmp;
    if (fchmod(fd_.get(), mode) != 0) return fail(errno);
    return "";
}

std::string OutputFile::fail(int err) {
    why_ = name_ + ": " + strerror(err ? err : EIO);
    abandon();
    return why_;
}

bool OutputFile::write(const char* data, size_t n) {
    if (!fd_) {
        if (why_.empty()) why_ = name_ + ": not open";
        return false;
    }
    while (n) {
        ssize_t w = ::write(fd_.get(), data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            fail(w < 0 ? errno : ENOSPC);
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
        written_ += static_cast<uint64_t>(w);
    }
    return true;
}

std::string OutputFile::commit(time_t modified) {
    if (!fd_) return why_.empty() ? name_ + ": not open" : why_;
    if (!tmp_.empty() && modified) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {modified, 0}};
        futimens(fd_.get(), times);
    }
    if (fd_.reset() != 0) return fail(errno);
    if (!tmp_.empty()) {
        if (rename(tmp_.c_str(), target_.c_str()) != 0) return fail(errno);
        tmp_.clear();
    }
    return "";
}

void OutputFile::abandon() {
    fd_.reset();
    if (!tmp_.empty()) unlink(tmp_.c_str());
    tmp_.clear();
}

std::string unsafe_local_name(const std::string& name) {
    if (name.empty()) return "an empty name";
    if (name == "." || name == "..") return "not a name of its own";
    if (name.size() > 255) return "longer than a file name may be";
    for (unsigned char c : name) {
        if (c == '/') return "holds a '/'";
        if (c < 0x20 || c == 0x7f) return "holds a control character";
    }
    return "";
}

std::string write_output(const std::string& path, const std::string& data) {
    OutputFile out;
    if (std::string why = out.open(path); !why.empty()) return why;
    if (!out.write(data.data(), data.size())) return out.why();
    return out.commit();
}

}  // namespace varn_pc
