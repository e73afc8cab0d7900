// The phone on the emulated ARM board (varn-sim --system): the arm build's
// daemon and programs under a real 32-bit ARM kernel, started by the
// board's init, reached by the PC's programs of this build as any phone.
// Each test boots a board of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/phone.h"
#include "support/programs.h"

using namespace varn_test;
namespace fs = std::filesystem;

namespace {

// A shell command's output as the board's init frames it on one line.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'n') out += '\n';
        else if (c == 'r') out += '\r';
        else if (c == 't') out += '\t';
        else if (c == 'x' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

class Board {
public:
    explicit Board(std::vector<std::string> options = {}, std::vector<std::pair<std::string, std::string>> env = {}) {
        EXPECT_EQ(access(VARN_ARM_BIN_DIR "/varn-board-init", X_OK), 0) << "build the arm preset (bash scripts/setup.sh system)";
        EXPECT_EQ(access(VARN_BOARD_DIR "/vmlinuz", R_OK), 0) << "bash scripts/setup.sh system unpacks the board's kernel";
        root_ = dir_.path() + "/p";
        fs::create_directories(dir_.path() + "/cfg");
        fs::create_directories(dir_.path() + "/run");
        chmod((dir_.path() + "/run").c_str(), 0700);
        std::string log = dir_.path() + "/sim.out";
        std::vector<std::string> argv{bin_path("varn-sim"), "--system", "--root", root_, "--tcp", "0",
                                      "--arm-programs", VARN_ARM_BIN_DIR};
        argv.insert(argv.end(), options.begin(), options.end());
        std::vector<char*> cargs;
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            if (!freopen(log.c_str(), "w", stdout) || !freopen("/dev/null", "r", stdin) || dup2(1, 2) < 0) _exit(127);
            setenv("VARN_BOARD_DIR", VARN_BOARD_DIR, 1);
            setenv("XDG_RUNTIME_DIR", (dir_.path() + "/run").c_str(), 1);
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            execv(cargs[0], cargs.data());
            _exit(127);
        }
        // A boot takes a few seconds; on a busy machine, many more.
        if (!wait_until([&] { return slurp(log).find("varn-sim: ready\n") != std::string::npos || !alive(); }, 180000ms) ||
            !alive())
            throw std::runtime_error("the board did not boot:\n" + slurp(log) + "\nits console:\n" + slurp(root_ + "/board.log"));
        device_ = slurp(root_ + "/sim.device");
        if (!device_.empty()) device_.pop_back();
        tcp_ = ":" + slurp(root_ + "/sim.tcp");
        if (tcp_.size() > 1) tcp_.pop_back();
    }
    ~Board() {
        if (alive()) {
            kill(pid_, SIGTERM);
            if (!wait_until([&] { return !alive(); }, 60000ms)) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    bool alive() {
        if (pid_ <= 0) return false;
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = st;
            pid_ = -1;
        }
        return pid_ > 0;
    }
    // SIGTERM, as Ctrl-C: the exit status, -1 when it did not end in time.
    int stop() {
        if (pid_ > 0) kill(pid_, SIGTERM);
        if (!wait_until([&] { return !alive(); }, 60000ms)) return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    Outcome sh(const std::string& cmd) const {
        return run_shell(dir_.path(), "XDG_CONFIG_HOME=" + dir_.path() + "/cfg XDG_RUNTIME_DIR=" + dir_.path() + "/run " + cmd);
    }
    Outcome pc(const std::string& args) const { return sh(bin_path("varn-pc") + " --sim " + root_ + " " + args); }
    Outcome pc_via(const std::string& how, const std::string& args) const {
        return sh(bin_path("varn-pc") + " " + how + " " + args);
    }
    Outcome ctl(const std::string& command) const { return sh(bin_path("varn-sim") + " ctl " + root_ + " " + command); }
    // COMMAND run in the board's shell: its output, or "ERROR ..." as the answer said.
    std::string shell(const std::string& command) const {
        Outcome r = ctl("shell " + shell_quote(command));
        std::string line = r.out;
        while (!line.empty() && line.back() == '\n') line.pop_back();
        size_t at = line.find(" output=");
        if (line.rfind("OK exit=", 0) != 0 || at == std::string::npos) return "ERROR " + line + r.err;
        return unescape(line.substr(at + 8));
    }
    // A field of the status line ("varnd" gives the board's process id of the daemon).
    std::string status_field(const std::string& name) const {
        std::istringstream words(ctl("status").out);
        for (std::string w; words >> w;)
            if (w.rfind(name + "=", 0) == 0) return w.substr(name.size() + 1);
        return "";
    }
    bool serving() const { return ctl("status").out.find("daemon=connected") != std::string::npos; }

    const std::string& root() const { return root_; }
    const std::string& dir() const { return dir_.path(); }
    const std::string& device() const { return device_; }
    const std::string& tcp() const { return tcp_; }
    std::string console() const { return slurp(root_ + "/board.log"); }

private:
    TempDir dir_{"vb"};
    std::string root_, device_, tcp_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// A field of a /proc/PID/status text ("CapEff").
std::string proc_field(const std::string& status, const std::string& name) {
    std::istringstream lines(status);
    for (std::string l; std::getline(lines, l);)
        if (l.rfind(name + ":", 0) == 0) {
            std::string v = l.substr(name.size() + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            return v;
        }
    return "";
}

TEST(Board, BootsAndServesOverEveryPcEnd) {
    Board b;
    std::string status = b.ctl("status").out;
    EXPECT_NE(status.find(" board=emulated-arm qemu="), std::string::npos) << status;
    EXPECT_NE(status.find("link=up daemon=connected"), std::string::npos) << status;
    // The kernel is the board's: a 32-bit ARM one.
    EXPECT_EQ(b.shell("uname -m"), "armv7l\n");
    for (const std::string& via : {"--device " + b.device(), "--tcp " + b.tcp(), "--sim " + b.root()}) {
        Outcome r = b.pc_via(via, "battery");
        EXPECT_EQ(r.rc, 0) << via << ": " << r.out << r.err;
        EXPECT_NE(r.out.find("Battery level"), std::string::npos) << via << ": " << r.out;
    }
    Outcome r = b.pc_via("-s " + root_serial(b.root()), "info");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("QRT-A520"), std::string::npos) << r.out;
    r = b.sh(bin_path("varn-pc") + " --json devices --simulated");
    EXPECT_NE(r.out.find("\"kind\":\"emulated-arm\""), std::string::npos) << r.out;
    // The phone's state set from the host reaches the board's daemon at once.
    EXPECT_EQ(b.ctl("battery 15").rc, 0);
    r = b.pc("battery");
    EXPECT_NE(r.out.find("Battery level 1 of 6"), std::string::npos) << r.out;
    EXPECT_EQ(b.stop(), 0);
    EXPECT_NE(b.console().find("board-init: powering off"), std::string::npos) << b.console();
    EXPECT_FALSE(fs::exists(b.root() + "/sim.board"));
}

// Ctrl-C or SIGTERM while the board boots: the phone stops at once, with
// nothing left running and no boot image left behind.
TEST(Board, StopsCleanlyWhenInterruptedWhileItBoots) {
    TempDir dir("vb");
    std::string root = dir.path() + "/p", log = dir.path() + "/sim.out";
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(log.c_str(), "w", stdout) || dup2(1, 2) < 0) _exit(127);
        setenv("VARN_BOARD_DIR", VARN_BOARD_DIR, 1);
        execl(bin_path("varn-sim").c_str(), "varn-sim", "--system", "--root", root.c_str(), "--arm-programs",
              VARN_ARM_BIN_DIR, static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // The emulator has started: the board is booting.
    auto emulator_of_root = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            std::string cmd = slurp(e.path().string() + "/cmdline");
            if (cmd.find("qemu-system-arm") != std::string::npos && cmd.find(root) != std::string::npos) return true;
        }
        return false;
    };
    bool booting = wait_until(emulator_of_root, 60000ms);
    kill(pid, SIGTERM);
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000ms)) << slurp(log);
    EXPECT_TRUE(booting) << slurp(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(log);
    EXPECT_EQ(slurp(log).find("did not boot"), std::string::npos) << slurp(log);
    EXPECT_EQ(slurp(log).find("varn-sim: ready"), std::string::npos) << "the boot went on: " << slurp(log);
    EXPECT_TRUE(wait_until([&] { return !emulator_of_root(); }, 5000ms));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/tmp", ec))
        EXPECT_NE(e.path().filename().string().rfind("varn-board." + std::to_string(pid) + ".", 0), 0u) << e.path();
}

// Started by init as root, the daemon drops to the system user with exactly
// its five capabilities (its groups stay as they were); the services run as the system user, under a /proc
// that hides other users' processes.
TEST(Board, TheDaemonsPrivilegeDropIsReal) {
    Board b;
    std::string daemon = b.shell("cat /proc/" + b.status_field("varnd") + "/status");
    EXPECT_EQ(proc_field(daemon, "Uid"), "1000\t1000\t1000\t1000") << daemon;
    // The drop changes the user alone: started by root, it keeps root's group.
    EXPECT_EQ(proc_field(daemon, "Gid"), "0\t0\t0\t0") << daemon;
    EXPECT_EQ(proc_field(daemon, "CapEff"), "0000000000603002") << daemon;
    EXPECT_EQ(proc_field(daemon, "CapPrm"), "0000000000603002") << daemon;
    EXPECT_EQ(proc_field(daemon, "CapInh"), "0000000000000000") << daemon;
    for (const char* service : {"lqrduxel", "peer"}) {
        std::string s = b.shell("cat /proc/" + b.status_field(service) + "/status");
        EXPECT_EQ(proc_field(s, "Uid"), "1000\t1000\t1000\t1000") << service << ": " << s;
        EXPECT_EQ(proc_field(s, "CapEff"), "0000000000000000") << service << ": " << s;
    }
    std::string mounts = b.shell("cat /proc/mounts");
    EXPECT_NE(mounts.find("proc /proc proc rw,nosuid,nodev,noexec,relatime,hidepid=invisible"), std::string::npos) << mounts;
    // The system user sees its own processes only: the server and the peer,
    // not init.
    std::string as_system = "mkdir -p /etc && echo system:x:1000:1000::/:/bin/sh > /etc/passwd && "
                            "echo system:x:1000: > /etc/group && su -s /bin/sh system -c ";
    auto pids = [](const std::string& listing) {
        std::istringstream words(listing);
        std::vector<std::string> out;
        for (std::string p; words >> p;)
            if (p.find_first_not_of("0123456789") == std::string::npos) out.push_back(p);
        return out;
    };
    auto has = [](const std::vector<std::string>& v, const std::string& pid) { return std::find(v.begin(), v.end(), pid) != v.end(); };
    std::vector<std::string> seen = pids(b.shell(as_system + "'ls /proc'")), all = pids(b.shell("ls /proc"));
    for (const char* service : {"lqrduxel", "peer"}) EXPECT_TRUE(has(seen, b.status_field(service))) << service;
    EXPECT_FALSE(has(seen, "1")) << "the system user sees init";
    // The daemon changed its user from root, which leaves a process not
    // dumpable: the system user may not read it, so hidepid hides it.
    EXPECT_FALSE(has(seen, b.status_field("varnd")));
    EXPECT_TRUE(has(all, "1")) << "root does not see init";
}

TEST(Board, SyncPutsAndGetsThroughTheRelay) {
    Board b;
    std::string body;
    for (size_t i = 0; i < 100000; ++i) body += static_cast<char>((i * 31) % 256);
    std::ofstream(b.dir() + "/photo.bin", std::ios::binary) << body;
    Outcome r = b.pc("sync --put photo.bin --get photo.bin -o back.bin");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_TRUE(slurp(b.root() + "/sdcard/photo.bin") == body);
    EXPECT_TRUE(slurp(b.dir() + "/back.bin") == body);
    // The link serves AT requests again afterwards.
    r = b.pc("battery");
    EXPECT_EQ(r.rc, 0) << r.err;
}

// A daemon that crashes is started again by the board's init, a second
// later, and serves the link again.
TEST(Board, ACrashedDaemonIsStartedAgainByInit) {
    Board b;
    std::string before = b.status_field("varnd");
    ASSERT_NE(before, "-1");
    b.shell("kill -SEGV " + before);
    EXPECT_TRUE(wait_until([&] { std::string now = b.status_field("varnd"); return now != before && now != "-1" && b.serving(); },
                           60000ms))
        << b.ctl("status").out;
    EXPECT_NE(b.console().find("varnd ended (signal 11); starting it again in a second"), std::string::npos) << b.console();
    Outcome r = b.pc("battery");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    // So is the OBEX server.
    std::string server = b.status_field("lqrduxel");
    b.shell("kill -KILL " + server);
    EXPECT_TRUE(wait_until([&] { std::string now = b.status_field("lqrduxel"); return now != server && now != "-1"; }, 60000ms));
    EXPECT_TRUE(fs::is_symlink(b.root() + "/proc/" + b.status_field("lqrduxel")));
    EXPECT_FALSE(fs::is_symlink(b.root() + "/proc/" + server));
}

TEST(Board, TheLinkDroppedAndRestored) {
    Board b;
    EXPECT_EQ(b.ctl("drop").out, "OK link=down\n");
    Outcome r = b.pc("--timeout 3 battery");
    EXPECT_NE(r.rc, 0) << r.out;
    EXPECT_EQ(b.ctl("restore").out, "OK link=up\n");
    EXPECT_TRUE(wait_until([&] { return b.serving(); }, 30000ms)) << b.ctl("status").out;
    r = b.pc("battery");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
}

// A broadcast's command that leaves a process of its own session behind:
// the daemon, a sub-reaper on this kernel, ends it with the broadcast.
TEST(Board, ABroadcastsEscapedProcessEndsWithIt) {
    Board b;
    // The activity manager made to leave one behind, put in place in the
    // board (the running receivers keep the real one open).
    std::ofstream(b.root() + "/escape-am") << "#!/bin/sh\n"
                                               "setsid sh -c 'echo $$ > /tmp/escape/pid; exec sleep 120' </dev/null >/dev/null 2>&1 &\n"
                                               "exec sleep 60\n";
    ASSERT_EQ(b.shell("mkdir -p /tmp/escape && chmod 0777 /tmp/escape && mv /board/bin/am /tmp/am.real && "
                      "cp escape-am /board/bin/am && chmod 0755 /board/bin/am && echo done"),
              "done\n");
    Outcome r = b.pc_via("--sim " + b.root(), "raw 'AT+DEVAUTH\\r'");
    EXPECT_NE(r.out.find("WAIT"), std::string::npos) << r.out << r.err;
    std::string pid = b.shell("cat /tmp/escape/pid");
    ASSERT_FALSE(pid.empty());
    pid.pop_back();
    EXPECT_TRUE(wait_until([&] { return b.shell("kill -0 " + pid + " 2>/dev/null && echo alive") == ""; }, 20000ms))
        << "the process of its own session outlived the broadcast";
    b.shell("mv /tmp/am.real /board/bin/am");
    r = b.pc("battery");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
}

// The conformance run whole, every check that changes the phone included.
TEST(Board, PassesTheWholeConformanceRun) {
    Board b;
    Outcome r = b.pc("check --allow-changes --junit " + b.dir() + "/check.xml");
    EXPECT_EQ(r.rc, 0) << r.out << r.err << "\nthe board's console:\n" << b.console();
    EXPECT_NE(r.out.find(" 0 failed, 0 skipped"), std::string::npos) << r.out;
}

// SELinux enforcing on the board: the platform's policy with the daemon's
// module and the board's policy. Only where the platform's policy is at hand.
bool have_platform_policy() { return access(VARN_PLATFORM_SEPOLICY_DIR "/private/file_contexts", R_OK) == 0; }
const std::pair<std::string, std::string> kPlatformPolicy{"VARN_PLATFORM_SEPOLICY", VARN_PLATFORM_SEPOLICY_DIR};

// A process's SELinux context, as the board's /proc gives it.
std::string context_of(const Board& b, const std::string& pid) {
    std::string c = b.shell("cat /proc/" + pid + "/attr/current");
    while (!c.empty() && (c.back() == '\0' || c.back() == '\n')) c.pop_back();
    return c;
}

TEST(BoardSelinux, TheWholeConformanceRunDeniesTheDaemonNothing) {
    if (!have_platform_policy()) GTEST_SKIP() << "the platform's policy is not at " VARN_PLATFORM_SEPOLICY_DIR;
    Board b({"--selinux"}, {kPlatformPolicy});
    EXPECT_EQ(b.shell("cat /sys/fs/selinux/enforce"), "1");
    EXPECT_EQ(context_of(b, "1"), "u:r:init:s0");
    EXPECT_EQ(context_of(b, b.status_field("varnd")), "u:r:varnd:s0");
    EXPECT_EQ(context_of(b, b.status_field("lqrduxel")), "u:r:board_obex:s0");
    EXPECT_EQ(context_of(b, b.status_field("peer")), "u:r:board_drpeer:s0");
    Outcome r = b.pc("check --allow-changes");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" 0 failed, 0 skipped"), std::string::npos) << r.out;
    // Every denial the kernel logged is in the root's selinux.log; none is the daemon's.
    std::string denials = slurp(b.root() + "/selinux.log");
    std::istringstream lines(denials);
    for (std::string l; std::getline(lines, l);) EXPECT_EQ(l.find("scontext=u:r:varnd:s0"), std::string::npos) << l;
    // The daemon restarted by the check's download restart is in its domain again.
    EXPECT_EQ(context_of(b, b.status_field("varnd")), "u:r:varnd:s0");
}

// The same policy with one rule of the module left out (the radio identity
// store's files): the daemon's access is denied, and the denial is seen.
TEST(BoardSelinux, ARuleLeftOutShowsItsDenial) {
    if (!have_platform_policy()) GTEST_SKIP() << "the platform's policy is not at " VARN_PLATFORM_SEPOLICY_DIR;
    Board b({"--selinux"}, {kPlatformPolicy, {"VARN_BOARD_POLICY_WITHOUT", "allow varnd radio_core_data_file:file"}});
    Outcome r = b.pc("raw 'AT*GET*ESN\\r'");
    auto denied = [&] {
        std::string log = slurp(b.root() + "/selinux.log");
        return log.find("scontext=u:r:varnd:s0 tcontext=u:object_r:radio_core_data_file:s0 tclass=file permissive=0") !=
               std::string::npos;
    };
    EXPECT_TRUE(wait_until(denied, 30000ms)) << slurp(b.root() + "/selinux.log") << r.out << r.err;
    EXPECT_NE(b.shell("dmesg").find("scontext=u:r:varnd:s0 tcontext=u:object_r:radio_core_data_file:s0"), std::string::npos);
}

}  // namespace
