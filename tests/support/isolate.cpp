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
// The real procfs in the isolated root, and the way there from its /proc.
constexpr char kHostDir[] = "/.host";
constexpr char kHostProc[] = "/.host/proc";
constexpr char kFromProc[] = "../.host/proc/";

}  // namespace

bool isolated_launch() {
#ifdef VARN_TEST_ISOLATED_DAEMON
    return true;
#else
    return false;
#endif
}

std::string proc_link_target(int pid) {
    return (isolated_launch() ? std::string(kFromProc) : std::string("/proc/")) + std::to_string(pid);
}

std::string isolated_launcher_path() { return std::string(VARN_BIN_DIR) + "/varn-isolate"; }

std::string daemon_launch_words() {
    const char* emu = getenv("VARN_TEST_EMULATOR");
    std::string emulator = emu ? emu : "";
    if (!isolated_launch()) return emulator;
    std::string words = emulator.empty() ? "" : emulator + " ";
    words += isolated_launcher_path();
    return emulator.empty() ? words : words + " " + emulator;
}

IsolatedRoot::IsolatedRoot(const std::string& phone_root) : new_root_(phone_root) {
    if (geteuid() != 0)
        throw std::runtime_error("the android daemon runs in an isolated root, whose mount namespace needs root");
    std::set<std::string> phone(std::begin(kPhoneFolders), std::end(kPhoneFolders));
    for (const char* name : kPhoneFolders) mkdir((phone_root + "/" + name).c_str(), 0755);
    // ".host/proc" is the host's /proc outside the namespace (a link) and the
    // real procfs inside (bound on a tmpfs over .host), so that a listed
    // process's link "../.host/proc/<pid>" holds in both.
    mkdir((phone_root + kHostDir).c_str(), 0755);
    if (symlink("/proc", (phone_root + kHostProc).c_str()) != 0 && errno != EEXIST)
        throw std::runtime_error("isolated root: link .host/proc: " + std::string(strerror(errno)));
    for (const char* name : {"self", "thread-self"}) {
        std::string link = phone_root + "/proc/" + name;
        unlink(link.c_str());
        if (symlink((std::string(kFromProc) + name).c_str(), link.c_str()) != 0)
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
    steps_.push_back({Step::kTmpfs, new_root_ + kHostDir, ""});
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
        case Step::kTmpfs:
            if (mount("varn-host", s.target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return false;
            break;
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
