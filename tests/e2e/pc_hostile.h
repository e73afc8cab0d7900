// varn-pc against hostile phones: every sub-command run against every
// hostile mode of the fault phone that applies to it, its end, its output and
// its resources measured. The tests (pc_hostile_test.cpp) check what a run
// printed; the benchmark (varn-hostile-bench) reports its time and memory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pc_phone.h"
#include "support/fault_phone.h"

namespace pc_hostile {

using namespace pc_test;

// What every run is given: the time-out, and the seconds a run may take past
// it (closing an OBEX session after a time-out, bringing the link back).
constexpr int kTimeoutS = 3;
constexpr int kClosingS = 8;

struct Command {
    const char* name;
    std::vector<std::string> args;
};

inline const std::vector<Command>& commands() {
    static const std::vector<Command> all = {
        {"raw", {"raw", "AT+BATGETLEVEL?\\r"}},
        {"info", {"info"}},
        {"battery", {"battery"}},
        {"storage", {"storage"}},
        {"service", {"service"}},
        {"profiles", {"profiles"}},
        {"pull", {"pull", "Memo", "-o", "memo.xml"}},
        {"pair", {"pair"}},
        {"auth", {"auth"}},
        {"sync_list", {"sync", "--list"}},
        {"sync_get", {"sync", "--get", "note.txt", "-o", "note.txt"}},
        {"reset", {"reset"}},
        {"check", {"check", "--only", "battery.format"}},
    };
    return all;
}

struct Case {
    std::string mode;
    const Command* command;
    bool json;
    std::string name() const {
        std::string n = mode + "_" + command->name + (json ? "_json" : "");
        for (char& c : n)
            if (c == '-') c = '_';
        return n;
    }
};

// For test names and failure messages.
inline void PrintTo(const Command& c, std::ostream* os) { *os << c.name; }
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name(); }

// Every hostile mode with the commands it reaches: the probe and a stalled
// link meet every command, broken AT answers every command that asks one,
// the others the commands that read what they spoil. The phone's texts are
// also read with --json.
inline std::vector<Case> cases() {
    std::vector<Case> out;
    auto add = [&](const std::string& mode, std::vector<std::string> only, bool json = false) {
        for (const Command& c : commands())
            if (only.empty() || std::find(only.begin(), only.end(), c.name) != only.end())
                out.push_back({mode, &c, json});
    };
    for (const char* mode : {"trickle-probe", "flood-probe", "stalled", "trickle-reply", "flood-reply", "flood-after",
                             "escapes"})
        add(mode, {});
    add("escapes", {}, true);
    add("huge-profile", {"pull", "check"});
    add("hostile-listing", {"sync_list"});
    add("hostile-listing", {"sync_list"}, true);
    add("endless-get", {"sync_list", "sync_get"});
    return out;
}

// A finished run of varn-pc: its status (128 + the signal when killed), its
// output, its wall time and its peak resident memory.
struct PcRun {
    int rc = -1;
    bool killed = false;  // still running at the bound
    double seconds = 0;
    long max_rss_kib = 0;
    std::string out, err;
};

// varn-pc with `args` in the phone's folder, ended (SIGKILL) if it still
// runs after `bound`; its resources from wait4.
inline PcRun run_pc(const SimPhone& phone, const std::vector<std::string>& args, std::chrono::seconds bound) {
    static std::atomic<int> runs{0};
    std::string base = phone.dir() + "/hostile." + std::to_string(getpid()) + "." + std::to_string(++runs);
    std::vector<std::string> argv{bin_path("varn-pc")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(phone.dir().c_str()) != 0 || !freopen((base + ".out").c_str(), "w", stdout) ||
            !freopen((base + ".err").c_str(), "w", stderr) || !freopen("/dev/null", "r", stdin))
            _exit(127);
        setenv("XDG_CONFIG_HOME", (phone.dir() + "/cfg").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (phone.dir() + "/run").c_str(), 1);
        setenv("LSAN_OPTIONS", ("suppressions=" + phone.dir() + "/lsan.supp").c_str(), 1);
        std::vector<char*> cargs;
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    PcRun r;
    int status = 0;
    rusage use{};
    for (;;) {
        pid_t done = wait4(pid, &status, WNOHANG, &use);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() - start > bound && !r.killed) {
            r.killed = true;
            kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    r.max_rss_kib = use.ru_maxrss;
    r.out = slurp(base + ".out");
    r.err = slurp(base + ".err");
    return r;
}

// The arguments of a case: the link through the fault phone, the time-out, the command.
inline std::vector<std::string> case_args(const Case& c, int port) {
    std::vector<std::string> a{"--tcp", ":" + std::to_string(port), "--timeout", std::to_string(kTimeoutS)};
    if (c.json) a.push_back("--json");
    a.insert(a.end(), c.command->args.begin(), c.command->args.end());
    return a;
}

// What the commands need in the phone's folder: a key stored for the
// phone's serial number (auth then asks the phone).
inline void prepare(const SimPhone& phone) {
    fs::create_directories(phone.dir() + "/cfg/varn-pc");
    std::string key = phone.dir() + "/cfg/varn-pc/R58M12ABCDE.key";
    std::ofstream(key) << std::string(40, '7') << "\n";
    chmod(key.c_str(), 0600);
}

// Why `text` could act on a terminal: the first control character (other
// than the line end), DEL, C1 control (raw or in UTF-8) or byte that is not
// UTF-8, by its place and value; empty when there is none.
inline std::string terminal_hazard(std::string_view text) {
    auto at = [&](size_t i, const char* what) {
        char hex[8];
        snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(text[i]));
        return std::string(what) + " " + hex + " at byte " + std::to_string(i);
    };
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || (c >= 0x20 && c < 0x7f)) {
            ++i;
            continue;
        }
        if (c < 0x80) return at(i, "control byte");
        size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        if (!n || i + n > text.size()) return at(i, "byte that is not UTF-8");
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return at(i, "byte that is not UTF-8");
        if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) return at(i, "C1 control");
        i += n;
    }
    return "";
}

inline size_t longest_line(std::string_view text) {
    size_t most = 0;
    for (size_t start = 0; start <= text.size();) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        most = std::max(most, end - start);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return most;
}

// The simulated phone's data-router peer stopped (SIGSTOP) while it lives:
// the link's other end takes nothing more.
class StoppedPeer {
public:
    explicit StoppedPeer(const SimPhone& phone) {
        std::ifstream in(phone.root() + "/sim.pids");
        for (std::string name; in >> name >> pid_ && name != "varn-sim-peer";) pid_ = -1;
        if (pid_ > 0) kill(pid_, SIGSTOP);
    }
    ~StoppedPeer() {
        if (pid_ > 0) kill(pid_, SIGCONT);
    }
    StoppedPeer(const StoppedPeer&) = delete;
    StoppedPeer& operator=(const StoppedPeer&) = delete;
    bool stopped() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace pc_hostile
