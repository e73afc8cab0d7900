#include "support/isolate.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <stdexcept>

namespace varn_test {

namespace {

// The handset's top-level folders, taken from the phone root.
const char* const kPhoneFolders[] = {"data", "system", "sdcard", "efs", "storage", "sys", "proc"};
constexpr char kHostProc[] = "/.host-proc";

}  // namespace

bool isolated_launch() {
#ifdef VARN_TEST_ISOLATED_DAEMON
    return true;
#else
    return false;
#endif
}

std::string proc_link_target(int pid) {
    return (isolated_launch() ? std::string(kHostProc) : std::string("/proc")) + "/" + std::to_string(pid);
}

std::string isolated_launcher_path() { return std::string(VARN_BIN_DIR) + "/varn-isolate"; }

IsolatedRoot::IsolatedRoot(const std::string& phone_root) : new_root_(phone_root) {
    if (geteuid() != 0)
        throw std::runtime_error("the android daemon runs in an isolated root, whose mount namespace needs root");
    std::set<std::string> phone(std::begin(kPhoneFolders), std::end(kPhoneFolders));
    for (const char* name : kPhoneFolders) mkdir((phone_root + "/" + name).c_str(), 0755);
    for (const char* name : {"self", "thread-self"}) {
        std::string link = phone_root + "/proc/" + name;
        unlink(link.c_str());
        if (symlink((std::string(kHostProc) + "/" + name).c_str(), link.c_str()) != 0)
            throw std::runtime_error("isolated root: link " + link + ": " + strerror(errno));
    }
    // The host's top level as it is, but for the handset's folders, which
    // are the root's own.
    DIR* top = opendir("/");
    if (!top) throw std::runtime_error(std::string("isolated root: / : ") + strerror(errno));
    while (dirent* e = readdir(top)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || phone.count(name)) continue;
        std::string host = "/" + name, inside = new_root_ + "/" + name;
        struct stat st {};
        if (lstat(host.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            steps_.push_back({Step::kLink, inside, std::string(target, static_cast<size_t>(n))});
        } else if (S_ISDIR(st.st_mode)) {
            steps_.push_back({Step::kDir, inside, ""});
            steps_.push_back({Step::kBind, inside, host});
        } else if (S_ISREG(st.st_mode)) {
            steps_.push_back({Step::kFile, inside, ""});
            steps_.push_back({Step::kBind, inside, host});
        }
    }
    closedir(top);
    steps_.push_back({Step::kDir, new_root_ + kHostProc, ""});
    steps_.push_back({Step::kBind, new_root_ + kHostProc, "/proc"});
}

bool IsolatedRoot::enter() const {
    failed_ = "unshare";
    if (unshare(CLONE_NEWNS) != 0) return false;
    // Nothing mounted from here on travels back to the host's namespace.
    failed_ = "make / private";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const Step& s : steps_) {
        failed_ = s.target.c_str();
        switch (s.kind) {
        case Step::kDir:
            if (mkdir(s.target.c_str(), 0755) != 0 && errno != EEXIST) return false;
            break;
        case Step::kFile: {
            int fd = open(s.target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) return false;
            close(fd);
            break;
        }
        case Step::kLink:
            if (symlink(s.source.c_str(), s.target.c_str()) != 0 && errno != EEXIST) return false;
            break;
        case Step::kBind:
            if (mount(s.source.c_str(), s.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
            break;
        }
    }
    failed_ = "chroot";
    if (chroot(new_root_.c_str()) != 0) return false;
    failed_ = "chdir /";
    return chdir("/") == 0;
}

}  // namespace varn_test
