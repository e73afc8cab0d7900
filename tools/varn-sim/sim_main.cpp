// varn-sim: the simulated phone. Makes (or reuses) a phone root, starts the
// data-router peer, the OBEX server "lqrduxel" and varnd in it as separate
// processes, prints where the PC connects, lets the user change the phone's
// state while it runs and stops everything on Ctrl-C or SIGTERM.
//
//   varn-sim [--root DIR] [--keep] [--tcp PORT] [--log] [--quiet] [--daemon PATH [--emulator WORDS]]
//   varn-sim ctl ROOT COMMAND...      one command through a running phone's control socket
//
// Commands (typed on standard input, or sent one a line to "<root>/sim.ctl";
// each is answered by one line, "OK ..." or "ERROR ..."): see kHelp.
//
// What a running phone leaves for other programs: "<root>/sim.device" (the
// PC's device path), "<root>/sim.pty" (a link to it), "<root>/sim.tcp" (the
// port), "<root>/sim.pids" (the processes it started, so that the next run
// in the root can end what a killed one left behind) and a registration file
// "${XDG_RUNTIME_DIR:-/tmp}/varn-sim-<uid>/<pid>" holding the root.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/phone_root.h"
#include "platform/properties.h"
#include "platform/unique_fd.h"
#include "sample_phone.h"
#include "varn_cli.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kSystemUid = 1000;
constexpr char kHelp[] =
    "Commands (typed on standard input, or sent one a line to ROOT/sim.ctl; each is answered by one\n"
    "line, OK ... or ERROR ...):\n"
    "  status                       the root, the PC device, the process ids, the link state\n"
    "  setprop NAME VALUE           set a system property (VALUE may hold spaces)\n"
    "  getprop NAME                 read a system property\n"
    "  battery PERCENT              battery charge, 0 to 100\n"
    "  lock locked|unlocked|invalid|silent|none\n"
    "                               what the companion app answers for the lock status (locked, invalid and\n"
    "                               silent give the phone a screen lock; none removes it)\n"
    "  sdcard mounted|unmounted     the external SD card (proc/mounts and df)\n"
    "  drop | restore               pull and plug the link between the PC and the daemon\n"
    "  log on|off                   show the daemon's log live\n"
    "  help                         the commands, on one line\n"
    "  stop                         shut the phone down\n";
// The help command's answer: the same commands on one line.
constexpr char kHelpLine[] =
    "OK commands: status | setprop NAME VALUE | getprop NAME | battery PERCENT | "
    "lock locked|unlocked|invalid|silent|none | sdcard mounted|unmounted | drop | restore | log on|off | help | stop";
// The external SD card as the sample handset mounts it: its lines in
// proc/mounts and its line in the df table.
constexpr char kSdMounts[] =
    "/dev/block/vold/public:179,65 /mnt/media_rw/extSdCard vfat rw,dirsync,nosuid,nodev,noexec,noatime,uid=1023,gid=1023,fmask=0007,dmask=0007 0 0\n"
    "/dev/fuse /storage/extSdCard fuse rw,nosuid,nodev,noexec,noatime,user_id=1023,group_id=1023,default_permissions,allow_other 0 0\n";
constexpr char kSdDfLine[] = "/storage/extSdCard 15558144   1048576    14509568 32768\n";
constexpr char kSdMark[] = "extSdCard";
// The programs the simulated phone runs, as varn-sim finds them.
constexpr const char* kOwnPrograms[] = {"varnd", "lqrduxel", "varn-sim-peer", "am", "df", "getprop", "setprop"};


std::string self_dir() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : p.parent_path().string();
}

// A program of the simulated phone: beside varn-sim (a build tree), else
// where an installation keeps it (PREFIX/libexec/varn, PREFIX/sbin).
std::string find_program(const std::string& name) {
    std::string dir = self_dir();
    for (const std::string& candidate : {dir + "/" + name, dir + "/../libexec/varn/" + name, dir + "/../sbin/" + name}) {
        if (access(candidate.c_str(), X_OK) == 0) return fs::path(candidate).lexically_normal().string();
    }
    return "";
}

