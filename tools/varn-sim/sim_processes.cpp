// The phone's processes: starting the data-router peer, the OBEX server
// and the daemon in the root, talking to the peer, reaping and restarting
// them as a phone's init would, and stopping everything in order.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer_control.h"
#include "sim.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace varn_sim {

namespace {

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

// The watchdog's body. It reads "+PID" and "-PID" lines (a child started,
// a child gone) and "q" (stopped in order: nothing to do); at the end of its
// input without "q", varn-sim has gone without stopping the phone, and every
// child still listed is ended with its process group (each leads its own):
// SIGTERM, then SIGKILL for what is left after two seconds.
[[noreturn]] void watchdog(int input) {
    std::vector<pid_t> children;
    std::string buf;
    char chunk[256];
    for (;;) {
        ssize_t n = read(input, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
            if (buf[0] == 'q') _exit(0);
            pid_t pid = static_cast<pid_t>(atoi(buf.c_str() + 1));
            if (pid <= 0) continue;
            if (buf[0] == '+') children.push_back(pid);
            else std::erase(children, pid);
        }
    }
    for (pid_t pid : children) kill(-pid, SIGTERM), kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 2s;
    auto alive = [](pid_t pid) { return kill(pid, 0) == 0 && read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos; };
    while (std::chrono::steady_clock::now() < deadline &&
           std::any_of(children.begin(), children.end(), alive))
        std::this_thread::sleep_for(20ms);
    for (pid_t pid : children) kill(-pid, SIGKILL), kill(pid, SIGKILL);
    _exit(0);
}

}  // namespace

void Sim::start_watchdog() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;  // the phone runs unwatched
    UniqueFd r(fds[0]), w(fds[1]);
    pid_t pid = fork();
    if (pid == 0) {
        // Its own process group: a Ctrl-C for varn-sim does not reach it.
        setpgid(0, 0);
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        // Nothing of varn-sim's but the pipe: the root's lock above all,
        // which the next run on this root takes.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != r.get()) close(fd);
        watchdog(r.get());
    }
    if (pid > 0) watchdog_ = std::move(w);
}

void Sim::tell_watchdog(char what, pid_t pid) {
    if (!watchdog_) return;
    std::string line = what + (pid > 0 ? std::to_string(pid) : std::string()) + "\n";
    if (write(watchdog_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) watchdog_.reset();
}

bool Sim::daemon_connected(std::string* link, const std::string& board_status) {
    std::string reply = !opt_.system ? peer_command("status") : !board_status.empty() ? board_status : board_command("status");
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
    if (opt_.system) {
        // The board's daemon and peer; the PC's side is the host's peer.
        std::string guest_daemon;
        for (std::istringstream words(reply.substr(3)); words >> word;)
            if (word.rfind("varnd=", 0) == 0) guest_daemon = word.substr(6);
        if (daemon == "connected" && other != guest_daemon) daemon = "foreign pid=" + other;
        pc.clear();
        std::string host = peer_command("status");
        for (std::istringstream words(host); words >> word;)
            if (word.rfind("pc=", 0) == 0) pc = word;
    } else if (daemon == "connected" && other != std::to_string(daemon_.pid)) {
        daemon = "foreign pid=" + other;
    }
    if (link) *link = state + " daemon=" + daemon + (pc.empty() ? "" : " " + pc);
    return daemon == "connected";
}

pid_t Sim::spawn(const std::string& program, const std::vector<std::string>& args, const std::string& log_name,
                 bool as_system_user, int stdin_fd, int stdout_fd, const std::vector<int>& pass) {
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
    if (pid > 0) tell_watchdog('+', pid);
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
    // Descriptors handed over become 3, 4, ...: moved out of the way first.
    std::vector<int> moved;
    for (int fd : pass) moved.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 100));
    for (size_t i = 0; i < moved.size(); ++i) dup2(moved[i], static_cast<int>(3 + i));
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

bool Sim::start_peer(int daemon_fd) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    UniqueFd in_r(in[0]), in_w(in[1]);
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    UniqueFd out_r(out[0]), out_w(out[1]);
    std::vector<std::string> args{opt_.root};
    if (opt_.tcp_port >= 0) args.insert(args.end(), {"--tcp", std::to_string(opt_.tcp_port)});
    if (daemon_fd >= 0) args.insert(args.end(), {"--daemon-fd", "3"});
    std::string program = find_program("varn-sim-peer");
    if (program.empty()) {
        fprintf(stderr, "varn-sim: the data-router peer varn-sim-peer is not found beside %s or in ../libexec/varn\n",
                self_dir().c_str());
        return false;
    }
    std::vector<int> pass;
    if (daemon_fd >= 0) pass.push_back(daemon_fd);
    peer_.pid = spawn(program, args, "drpeer.log", false, in_r.get(), out_w.get(), pass);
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
    std::string log = opt_.root + "/lqrduxel.log";
    size_t before = read_file(log).size();
    obex_.pid = spawn(program, {}, "lqrduxel.log", true);
    if (obex_.pid > 0) list_process(obex_);
    record_pids();
    // Ready once it takes its signals: a wake-up before then would end it.
    // A server that ends meanwhile is collected (and started again later).
    for (int i = 0; i < 1000 && obex_.pid > 0; ++i) {
        std::string now = read_file(log);
        if (now.find("waiting for SIGUSR1", now.size() < before ? 0 : before) != std::string::npos) break;
        std::this_thread::sleep_for(10ms);
        reap();
    }
}

void Sim::start_receivers() {
    std::string am = opt_.root + "/system/bin/am";
    if (spawn(am, {"receivers"}, "apps.log", false) < 0) return;
    // Ready once listening: an answer handed over before then would be given by the command itself.
    std::string sock = opt_.root + "/data/.app_receivers";
    for (int i = 0; i < 500 && access(sock.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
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
    return varn_peer_control::ask(peer_in_.get(), peer_out_.get(), peer_buf_, cmd);
}

void Sim::reap() {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (Child* c : {&peer_, &daemon_, &obex_, &board_}) {
            if (c->pid != pid) continue;
            tell_watchdog('-', pid);
            unlist_process(*c);
            c->pid = -1;
            if (stopping_) continue;
            std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                : "signal " + std::to_string(WTERMSIG(status));
            if (c == &peer_ || c == &board_) {
                say(false, std::string(c == &peer_ ? "the data-router peer" : "the emulated board") + " ended (" + how + "); stopping");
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

void Sim::shutdown() {
    stopping_ = true;
    say(opt_.quiet, "stopping the phone");
    stop_board();
    stop_child(daemon_, SIGTERM, 3000ms);
    stop_child(obex_, SIGTERM, 2000ms);
    peer_in_.reset();  // end of input ends the peer
    stop_child(peer_, SIGTERM, 2000ms);
    tell_watchdog('q', 0);
    watchdog_.reset();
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
    unlink((opt_.root + "/sim.board").c_str());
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

}  // namespace varn_sim
