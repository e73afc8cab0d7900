// The running phone's event loop: it starts the phone, then serves signals,
// the console, the control socket's clients and the restarts of ended
// services until it is told to stop.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace varn_sim {

int Sim::run() {
    // Orphaned descendants come to us, so nothing outlives the phone.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // And should varn-sim be killed outright, they end with it all the same
    // (the daemon's privilege drop clears any parent-death signal).
    start_watchdog();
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

    if (opt_.system) {
        if (!start_board()) {
            bool interrupted = stopping_;
            shutdown();
            return interrupted ? 0 : 1;
        }
    } else {
        if (!start_peer()) {
            shutdown();
            return 1;
        }
        start_receivers();
        start_obex_server();
        start_daemon();
    }
    // Ready once the daemon has connected to the peer.
    bool connected = false;
    for (int i = 0; i < 100 && !connected && (opt_.system ? board_.pid : daemon_.pid) > 0; ++i) {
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
        rotate_logs();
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

}  // namespace varn_sim