// A command word as a shell finds it: a path is taken as it is, a bare name
// is looked up in PATH.
std::string find_in_path(const std::string& word) {
    if (word.find('/') != std::string::npos) return access(word.c_str(), X_OK) == 0 ? word : "";
    const char* path = getenv("PATH");
    std::istringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + word;
        struct stat st {};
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

bool write_file_atomic(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::string tmp = path + ".sim-tmp";
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return false;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t w = write(fd.get(), content.data() + done, content.size() - done);
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    fchmod(fd.get(), mode);
    fd.reset();
    return rename(tmp.c_str(), path.c_str()) == 0;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Child {
    std::string name;
    pid_t pid = -1;
    bool proc_listed = false;
};

class Sim {
public:
    struct Options {
        std::string root;
        bool fresh = false;  // a root of our own, removed at the end unless kept
        bool keep = false;
        int tcp_port = -1;
        bool show_log = false;
        bool quiet = false;
        std::string daemon;    // the daemon program (default: varnd beside varn-sim)
        std::string emulator;  // words run before it, e.g. "qemu-arm -L /" for a foreign-architecture daemon
    };

    explicit Sim(Options o) : opt_(std::move(o)) {}

    int run();

private:
    bool prepare_root();
    void end_leftovers();
    void record_pids();
    void register_phone();
    bool daemon_connected(std::string* link = nullptr);
    std::string lock_command(const std::string& state);
    std::string sdcard_command(const std::string& state);
    void install_tool(const std::string& name);
    pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& log_name,
                bool as_system_user, int stdin_fd = -1, int stdout_fd = -1);
    bool start_peer();
    void start_daemon();
    void start_obex_server();
    void list_process(Child& c);
    void unlist_process(Child& c);
    std::string peer_command(const std::string& cmd);
    std::string command(const std::string& line);
    void reap();
    void pump_log();
    void shutdown();
    void stop_child(Child& c, int signo, std::chrono::milliseconds grace);
    std::string status();

    Options opt_;
    std::string registration_;  // our registration file, removed at the end
    std::string sd_df_line_ = kSdDfLine, sd_mounts_ = kSdMounts;  // what a mount puts back
    Child peer_{"varn-sim-peer"}, daemon_{"varnd"}, obex_{"lqrduxel"};
    UniqueFd peer_in_, peer_out_, sig_fd_, ctl_listen_, log_fd_, lock_fd_;
    std::string peer_buf_;
    std::string pty_;
    int tcp_ = -1;
    std::vector<std::pair<UniqueFd, std::string>> clients_;
    bool stopping_ = false;
    bool console_ = true;
    std::string console_buf_;
    std::chrono::steady_clock::time_point daemon_restart_at_{}, obex_restart_at_{};
};

bool Sim::prepare_root() {
    try {
        if (!fs::exists(fs::path(opt_.root) / "properties")) varn_sample::make_sample_phone(opt_.root);
    } catch (const std::exception& e) {
        fprintf(stderr, "varn-sim: cannot lay out the phone in %s: %s\n", opt_.root.c_str(), e.what());
        return false;
    }
    chmod(opt_.root.c_str(), 0755);
    // The companion apps (am), df and the property tools on the daemon's PATH.
    for (const char* tool : {"am", "df", "getprop", "setprop"}) install_tool(tool);
    std::string capacity = opt_.root + "/sys/class/power_supply/battery/capacity";
    if (!fs::exists(capacity)) {
        fs::create_directories(fs::path(capacity).parent_path());
        write_file_atomic(capacity, "85\n");
    }
    if (!fs::exists(opt_.root + "/proc/mounts")) write_file_atomic(opt_.root + "/proc/mounts", "");
    // A listed process links to ".host/proc/<pid>" relative to proc/: here
    // the host's /proc, and the real procfs too in the isolated root that a
    // test of the handset's daemon mounts over .host (it cannot follow a
    // link to /proc/<pid> there, its /proc being the root's proc/).
    std::error_code link_ec;
    fs::create_directories(opt_.root + "/.host", link_ec);
    if (!fs::is_symlink(opt_.root + "/.host/proc", link_ec)) fs::create_symlink("/proc", opt_.root + "/.host/proc", link_ec);
    // The OBEX server runs as the system user and keeps the PC's files in /sdcard.
    if (geteuid() == 0 && chown((opt_.root + "/sdcard").c_str(), kSystemUid, kSystemUid) != 0)
        fprintf(stderr, "varn-sim: cannot give %s/sdcard to the system user: %s\n", opt_.root.c_str(), strerror(errno));
    setenv("VARN_ROOT", opt_.root.c_str(), 1);
    if (phone_root_init(false) != 0) return false;
    if ((opt_.root + "/data/.pcsync_stream").size() >= sizeof(sockaddr_un{}.sun_path)) {
        fprintf(stderr, "varn-sim: the phone root path is too long for its sockets: %s\n", opt_.root.c_str());
        return false;
    }
    return true;
}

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
    for (const char* stale : {"sim.device", "sim.pty", "sim.tcp", "sim.pids"}) unlink((opt_.root + "/" + stale).c_str());
}

