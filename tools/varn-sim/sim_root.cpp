// The phone root: checking the folder a user names, laying the sample
// handset out in it, ending what an earlier run killed outright left
// behind, and registering the running phone for "varn-pc devices".
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/phone_root.h"
#include "sample_phone.h"
#include "sim_registry.h"

#include "sim.h"
#include "platform/paths.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace varn_sim {

namespace {

// The programs the simulated phone runs, as varn-sim finds them.
constexpr const char* kOwnPrograms[] = {"varnd", "lqrduxel", "varn-sim-peer", "am", "df", "getprop", "setprop"};

// A process is this root's when it runs in it (working directory the root,
// VARN_ROOT naming it) and is one of the phone's programs or one the last
// run recorded (an emulator running the daemon).
bool is_roots_process(pid_t pid, const std::string& root, bool recorded) {
    std::string dir = "/proc/" + std::to_string(pid);
    std::error_code ec;
    if (fs::read_symlink(dir + "/cwd", ec).string() != root || ec) return false;
    std::string env = read_file(dir + "/environ");
    std::string want = "VARN_ROOT=" + root;
    bool in_root = false;
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        if (env.compare(at, end - at, want) == 0) in_root = true;
        at = end + 1;
    }
    if (!in_root) return false;
    if (recorded) return true;
    std::string exe = fs::read_symlink(dir + "/exe", ec).filename().string();
    for (const char* name : kOwnPrograms)
        if (exe == name) return true;
    return false;
}

bool process_gone(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// The first folder on the way to `root` that the system user cannot enter
// (empty when it reaches the root). Asked of a child that becomes uid 1000,
// so that the kernel's own rules decide.
std::string unreachable_for_system_user(const std::string& root) {
    std::vector<std::string> steps;
    for (fs::path p = root; !p.empty() && p != p.root_path(); p = p.parent_path()) steps.insert(steps.begin(), p.string());
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return "";
    UniqueFd r(pipe_fds[0]), w(pipe_fds[1]);
    pid_t child = fork();
    if (child == 0) {
        unsigned char bad = 0;
        if (setgroups(0, nullptr) != 0 || setgid(kSystemUid) != 0 || setuid(kSystemUid) != 0) _exit(1);
        for (size_t i = 0; i < steps.size() && !bad; ++i)
            if (access(steps[i].c_str(), X_OK) != 0) bad = static_cast<unsigned char>(i + 1);
        if (write(w.get(), &bad, 1) != 1) _exit(1);
        _exit(0);
    }
    w.reset();
    unsigned char bad = 0;
    if (child < 0 || read(r.get(), &bad, 1) != 1) bad = 0;
    if (child > 0) waitpid(child, nullptr, 0);
    return bad ? steps[bad - 1] : "";
}

}  // namespace

bool Sim::prepare_root() {
    try {
        // A new phone gets a serial number of its own: a PC keeps one key per serial number.
        if (!fs::exists(fs::path(opt_.root) / varn_paths::rel::kPropertyStore)) {
            varn_sample::make_sample_phone(opt_.root);
            varn_sample::set_serial(opt_.root, varn_sample::new_serial());
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "varn-sim: cannot lay out the phone in %s: %s\n", opt_.root.c_str(), e.what());
        return false;
    }
    chmod(opt_.root.c_str(), 0755);
    // The companion apps (am), df and the property tools on the daemon's PATH.
    for (const char* tool : {"am", "df", "getprop", "setprop"}) install_tool(tool);
    std::string capacity = opt_.root + varn_paths::kBatteryCapacityFile;
    if (!fs::exists(capacity)) {
        fs::create_directories(fs::path(capacity).parent_path());
        write_file_atomic(capacity, "85\n");
    }
    if (!fs::exists(opt_.root + varn_paths::kMountsFile)) write_file_atomic(opt_.root + varn_paths::kMountsFile, "");
    // A listed process links to ".host/proc/<pid>" relative to proc/: here
    // the host's /proc, and the real procfs too in the isolated root that a
    // test of the handset's daemon mounts over .host (it cannot follow a
    // link to /proc/<pid> there, its /proc being the root's proc/).
    std::error_code link_ec;
    fs::create_directories(opt_.root + "/.host", link_ec);
    // (The emulated board, run by a user other than root, leaves a file of
    // its own there, which stands for its link: replaced.)
    if (!fs::is_symlink(opt_.root + "/.host/proc", link_ec)) {
        fs::remove(opt_.root + "/.host/proc", link_ec);
        fs::create_symlink("/proc", opt_.root + "/.host/proc", link_ec);
    }
    // The OBEX server runs as the system user and keeps the PC's files in /sdcard.
    if (geteuid() == 0 && chown((opt_.root + "/sdcard").c_str(), kSystemUid, kSystemUid) != 0)
        fprintf(stderr, "varn-sim: cannot give %s/sdcard to the system user: %s\n", opt_.root.c_str(), strerror(errno));
    setenv("VARN_ROOT", opt_.root.c_str(), 1);
    if (phone_root_init(false) != 0) return false;
    if ((opt_.root + varn_paths::kRelaySocket).size() >= sizeof(sockaddr_un{}.sun_path)) {
        fprintf(stderr, "varn-sim: the phone root path is too long for its sockets: %s\n", opt_.root.c_str());
        return false;
    }
    return true;
}

