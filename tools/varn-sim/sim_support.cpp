// The simulated phone's small helpers: where its programs are, small
// files read whole or replaced at once, and logs kept to a size.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sim.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace varn_sim {

// Falls back to "." when the link cannot be read, so find_program then searches relative to the
// working directory.
std::string self_dir() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : p.parent_path().string();
}

// The first executable match wins. With the program in /opt/v/bin, "df" is tried as /opt/v/bin/df,
// /opt/v/libexec/varn/df, then /opt/v/sbin/df; normalizing drops the "..". An empty result means
// not found, and install_tool then skips the tool.
std::string find_program(const std::string& name) {
    std::string dir = self_dir();
    for (const std::string& candidate : {dir + "/" + name, dir + "/../libexec/varn/" + name, dir + "/../sbin/" + name}) {
        if (access(candidate.c_str(), X_OK) == 0) return fs::path(candidate).lexically_normal().string();
    }
    return "";
}

// A word containing a slash is taken as a path and never searched for. An unset or empty PATH gets
// the built-in list.
std::string find_in_path(const std::string& word) {
    if (word.find('/') != std::string::npos) return access(word.c_str(), X_OK) == 0 ? word : "";
    const char* path = getenv("PATH");
    std::istringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + word;
        struct stat st {};
        // X_OK also succeeds on a folder that may be entered, hence the regular file test.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

void say(bool quiet, const std::string& text) {
    if (quiet) return;
    printf("varn-sim: %s\n", text.c_str());
    fflush(stdout);
}

// The temporary file sits beside the target so that rename stays within one filesystem, and
// readers see either the old content or the new. A failed write leaves the target as it was.
bool write_file_atomic(const std::string& path, const std::string& content, mode_t mode) {
    std::string tmp = path + ".sim-tmp";
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return false;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t w = write(fd.get(), content.data() + done, content.size() - done);
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    // The umask trims the mode given to open, and a leftover temporary file keeps its old one;
    // this sets it exactly.
    fchmod(fd.get(), mode);
    fd.reset();
    return rename(tmp.c_str(), path.c_str()) == 0;
}

// A file that cannot be opened reads as "", which process_gone takes as a process that has ended.
// Reading to the end also suits /proc files, whose reported size is 0.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// True means the log was rotated; a log of exactly the limit stays.
bool rotate_log(const std::string& path, off_t limit) {
    UniqueFd log(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!log || fstat(log.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= limit) return false;
    std::string old = path + ".1", tmp = old + ".sim-tmp";
    UniqueFd copy(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!copy) return false;
    // Copied up to its end, then what was appended meanwhile, then emptied:
    // only lines written in the moment between the last read and the
    // truncation can be lost.
    std::string buf(1 << 16, '\0');
    for (ssize_t n; (n = read(log.get(), buf.data(), buf.size())) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || write(copy.get(), buf.data(), static_cast<size_t>(n)) != n) {
            unlink(tmp.c_str());
            return false;
        }
    }
    // Emptying the log in place keeps the same file for writers that hold it open. The rename
    // replaces the previous ".1", so one older log is kept.
    if (ftruncate(log.get(), 0) != 0 || rename(tmp.c_str(), old.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace varn_sim