void Sim::record_pids() {
    std::string text;
    for (const Child* c : {&peer_, &obex_, &daemon_})
        if (c->pid > 0) text += c->name + " " + std::to_string(c->pid) + "\n";
    write_file_atomic(opt_.root + "/sim.pids", text);
}

// "${XDG_RUNTIME_DIR:-/tmp}/varn-sim-<uid>/<our pid>", one line: the root.
// Readers skip files whose process is gone.
void Sim::register_phone() {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    std::string dir = std::string(runtime && *runtime == '/' ? runtime : "/tmp") + "/varn-sim-" + std::to_string(getuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "varn-sim: cannot make %s: %s\n", dir.c_str(), strerror(errno));
        return;
    }
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 022)) {
        fprintf(stderr, "varn-sim: %s is not a private folder of ours; the phone is not registered\n", dir.c_str());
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

bool Sim::daemon_connected(std::string* link) {
    std::string reply = peer_command("status");
    if (reply.rfind("OK ", 0) != 0) {
        if (link) *link = "link=unknown daemon=unknown";
        return false;
    }
    std::istringstream in(reply.substr(3));
    std::string word, state = "link=down", daemon = "waiting", pc, other;
    for (; in >> word;) {
        if (word.rfind("link=", 0) == 0) state = word;
        else if (word.rfind("pc=", 0) == 0) pc = word;
        else if (word.rfind("daemon=", 0) == 0) daemon = word.substr(7);
        else if (word.rfind("client=", 0) == 0) other = word.substr(7);
    }
    // Connected means connected to our daemon: a process left by an earlier
    // phone in the same root may have taken the socket.
    if (daemon == "connected" && other != std::to_string(daemon_.pid)) daemon = "foreign pid=" + other;
    if (link) *link = state + " daemon=" + daemon + (pc.empty() ? "" : " " + pc);
    return daemon == "connected";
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

pid_t Sim::spawn(const std::string& program, const std::vector<std::string>& args, const std::string& log_name,
                 bool as_system_user, int stdin_fd, int stdout_fd) {
    std::string log_path = opt_.root + "/" + log_name;
    UniqueFd log(open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    UniqueFd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!log || !null_fd) return -1;
    std::string path_env = opt_.root + "/system/bin:" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Child: own process group, so the terminal's Ctrl-C reaches only varn-sim,
    // which stops everything in order.
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTTIN, SIG_DFL);
    dup2(stdin_fd >= 0 ? stdin_fd : null_fd.get(), STDIN_FILENO);
    dup2(stdout_fd >= 0 ? stdout_fd : log.get(), STDOUT_FILENO);
    dup2(log.get(), STDERR_FILENO);
    if (chdir(opt_.root.c_str()) != 0) _exit(127);
    setenv("VARN_ROOT", opt_.root.c_str(), 1);
    setenv("PATH", path_env.c_str(), 1);
    if (as_system_user && geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kSystemUid) != 0 || setuid(kSystemUid) != 0) _exit(126);
    }
    // Should varn-sim itself be killed outright, its children follow it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) _exit(0);
    execv(cargs[0], cargs.data());
    fprintf(stderr, "varn-sim: cannot run %s: %s\n", cargs[0], strerror(errno));
    _exit(127);
}

bool Sim::start_peer() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    UniqueFd in_r(in[0]), in_w(in[1]);
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    UniqueFd out_r(out[0]), out_w(out[1]);
    std::vector<std::string> args{opt_.root};
    if (opt_.tcp_port >= 0) args.insert(args.end(), {"--tcp", std::to_string(opt_.tcp_port)});
    std::string program = find_program("varn-sim-peer");
    if (program.empty()) {
        fprintf(stderr, "varn-sim: the data-router peer varn-sim-peer is not found beside %s or in ../libexec/varn\n",
                self_dir().c_str());
        return false;
    }
    peer_.pid = spawn(program, args, "drpeer.log", false, in_r.get(), out_w.get());
    if (peer_.pid < 0) return false;
    peer_in_ = std::move(in_w);
    peer_out_ = std::move(out_r);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{peer_out_.get(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        ssize_t n = read(peer_out_.get(), buf, sizeof buf);
        if (n <= 0) break;
        peer_buf_.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = peer_buf_.find('\n')) != std::string::npos;) {
            std::string line = peer_buf_.substr(0, nl);
            peer_buf_.erase(0, nl + 1);
            if (line.rfind("PTY ", 0) == 0) pty_ = line.substr(4);
            else if (line.rfind("TCP ", 0) == 0) tcp_ = atoi(line.c_str() + 4);
            else if (line == "READY") return !pty_.empty();
            else if (line.rfind("ERROR ", 0) == 0) {
                fprintf(stderr, "varn-sim: %s\n", line.c_str() + 6);
                return false;
            }
        }
    }
    fprintf(stderr, "varn-sim: the data-router peer did not start; see %s/drpeer.log\n", opt_.root.c_str());
    return false;
}