// A simulated phone killed outright (SIGKILL) cannot stop what it started;
// the daemon, for one, has lost its parent-death signal with its change of
// user. The next phone in the root ends those first, so that one daemon and
// one server serve the root.
void Sim::end_leftovers() {
    std::vector<pid_t> recorded;
    {
        std::istringstream in(read_file(opt_.root + "/sim.pids"));
        for (std::string name; in >> name;) {
            long pid = 0;
            if (in >> pid && pid > 1) recorded.push_back(static_cast<pid_t>(pid));
        }
    }
    std::vector<std::pair<pid_t, std::string>> left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(atol(name.c_str()));
        if (pid == getpid() || pid == getppid()) continue;
        bool was_recorded = std::find(recorded.begin(), recorded.end(), pid) != recorded.end();
        if (!is_roots_process(pid, opt_.root, was_recorded)) continue;
        std::string comm = read_file("/proc/" + name + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        left.emplace_back(pid, comm);
    }
    for (const auto& [pid, comm] : left) {
        fprintf(stderr, "varn-sim: ending %s (pid %d), left in %s by an earlier run\n", comm.c_str(),
                static_cast<int>(pid), opt_.root.c_str());
        kill(pid, SIGTERM);
    }
    for (int round = 0; round < 150 && !left.empty(); ++round) {
        std::this_thread::sleep_for(20ms);
        std::erase_if(left, [](const auto& p) { return process_gone(p.first); });
        if (round == 100)
            for (const auto& p : left) kill(p.first, SIGKILL);
    }
    // Links of processes that are gone, and the sockets and files of the last run.
    for (const auto& e : fs::directory_iterator(opt_.root + "/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos && e.is_symlink(ec) && !fs::exists(e.path(), ec))
            unlink(e.path().c_str());
    }
    for (const char* stale : {"sim.device", "sim.pty", "sim.tcp", "sim.pids", "sim.board"}) unlink((opt_.root + "/" + stale).c_str());
}

void Sim::record_pids() {
    std::string text;
    for (const Child* c : {&peer_, &obex_, &daemon_, &board_})
        if (c->pid > 0) text += c->name + " " + std::to_string(c->pid) + "\n";
    write_file_atomic(opt_.root + "/sim.pids", text);
}

// "${XDG_RUNTIME_DIR:-/tmp}/varn-sim-<uid>/<our pid>", one line: the root.
// Readers skip files whose process is gone.
void Sim::register_phone() {
    std::string dir = varn_registry::dir();
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "varn-sim: cannot make %s: %s\n", dir.c_str(), strerror(errno));
        return;
    }
    struct stat st {};
    std::string fault = lstat(dir.c_str(), &st) != 0 ? dir + ": " + strerror(errno) : varn_registry::private_dir_fault(dir, st);
    if (!fault.empty()) {
        fprintf(stderr, "varn-sim: %s; the phone is not registered\n", fault.c_str());
        return;
    }
    // Files of phones that are gone.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos && kill(atoi(name.c_str()), 0) != 0 && errno == ESRCH)
            unlink(e.path().c_str());
    }
    std::string file = dir + "/" + std::to_string(getpid());
    if (write_file_atomic(file, opt_.root + "\n", 0600)) registration_ = file;
}

void Sim::install_tool(const std::string& name) {
    std::string src = find_program(name);
    if (src.empty()) return;
    std::string dst = opt_.root + "/system/bin/" + name;
    std::error_code ec;
    fs::copy_file(src, dst + ".sim-tmp", fs::copy_options::overwrite_existing, ec);
    if (ec || rename((dst + ".sim-tmp").c_str(), dst.c_str()) != 0) {
        fprintf(stderr, "varn-sim: cannot install %s: %s\n", name.c_str(), ec.message().c_str());
        return;
    }
    chmod(dst.c_str(), 0755);
}

// Checks the root a user named and makes it when missing. A folder that
// holds things but no phone is refused: laying a phone out there would mix
// it with someone's files.
bool check_root(std::string& root) {
    std::error_code ec;
    root = fs::absolute(root, ec).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (fs::exists(root, ec) && !fs::is_directory(root, ec)) {
        fprintf(stderr, "varn-sim: --root %s is not a folder\n", root.c_str());
        return false;
    }
    if (fs::is_directory(root, ec) && !fs::exists(root + varn_paths::kPropertyStore, ec) && !fs::is_empty(root, ec)) {
        bool only_ours = true;  // what an earlier phone that failed to start left
        for (const auto& e : fs::directory_iterator(root, ec))
            if (e.path().filename() != "sim.lock") only_ours = false;
        if (!only_ours) {
            fprintf(stderr, "varn-sim: --root %s is not empty and holds no phone (no properties file); "
                            "give an empty or new folder, or a phone root\n", root.c_str());
            return false;
        }
    }
    bool made = !fs::exists(root, ec);
    fs::create_directories(root, ec);
    if (ec) {
        fprintf(stderr, "varn-sim: cannot make %s: %s\n", root.c_str(), ec.message().c_str());
        return false;
    }
    // Started as root, the daemon, its shells and the server run as the
    // system user: they must be able to reach the root.
    if (geteuid() == 0) {
        std::string bad = unreachable_for_system_user(root);
        if (!bad.empty()) {
            struct stat st {};
            stat(bad.c_str(), &st);
            fprintf(stderr, "varn-sim: the system user (uid %d) cannot reach the phone root %s: %s is mode %04o; "
                            "choose a root below folders everyone may enter\n",
                    static_cast<int>(kSystemUid), root.c_str(), bad.c_str(), static_cast<unsigned>(st.st_mode & 07777));
            if (made) fs::remove(root, ec);
            return false;
        }
    }
    return true;
}

}  // namespace varn_sim
