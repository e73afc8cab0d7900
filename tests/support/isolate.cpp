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

IsolatedRoot::IsolatedRoot(const std::string& phone_root, bool own_dev) : new_root_(phone_root) {
    if (geteuid() != 0)
        throw std::runtime_error("the android daemon runs in an isolated root, whose mount namespace needs root");
    std::set<std::string> phone(std::begin(kPhoneFolders), std::end(kPhoneFolders));
    if (own_dev) phone.insert("dev");
    for (const std::string& name : phone) mkdir((phone_root + "/" + name).c_str(), 0755);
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
    // are the root's own; with `own_dev`, the host's /dev entry by entry
    // (but for a socket/ folder of its own) in the root's dev/.
    bind_entries_of("/", new_root_, phone);
    if (own_dev) bind_entries_of("/dev", new_root_ + "/dev", {"socket"});
    steps_.push_back({Step::kTmpfs, new_root_ + kHostDir, ""});
    steps_.push_back({Step::kDir, new_root_ + kHostProc, ""});
    steps_.push_back({Step::kBind, new_root_ + kHostProc, "/proc"});
}

void IsolatedRoot::bind_entries_of(const std::string& host_dir, const std::string& inside_dir,
                                   const std::set<std::string>& skipped) {
    DIR* dir = opendir(host_dir.c_str());
    if (!dir) throw std::runtime_error("isolated root: " + host_dir + ": " + strerror(errno));
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || skipped.count(name)) continue;
        std::string host = host_dir == "/" ? "/" + name : host_dir + "/" + name, inside = inside_dir + "/" + name;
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
        } else {
            // A regular file, or in /dev a device, FIFO or socket: bound on a file.
            steps_.push_back({Step::kFile, inside, ""});
            steps_.push_back({Step::kBind, inside, host});
        }
    }
    closedir(dir);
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