void Sim::list_process(Child& c) {
    std::string link = opt_.root + "/proc/" + std::to_string(c.pid);
    unlink(link.c_str());
    c.proc_listed = symlink(("../.host/proc/" + std::to_string(c.pid)).c_str(), link.c_str()) == 0;
}

void Sim::unlist_process(Child& c) {
    if (c.proc_listed) unlink((opt_.root + "/proc/" + std::to_string(c.pid)).c_str());
    c.proc_listed = false;
}

void Sim::start_obex_server() {
    std::string program = find_program("lqrduxel");
    if (program.empty()) return;  // not built: syncs are not served
    // Runs as the system user, like the daemon after its privilege drop, so
    // that the daemon's signals reach it.
    obex_.pid = spawn(program, {}, "lqrduxel.log", true);
    if (obex_.pid > 0) list_process(obex_);
    record_pids();
}

void Sim::start_daemon() {
    std::vector<std::string> words;
    std::istringstream in(opt_.emulator);
    for (std::string w; in >> w;) words.push_back(w);
    std::string program = opt_.daemon;
    if (!words.empty()) {
        // main() has checked that the emulator is found.
        std::string emulator = find_in_path(words.front());
        words.erase(words.begin());
        words.push_back(program);
        program = emulator;
    }
    daemon_.pid = spawn(program, words, "varnd.log", false);
    record_pids();
}

