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

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kSystemUid = 1000;
constexpr char kHelp[] =
    "commands:\n"
    "  status                       processes, PC device, link state\n"
    "  setprop NAME VALUE           set a system property (VALUE may hold spaces)\n"
    "  getprop NAME                 read a system property\n"
    "  battery PERCENT              battery charge, 0 to 100\n"
    "  lock locked|unlocked|invalid|silent   what the companion app answers for the lock status\n"
    "  sdcard mounted|unmounted     the external SD card\n"
    "  drop | restore               pull and plug the link between the PC and the daemon\n"
    "  log on|off                   show the daemon's log live\n"
    "  stop                         shut the phone down\n";


std::string self_dir() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : p.parent_path().string();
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

    explicit Sim(Options o) : opt_(std::move(o)), bin_(self_dir()) {}

    int run();

private:
    bool prepare_root();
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
    std::string bin_;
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

void Sim::install_tool(const std::string& name) {
    std::string src = bin_ + "/" + name;
    if (access(src.c_str(), X_OK) != 0) return;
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
    peer_.pid = spawn(bin_ + "/varn-sim-peer", args, "drpeer.log", false, in_r.get(), out_w.get());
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
        }
    }
    fprintf(stderr, "varn-sim: the data-router peer did not start; see %s/drpeer.log\n", opt_.root.c_str());
    return false;
}

void Sim::list_process(Child& c) {
    std::string link = opt_.root + "/proc/" + std::to_string(c.pid);
    unlink(link.c_str());
    c.proc_listed = symlink(("/proc/" + std::to_string(c.pid)).c_str(), link.c_str()) == 0;
}

void Sim::unlist_process(Child& c) {
    if (c.proc_listed) unlink((opt_.root + "/proc/" + std::to_string(c.pid)).c_str());
    c.proc_listed = false;
}

void Sim::start_obex_server() {
    std::string program = bin_ + "/lqrduxel";
    if (access(program.c_str(), X_OK) != 0) return;  // not built: syncs are not served
    // Runs as the system user, like the daemon after its privilege drop, so
    // that the daemon's signals reach it.
    obex_.pid = spawn(program, {}, "lqrduxel.log", true);
    if (obex_.pid > 0) list_process(obex_);
}

void Sim::start_daemon() {
    std::vector<std::string> words;
    std::istringstream in(opt_.emulator);
    for (std::string w; in >> w;) words.push_back(w);
    std::string program = opt_.daemon.empty() ? bin_ + "/varnd" : opt_.daemon;
    if (!words.empty()) {
        std::string emulator = words.front();
        words.erase(words.begin());
        words.push_back(program);
        program = emulator;
    }
    daemon_.pid = spawn(program, words, "varnd.log", false);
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
    std::string link = peer_command("status");
    if (link.rfind("OK ", 0) == 0) s += " " + link.substr(3);
    return s;
}

std::string Sim::command(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    std::istringstream in(line);
    std::string verb, a;
    in >> verb;
    if (verb.empty()) return "";
    if (verb == "help") return std::string("OK\n") + kHelp;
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
    if (verb == "lock") {
        in >> a;
        static const std::map<std::string, std::string> answers{
            {"locked", "True"}, {"unlocked", "False"}, {"invalid", "Invalid"}, {"silent", ""}};
        auto it = answers.find(a);
        if (it == answers.end()) return "ERROR usage: lock locked|unlocked|invalid|silent";
        return property_set("sim.app.lock", it->second.c_str()) == 0 ? "OK lock=" + a : "ERROR cannot set sim.app.lock";
    }
    if (verb == "sdcard") {
        in >> a;
        if (a != "mounted" && a != "unmounted") return "ERROR usage: sdcard mounted|unmounted";
        std::string mounts_path = opt_.root + "/proc/mounts";
        std::istringstream old(read_file(mounts_path));
        std::string kept;
        for (std::string l; std::getline(old, l);)
            if (l.find("/storage/extSdCard") == std::string::npos) kept += l + "\n";
        if (a == "mounted") kept += "/dev/block/vold/179:33 /storage/extSdCard vfat rw,nosuid,nodev 0 0\n";
        return write_file_atomic(mounts_path, kept) ? "OK sdcard=" + a : "ERROR cannot write " + mounts_path;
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

    if (!prepare_root()) return 1;
    // One simulated phone per root: a second one would take the first one's sockets.
    lock_fd_.reset(open((opt_.root + "/sim.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock_fd_ || flock(lock_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        fprintf(stderr, "varn-sim: another simulated phone runs in %s\n", opt_.root.c_str());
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
        connected = peer_command("status").find("daemon=connected") != std::string::npos;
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
    say(opt_.quiet, "PC serial device " + pty_);
    if (tcp_ >= 0) say(opt_.quiet, "PC TCP port 127.0.0.1:" + std::to_string(tcp_));
    if (obex_.pid < 0) say(opt_.quiet, "lqrduxel is not built: OBEX syncs are not served");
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
                    std::string reply = command(console_buf_.substr(0, nl));
                    console_buf_.erase(0, nl + 1);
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
                    std::string reply = command(it->second.substr(0, nl)) + "\n";
                    it->second.erase(0, nl + 1);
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
    if (path.size() >= sizeof a.sun_path) return 2;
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

int usage() {
    fprintf(stderr,
            "usage: varn-sim [--root DIR] [--keep] [--tcp PORT] [--log] [--quiet] [--daemon PATH [--emulator WORDS]]\n"
            "       varn-sim ctl ROOT COMMAND...\n\n"
            "  --root DIR   use DIR as the phone root (laid out from the sample handset when empty; kept)\n"
            "  --keep       keep the fresh phone root made in /tmp when stopping\n"
            "  --tcp PORT   also offer the PC's end on 127.0.0.1:PORT (0: any free port)\n"
            "  --log        show the daemon's log live\n"
            "  --quiet      print only errors\n"
            "  --daemon PATH     the daemon to run (default: varnd beside varn-sim)\n"
            "  --emulator WORDS  run the daemon through an emulator, e.g. \"qemu-arm -L /\"\n\n%s",
            kHelp);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && !strcmp(argv[1], "ctl")) {
        if (argc < 4) return usage();
        std::string line;
        for (int i = 3; i < argc; ++i) line += (i > 3 ? " " : "") + std::string(argv[i]);
        return control_client(argv[2], line);
    }
    Sim::Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--root" && i + 1 < argc) o.root = argv[++i];
        else if (arg == "--keep") o.keep = true;
        else if (arg == "--tcp" && i + 1 < argc) o.tcp_port = atoi(argv[++i]);
        else if (arg == "--log") o.show_log = true;
        else if (arg == "--quiet") o.quiet = true;
        else if (arg == "--daemon" && i + 1 < argc) o.daemon = fs::absolute(argv[++i]).string();
        else if (arg == "--emulator" && i + 1 < argc) o.emulator = argv[++i];
        else return usage();
    }
    if (o.root.empty()) {
        char tmpl[] = "/tmp/varn-sim.XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("varn-sim: mkdtemp");
            return 1;
        }
        o.root = tmpl;
        o.fresh = true;
    } else {
        std::error_code ec;
        fs::create_directories(o.root, ec);
        o.root = fs::absolute(o.root).lexically_normal().string();
        while (o.root.size() > 1 && o.root.back() == '/') o.root.pop_back();
    }
    return Sim(std::move(o)).run();
}