std::string Sim::peer_command(const std::string& cmd) {
    std::string line = cmd + "\n";
    if (!peer_in_ || write(peer_in_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return "ERROR the data-router peer is gone";
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (size_t nl = peer_buf_.find('\n'); nl != std::string::npos) {
            std::string reply = peer_buf_.substr(0, nl);
            peer_buf_.erase(0, nl + 1);
            return reply;
        }
        pollfd p{peer_out_.get(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        ssize_t n = read(peer_out_.get(), buf, sizeof buf);
        if (n <= 0) return "ERROR the data-router peer is gone";
        peer_buf_.append(buf, static_cast<size_t>(n));
    }
    return "ERROR the data-router peer does not answer";
}

std::string Sim::status() {
    std::string s = "OK root=" + opt_.root + " device=" + pty_;
    if (tcp_ >= 0) s += " tcp=127.0.0.1:" + std::to_string(tcp_);
    s += " varnd=" + std::to_string(daemon_.pid) + " lqrduxel=" + std::to_string(obex_.pid) +
         " peer=" + std::to_string(peer_.pid);
    std::string link;
    daemon_connected(&link);
    return s + " " + link;
}

// The device report asks the companion app only when the phone has a screen
// lock (a key file holding a byte), so a locked phone, or one whose app
// answers oddly, gets one; "unlocked" leaves the key files as they are (a
// phone without a lock is unlocked too) and "none" removes them. Pairing
// asks the app in every case.
std::string Sim::lock_command(const std::string& state) {
    static const std::map<std::string, std::string> answers{
        {"locked", "True"}, {"unlocked", "False"}, {"invalid", "Invalid"}, {"silent", ""}, {"none", "False"}};
    auto it = answers.find(state);
    if (it == answers.end()) return "ERROR usage: lock locked|unlocked|invalid|silent|none";
    std::string gesture = opt_.root + "/data/system/gesture.key", password = opt_.root + "/data/system/password.key";
    // A silent app leaves no answer: the one it wrote before goes too.
    std::string answer = opt_.root + "/data/data/com.qel.android.Varn/varn_lock_status.dat";
    if (state == "silent" && unlink(answer.c_str()) != 0 && errno != ENOENT) return "ERROR cannot remove " + answer;
    if (state == "none") {
        for (const std::string& key : {gesture, password})
            if (unlink(key.c_str()) != 0 && errno != ENOENT) return "ERROR cannot remove " + key;
    } else if (state != "unlocked") {
        struct stat g {}, p {};
        bool have_lock = (stat(gesture.c_str(), &g) == 0 && g.st_size > 0) || (stat(password.c_str(), &p) == 0 && p.st_size > 0);
        fs::create_directories(opt_.root + "/data/system");
        // The pattern's digest, as the phone keeps it (20 bytes).
        if (!have_lock && !write_file_atomic(gesture, std::string(20, '\x5a'), 0600)) return "ERROR cannot write " + gesture;
    }
    return property_set("sim.app.lock", it->second.c_str()) == 0 ? "OK lock=" + state : "ERROR cannot set sim.app.lock";
}

// The external SD card: its lines in proc/mounts (the report's CON element)
// and in the df table (the storage report).
std::string Sim::sdcard_command(const std::string& state) {
    if (state != "mounted" && state != "unmounted") return "ERROR usage: sdcard mounted|unmounted";
    bool mount = state == "mounted";
    auto rewrite = [&](const std::string& path, std::string& removed, const std::string& put_back) {
        std::istringstream old(read_file(path));
        std::string kept, gone;
        for (std::string l; std::getline(old, l);) (l.find(kSdMark) == std::string::npos ? kept : gone) += l + "\n";
        if (!gone.empty()) removed = gone;
        if (mount) kept += gone.empty() ? put_back : gone;
        return write_file_atomic(path, kept);
    };
    std::string mounts = opt_.root + "/proc/mounts", df = opt_.root + "/df.table";
    std::string mounts_back = sd_mounts_, df_back = sd_df_line_;
    if (!rewrite(mounts, sd_mounts_, mounts_back)) return "ERROR cannot write " + mounts;
    if (fs::exists(df) && !rewrite(df, sd_df_line_, df_back)) return "ERROR cannot write " + df;
    return "OK sdcard=" + state;
}

std::string Sim::command(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    std::istringstream in(line);
    std::string verb, a;
    in >> verb;
    if (verb.empty()) return "";
    if (verb == "help") return kHelpLine;
    if (verb == "status") return status();
    if (verb == "drop" || verb == "restore") return peer_command(verb);
    if (verb == "stop") {
        stopping_ = true;
        return "OK stopping";
    }
    if (verb == "setprop") {
        std::string name, value;
        in >> name;
        std::getline(in >> std::ws, value);
        if (name.empty()) return "ERROR usage: setprop NAME VALUE";
        return property_set(name.c_str(), value.c_str()) == 0 ? "OK " + name + "=" + value
                                                                 : "ERROR cannot set " + name;
    }
    if (verb == "getprop") {
        in >> a;
        char value[PROPERTY_VALUE_MAX];
        property_get(a.c_str(), value, "");
        return "OK " + std::string(value);
    }
    if (verb == "battery") {
        in >> a;
        char* end = nullptr;
        long pct = strtol(a.c_str(), &end, 10);
        if (a.empty() || *end || pct < 0 || pct > 100) return "ERROR usage: battery PERCENT (0 to 100)";
        std::string file = opt_.root + "/sys/class/power_supply/battery/capacity";
        fs::create_directories(fs::path(file).parent_path());
        return write_file_atomic(file, std::to_string(pct) + "\n") ? "OK battery=" + std::to_string(pct)
                                                                   : "ERROR cannot write " + file;
    }
    if (verb == "lock" || verb == "sdcard") {
        in >> a;
        return verb == "lock" ? lock_command(a) : sdcard_command(a);
    }
    if (verb == "log") {
        in >> a;
        if (a != "on" && a != "off") return "ERROR usage: log on|off";
        opt_.show_log = a == "on";
        return "OK log=" + a;
    }
    return "ERROR unknown command '" + verb + "' (try help)";
}

void Sim::pump_log() {
    if (!log_fd_) log_fd_.reset(open((opt_.root + "/varnd.log").c_str(), O_RDONLY | O_CLOEXEC));
    if (!log_fd_) return;
    char buf[8192];
    ssize_t n;
    while ((n = read(log_fd_.get(), buf, sizeof buf)) > 0)
        if (opt_.show_log) fwrite(buf, 1, static_cast<size_t>(n), stdout);
    fflush(stdout);
}

void Sim::reap() {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (Child* c : {&peer_, &daemon_, &obex_}) {
            if (c->pid != pid) continue;
            unlist_process(*c);
            c->pid = -1;
            if (stopping_) continue;
            std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                : "signal " + std::to_string(WTERMSIG(status));
            if (c == &peer_) {
                say(false, "the data-router peer ended (" + how + "); stopping");
                stopping_ = true;
            } else {
                // A phone's init starts its services again; a restart request
                // of the daemon ends it the same way.
                say(opt_.quiet, c->name + " ended (" + how + "); starting it again in a second");
                (c == &daemon_ ? daemon_restart_at_ : obex_restart_at_) = std::chrono::steady_clock::now() + 1s;
            }
        }
    }
}

void Sim::stop_child(Child& c, int signo, std::chrono::milliseconds grace) {
    if (c.pid <= 0) return;
    kill(c.pid, signo);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (c.pid > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        reap();
    }
    if (c.pid > 0) {
        kill(c.pid, SIGKILL);
        while (c.pid > 0) {
            std::this_thread::sleep_for(5ms);
            reap();
        }
    }
}

// Our children's children (the daemon's shells, the companion apps' writers)
// come to us when their parents end (we are a subreaper): end them too.
std::vector<pid_t> adopted_children() {
    std::vector<pid_t> out;
    std::error_code ec;
    std::string me = std::to_string(getpid());
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_file("/proc/" + name + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == me) out.push_back(static_cast<pid_t>(atoi(name.c_str())));
    }
    return out;
}

void Sim::shutdown() {
    stopping_ = true;
    say(opt_.quiet, "stopping the phone");
    stop_child(daemon_, SIGTERM, 3000ms);
    stop_child(obex_, SIGTERM, 2000ms);
    peer_in_.reset();  // end of input ends the peer
    stop_child(peer_, SIGTERM, 2000ms);
    for (int round = 0; round < 50; ++round) {
        std::vector<pid_t> left = adopted_children();
        if (left.empty()) break;
        for (pid_t p : left) kill(p, round < 10 ? SIGTERM : SIGKILL);
        std::this_thread::sleep_for(20ms);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    pump_log();
    ctl_listen_.reset();
    unlink((opt_.root + "/sim.ctl").c_str());
    unlink((opt_.root + "/sim.device").c_str());
    unlink((opt_.root + "/sim.tcp").c_str());
    unlink((opt_.root + "/sim.pty").c_str());
    unlink((opt_.root + "/sim.pids").c_str());
    if (!registration_.empty()) unlink(registration_.c_str());
    unlink((opt_.root + "/sim.lock").c_str());
    lock_fd_.reset();
    if (opt_.fresh && !opt_.keep) {
        std::error_code ec;
        fs::remove_all(opt_.root, ec);
    } else {
        say(opt_.quiet, "phone root kept in " + opt_.root);
    }
    say(opt_.quiet, "stopped");
}

int Sim::run() {
    // Orphaned descendants come to us, so nothing outlives the phone.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    signal(SIGPIPE, SIG_IGN);
    // Started in the background of an interactive shell, a read of the
    // terminal fails (EIO) instead of stopping the phone; the console is then
    // left alone and the control socket serves.
    signal(SIGTTIN, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&mask, s);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    sig_fd_.reset(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));

    // One simulated phone per root: a second one would take the first one's sockets.
    lock_fd_.reset(open((opt_.root + "/sim.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!lock_fd_ || flock(lock_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        fprintf(stderr, "varn-sim: another simulated phone runs in %s\n", opt_.root.c_str());
        return 1;
    }
    end_leftovers();
    if (!prepare_root()) {
        unlink((opt_.root + "/sim.lock").c_str());
        return 1;
    }
    say(opt_.quiet, "phone root " + opt_.root);

    std::string ctl_path = opt_.root + "/sim.ctl";
    unlink(ctl_path.c_str());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, ctl_path.c_str(), ctl_path.size());
    ctl_listen_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!ctl_listen_ || bind(ctl_listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(ctl_listen_.get(), 8) != 0) {
        fprintf(stderr, "varn-sim: cannot listen on %s: %s\n", ctl_path.c_str(), strerror(errno));
        return 1;
    }
    chmod(ctl_path.c_str(), 0600);

    if (!start_peer()) {
        shutdown();
        return 1;
    }
    start_obex_server();
    start_daemon();
    // Ready once the daemon has connected to the peer.
    bool connected = false;
    for (int i = 0; i < 100 && !connected && daemon_.pid > 0; ++i) {
        connected = daemon_connected();
        if (!connected) std::this_thread::sleep_for(100ms);
        reap();
    }
    if (!connected) {
        fprintf(stderr, "varn-sim: varnd did not connect; its log:\n%s\n", read_file(opt_.root + "/varnd.log").c_str());
        shutdown();
        return 1;
    }
    write_file_atomic(opt_.root + "/sim.device", pty_ + "\n");
    if (tcp_ >= 0) write_file_atomic(opt_.root + "/sim.tcp", std::to_string(tcp_) + "\n");
    // A name for the device that stays the same while the phone runs.
    unlink((opt_.root + "/sim.pty").c_str());
    if (symlink(pty_.c_str(), (opt_.root + "/sim.pty").c_str()) != 0)
        fprintf(stderr, "varn-sim: cannot link %s/sim.pty: %s\n", opt_.root.c_str(), strerror(errno));
    register_phone();
    say(opt_.quiet, "PC serial device " + pty_);
    if (tcp_ >= 0) say(opt_.quiet, "PC TCP port 127.0.0.1:" + std::to_string(tcp_));
    if (find_program("lqrduxel").empty()) say(opt_.quiet, "lqrduxel is not built: OBEX syncs are not served");
    say(opt_.quiet, "control socket " + ctl_path + " (type 'help'; Ctrl-C stops)");
    say(opt_.quiet, "ready");

    while (!stopping_) {
        std::vector<pollfd> fds{{sig_fd_.get(), POLLIN, 0}, {ctl_listen_.get(), POLLIN, 0}};
        if (console_) fds.push_back({STDIN_FILENO, POLLIN, 0});
        for (auto& c : clients_) fds.push_back({c.first.get(), POLLIN, 0});
        poll(fds.data(), fds.size(), 200);
        pump_log();
        for (const pollfd& p : fds) {
            if (!p.revents) continue;
            if (p.fd == sig_fd_.get()) {
                signalfd_siginfo si{};
                while (read(sig_fd_.get(), &si, sizeof si) == sizeof si)
                    if (si.ssi_signo != SIGCHLD) stopping_ = true;
                reap();
            } else if (p.fd == ctl_listen_.get()) {
                UniqueFd c(accept4(ctl_listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (c) clients_.emplace_back(std::move(c), "");
            } else if (console_ && p.fd == STDIN_FILENO) {
                char buf[1024];
                ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    console_ = false;  // no console (input ended): the control socket stays
                    continue;
                }
                console_buf_.append(buf, static_cast<size_t>(n));
                for (size_t nl; (nl = console_buf_.find('\n')) != std::string::npos;) {
                    std::string line = console_buf_.substr(0, nl);
                    console_buf_.erase(0, nl + 1);
                    std::string reply = command(line);
                    if (reply == kHelpLine) reply = std::string("OK\n") + kHelp;  // a person reads this one
                    if (!reply.empty()) printf("%s\n", reply.c_str());
                    fflush(stdout);
                }
            }
        }
        for (auto it = clients_.begin(); it != clients_.end();) {
            pollfd p{it->first.get(), POLLIN, 0};
            bool gone = false;
            if (poll(&p, 1, 0) > 0) {
                char buf[1024];
                ssize_t n = recv(it->first.get(), buf, sizeof buf, 0);
                if (n <= 0) gone = true;
                else it->second.append(buf, static_cast<size_t>(n));
                for (size_t nl; !gone && (nl = it->second.find('\n')) != std::string::npos;) {
                    std::string reply = command(it->second.substr(0, nl));
                    it->second.erase(0, nl + 1);
                    if (reply.empty()) continue;  // an empty line is no command
                    reply += "\n";
                    send(it->first.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
                }
            }
            it = gone ? clients_.erase(it) : it + 1;
        }
        auto now = std::chrono::steady_clock::now();
        if (!stopping_ && daemon_.pid < 0 && daemon_restart_at_.time_since_epoch().count() && now >= daemon_restart_at_) {
            daemon_restart_at_ = {};
            start_daemon();
        }
        if (!stopping_ && obex_.pid < 0 && obex_restart_at_.time_since_epoch().count() && now >= obex_restart_at_) {
            obex_restart_at_ = {};
            start_obex_server();
        }
    }
    clients_.clear();
    shutdown();
    return 0;
}

// varn-sim ctl ROOT COMMAND...: sends one command to a running phone.
int control_client(const std::string& root, const std::string& line) {
    std::string path = root + "/sim.ctl";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        fprintf(stderr, "varn-sim: the control socket path is too long: %s\n", path.c_str());
        return 2;
    }
    memcpy(a.sun_path, path.c_str(), path.size());
    UniqueFd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s || connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        fprintf(stderr, "varn-sim: no simulated phone answers on %s: %s\n", path.c_str(), strerror(errno));
        return 3;
    }
    std::string req = line + "\n";
    send(s.get(), req.data(), req.size(), MSG_NOSIGNAL);
    shutdown(s.get(), SHUT_WR);
    std::string reply;
    char buf[1024];
    ssize_t n;
    while ((n = recv(s.get(), buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    fputs(reply.c_str(), stdout);
    return reply.rfind("OK", 0) == 0 ? 0 : 1;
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
    if (fs::is_directory(root, ec) && !fs::exists(root + "/properties", ec) && !fs::is_empty(root, ec)) {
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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The simulated phone: lays out a phone root from the sample handset (or uses --root), starts the\n"
                 "data-router peer, the OBEX server lqrduxel and the daemon varnd in it, and offers the PC's end of\n"
                 "the link as a pseudo-terminal (and with --tcp a TCP port on 127.0.0.1). It prints the device\n"
                 "path, writes it to ROOT/sim.device (and the link ROOT/sim.pty), and prints 'ready'. Ctrl-C or\n"
                 "SIGTERM stops everything. While it runs, commands typed on standard input or sent with\n"
                 "'varn-sim ctl ROOT COMMAND' change the phone's state.\n\n" + std::string(kHelp)};
    varn_cli::setup(app, "varn-sim");
    app.fallthrough();
    Sim::Options o;
    int tcp = -1;
    app.add_option("--root", o.root, "use DIR as the phone root: laid out from the sample handset when empty or new, kept")
        ->type_name("DIR");
    app.add_flag("--keep", o.keep, "keep the fresh phone root made in /tmp when stopping");
    app.add_option("--tcp", tcp, "also offer the PC's end on 127.0.0.1:PORT (0: any free port)")
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535));
    app.add_flag("--log", o.show_log, "show the daemon's log live");
    app.add_flag("--quiet", o.quiet, "print only errors (not even the device path: read ROOT/sim.device)");
    auto* daemon = app.add_option("--daemon", o.daemon, "the daemon to run (default: the varnd installed with varn-sim)")
                       ->type_name("PATH")
                       ->check(CLI::ExistingFile);
    app.add_option("--emulator", o.emulator, "run the daemon through an emulator, e.g. \"qemu-arm -L /\" (looked up in PATH)")
        ->type_name("WORDS")
        ->needs(daemon);

    CLI::App* ctl = app.add_subcommand("ctl", "send one command to a running phone; exit status 0 on OK, 1 on ERROR, 3 when no phone answers");
    std::string ctl_root;
    std::vector<std::string> ctl_words;
    ctl->add_option("ROOT", ctl_root, "the phone root")->required();
    ctl->add_option("COMMAND", ctl_words, "the command and its words (see above)")->required();

    if (int rc = varn_cli::parse(app, argc, argv); rc >= 0) return rc;
    if (ctl->parsed()) {
        std::string line;
        for (const std::string& w : ctl_words) line += (line.empty() ? "" : " ") + w;
        return control_client(ctl_root, line);
    }
    o.tcp_port = tcp;
    if (!o.daemon.empty()) {
        o.daemon = fs::absolute(o.daemon).string();
        if (access(o.daemon.c_str(), X_OK) != 0) return varn_cli::usage_error(app, "--daemon: " + o.daemon + " is not executable");
    } else {
        o.daemon = find_program("varnd");
        if (o.daemon.empty()) {
            fprintf(stderr, "varn-sim: varnd is not found beside %s, in ../sbin or in ../libexec/varn; give --daemon PATH\n",
                    self_dir().c_str());
            return 1;
        }
    }
    if (std::istringstream words(o.emulator); !o.emulator.empty()) {
        std::string first;
        words >> first;
        if (first.empty()) o.emulator.clear();
        else if (find_in_path(first).empty())
            return varn_cli::usage_error(app, "--emulator: " + first + " is not found in PATH");
    }
    if (o.root.empty()) {
        char tmpl[] = "/tmp/varn-sim.XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("varn-sim: mkdtemp");
            return 1;
        }
        o.root = tmpl;
        o.fresh = true;
        chmod(o.root.c_str(), 0755);
    } else if (!check_root(o.root)) {
        return 1;
    }
    return Sim(std::move(o)).run();
}
