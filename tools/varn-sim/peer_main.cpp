// varn-sim-peer ROOT [--tcp PORT] [--pc-device PATH] [--daemon-fd N]: the
// simulated phone's data-router peer.
//
// Listens on "ROOT/data/.socket_stream" for the daemon and plays the phone's
// USB serial function towards the PC: the PC's end of the link is a
// pseudo-terminal (raw mode) and, when asked, a TCP port on 127.0.0.1. Every
// chunk read from one side goes to the other in one piece. Bytes from the
// daemon go to the PC end that spoke last (the pseudo-terminal at first).
//
// Standard input takes one command a line, each answered by one line on
// standard output ("OK ..." or "ERROR ..."):
//   drop      close the daemon's connection and stop listening (cable pulled)
//   restore   listen again; the daemon reconnects within a second
//   status    "OK link=up|down daemon=connected|waiting pc=pty|tcp client=PID"
//             (client: the process id of the connected daemon, 0 when none)
// The first lines on standard output, before any command, are
// "PTY <path>", "TCP <port>" (with --tcp) and "READY", or one line
// "ERROR <reason>" when the peer cannot start. The peer ends on end of
// input, SIGTERM or SIGINT. Its log goes to standard error: directions and
// sizes of the chunks, never their bytes (keys cross this link).
//
// On the emulated board the link has two halves: inside the board, the
// peer takes the board's serial port to the host (--pc-device) as the PC's
// end; on the host, the peer offers the pseudo-terminal and TCP port and
// takes the emulator's end of that port as the daemon's (--daemon-fd: a
// connected socket it inherits, never listening on the root's socket).
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dr_peer.h"
#include "platform/unique_fd.h"
#include "varn_cli.h"
#include "platform/paths.h"

namespace {

constexpr size_t kChunkMax = 4096;       // the daemon receives at most this much at once
// A long write of the PC may leave the terminal layer in pieces (it moves
// bytes in buffers of a few hundred); those are joined again. Short requests
// come out whole and go on at once.
constexpr size_t kGatherFrom = 256;
constexpr int kGatherMs = 2;
constexpr int kWriteWaitMs = 2000;       // a PC end that reads nothing for this long loses the bytes

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(const char* fmt, ...) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    char line[512];
    int n = static_cast<int>(strftime(line, sizeof line, "%m-%d %H:%M:%S", &t));
    n += snprintf(line + n, sizeof line - static_cast<size_t>(n), ".%03ld drpeer: ", ts.tv_nsec / 1000000);
    va_list ap;
    va_start(ap, fmt);
    n += vsnprintf(line + n, sizeof line - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
    if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
    line[n++] = '\n';
    if (write(STDERR_FILENO, line, static_cast<size_t>(n)) < 0) {
        // Nowhere else to report it.
    }
}

// Writes all of `data`, waiting up to kWriteWaitMs for a slow reader.
bool write_all(int fd, const char* data, size_t len, bool is_socket) {
    if (is_socket) return varn_peer::send_all(fd, std::string_view(data, len), varn_peer::Millis(kWriteWaitMs));
    size_t done = 0;
    while (done < len) {
        ssize_t w = write(fd, data + done, len - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, kWriteWaitMs) > 0) continue;
        }
        return false;
    }
    return true;
}

// Reads one chunk from the PC; a long one is joined with whatever follows
// within kGatherMs, up to kChunkMax.
ssize_t read_chunk(int fd, char* buf, bool is_socket) {
    ssize_t n = is_socket ? recv(fd, buf, kChunkMax, 0) : read(fd, buf, kChunkMax);
    if (n <= 0) return n;
    size_t len = static_cast<size_t>(n);
    while (len >= kGatherFrom && len < kChunkMax) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kGatherMs) <= 0 || !(p.revents & POLLIN)) break;
        ssize_t more = is_socket ? recv(fd, buf + len, kChunkMax - len, 0) : read(fd, buf + len, kChunkMax - len);
        if (more <= 0) break;
        len += static_cast<size_t>(more);
    }
    return static_cast<ssize_t>(len);
}

class Peer {
public:
    explicit Peer(const std::string& root) : socket_path_(varn_peer::socket_path(root)) {}

    bool open_pty() {
        master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!master_ || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0) return false;
        const char* name = ptsname(master_.get());
        if (!name) return false;
        pty_name_ = name;
        // Our own hold on the terminal side: without it the master reports a
        // hang-up whenever no PC program has the device open.
        slave_hold_.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!slave_hold_) return false;
        termios tio{};
        if (tcgetattr(slave_hold_.get(), &tio) != 0) return false;
        cfmakeraw(&tio);
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        if (tcsetattr(slave_hold_.get(), TCSANOW, &tio) != 0) return false;
        fcntl(master_.get(), F_SETFL, fcntl(master_.get(), F_GETFL) | O_NONBLOCK);
        return true;
    }

    // A serial device as the PC's end (the board's port to the host).
    bool open_device(const std::string& path) {
        master_.reset(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        if (!master_) return false;
        pty_name_ = path;
        return true;
    }

    // A connected socket as the daemon's end, for as long as it lasts.
    void take_daemon(int fd) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        daemon_.reset(fd);
        daemon_pid_ = varn_peer::peer_pid(fd);
        link_up_ = true;
        fixed_daemon_ = true;
    }

    bool open_tcp(int port) {
        tcp_listen_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!tcp_listen_) return false;
        int one = 1;
        setsockopt(tcp_listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(tcp_listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(tcp_listen_.get(), 1) != 0)
            return false;
        socklen_t len = sizeof a;
        getsockname(tcp_listen_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        tcp_port_ = ntohs(a.sin_port);
        return true;
    }

    bool listen_daemon() {
        std::string error;
        daemon_listen_ = varn_peer::listen_local(socket_path_, error);
        if (!daemon_listen_) {
            logf("%s", error.c_str());
            return false;
        }
        logf("listening on %s", socket_path_.c_str());
        return true;
    }

    void drop() {
        if (daemon_) logf("link dropped: daemon connection closed");
        daemon_.reset();
        daemon_listen_.reset();
        if (!fixed_daemon_) unlink(socket_path_.c_str());
        link_up_ = false;
    }

    bool restore() {
        if (link_up_) return true;
        if (fixed_daemon_) return false;
        link_up_ = listen_daemon();
        if (link_up_) logf("link restored");
        return link_up_;
    }

    const std::string& pty_name() const { return pty_name_; }
    int tcp_port() const { return tcp_port_; }
    bool has_tcp() const { return tcp_listen_.valid(); }

    std::string status() const {
        return std::string("OK link=") + (link_up_ ? "up" : "down") + " daemon=" + (daemon_ ? "connected" : "waiting") +
               " pc=" + (pc_is_tcp_ ? "tcp" : "pty") + " client=" + std::to_string(daemon_ ? daemon_pid_ : 0);
    }

    // Serves until stopped or until standard input ends.
    void run() {
        std::string command_line;
        char buf[kChunkMax];
        while (!g_stop) {
            std::vector<pollfd> fds;
            auto add = [&](int fd) {
                if (fd >= 0) fds.push_back({fd, POLLIN, 0});
                return fd;
            };
            add(STDIN_FILENO);
            add(master_.get());
            add(daemon_listen_.get());
            add(daemon_.get());
            add(tcp_listen_.get());
            add(tcp_.get());
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                logf("poll: %s", strerror(errno));
                return;
            }
            for (const pollfd& p : fds) {
                if (!p.revents) continue;
                if (p.fd == STDIN_FILENO) {
                    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
                    if (n <= 0) return;  // the simulated phone is gone
                    command_line.append(buf, static_cast<size_t>(n));
                    for (size_t nl; (nl = command_line.find('\n')) != std::string::npos;) {
                        answer(command_line.substr(0, nl));
                        command_line.erase(0, nl + 1);
                    }
                } else if (p.fd == daemon_listen_.get()) {
                    UniqueFd c = varn_peer::accept_within(daemon_listen_.get(), varn_peer::Millis(0));
                    if (!c) continue;
                    pid_t pid = varn_peer::peer_pid(c.get());
                    if (daemon_) logf("a new daemon connection (pid %d) replaces the old one (pid %d)", static_cast<int>(pid),
                                      static_cast<int>(daemon_pid_));
                    daemon_ = std::move(c);
                    daemon_pid_ = pid;
                    logf("daemon connected (pid %d)", static_cast<int>(pid));
                } else if (p.fd == daemon_.get()) {
                    ssize_t n = recv(daemon_.get(), buf, sizeof buf, 0);
                    if (n <= 0) {
                        logf("daemon closed the connection");
                        daemon_.reset();
                        continue;
                    }
                    to_pc(buf, static_cast<size_t>(n));
                } else if (p.fd == master_.get()) {
                    ssize_t n = read_chunk(master_.get(), buf, false);
                    if (n <= 0 && (p.revents & POLLHUP)) {
                        // A serial port whose far end is closed reports a
                        // hang-up until that end is opened again.
                        poll(nullptr, 0, 100);
                        continue;
                    }
                    if (n > 0) {
                        pc_is_tcp_ = false;
                        to_daemon("pty", buf, static_cast<size_t>(n));
                    }
                } else if (p.fd == tcp_listen_.get()) {
                    UniqueFd c(accept4(tcp_listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                    if (!c) continue;
                    if (tcp_) logf("a new TCP client replaces the old one");
                    tcp_ = std::move(c);
                    pc_is_tcp_ = true;
                    logf("TCP client connected");
                } else if (p.fd == tcp_.get()) {
                    ssize_t n = read_chunk(tcp_.get(), buf, true);
                    if (n <= 0) {
                        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                        logf("TCP client left");
                        tcp_.reset();
                        pc_is_tcp_ = false;
                        continue;
                    }
                    pc_is_tcp_ = true;
                    to_daemon("tcp", buf, static_cast<size_t>(n));
                }
            }
        }
    }

private:
    void answer(std::string cmd) {
        while (!cmd.empty() && (cmd.back() == '\r' || cmd.back() == ' ')) cmd.pop_back();
        std::string reply;
        if (cmd == "drop") {
            drop();
            reply = "OK link=down";
        } else if (cmd == "restore") {
            reply = restore() ? "OK link=up" : "ERROR cannot listen";
        } else if (cmd == "status") {
            reply = status();
        } else {
            reply = "ERROR unknown command";
        }
        reply += "\n";
        write_all(STDOUT_FILENO, reply.data(), reply.size(), false);
    }

    void to_daemon(const char* from, const char* data, size_t len) {
        if (!daemon_) {
            logf("PC (%s) -> %zu bytes lost: %s", from, len, link_up_ ? "daemon not connected" : "link is down");
            return;
        }
        logf("PC (%s) -> daemon: %zu bytes", from, len);
        if (!write_all(daemon_.get(), data, len, true)) {
            logf("send to daemon failed: %s", strerror(errno));
            daemon_.reset();
        }
    }

    void to_pc(const char* data, size_t len) {
        int fd = pc_is_tcp_ && tcp_ ? tcp_.get() : master_.get();
        logf("daemon -> PC (%s): %zu bytes", fd == master_.get() ? "pty" : "tcp", len);
        if (!write_all(fd, data, len, fd != master_.get())) logf("PC end is not reading: bytes lost");
    }

    std::string socket_path_;
    std::string pty_name_;
    UniqueFd master_, slave_hold_, daemon_listen_, daemon_, tcp_listen_, tcp_;
    int tcp_port_ = -1;
    pid_t daemon_pid_ = 0;
    bool link_up_ = false;
    bool pc_is_tcp_ = false;
    bool fixed_daemon_ = false;
};

// The reason the peer cannot start: on standard output for varn-sim, which
// shows it, and in the log.
int fail(const std::string& why) {
    std::string line = "ERROR " + why + "\n";
    write_all(STDOUT_FILENO, line.data(), line.size(), false);
    logf("%s", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The simulated phone's data-router peer: listens on ROOT/data/.socket_stream for the daemon and\n"
                 "offers the PC's end of the link as a pseudo-terminal (and a TCP port on 127.0.0.1). Standard\n"
                 "input takes the commands drop, restore and status, one a line. varn-sim runs it."};
    varn_cli::setup(app, "varn-sim-peer");
    std::string root;
    int tcp_port = -1;
    app.add_option("ROOT", root, "the phone root (an absolute path)")
        ->required()
        ->check([](const std::string& r) { return r.empty() || r[0] != '/' ? "the phone root must be absolute: " + r : ""; });
    app.add_option("--tcp", tcp_port, "also offer the PC's end on 127.0.0.1:PORT (0: any free port)")
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535));
    std::string pc_device;
    app.add_option("--pc-device", pc_device, "take this serial device as the PC's end instead of a pseudo-terminal")
        ->type_name("PATH");
    int daemon_fd = -1;
    app.add_option("--daemon-fd", daemon_fd, "take this connected socket as the daemon's end instead of listening")
        ->type_name("N")
        ->check(CLI::Range(3, 1023));
    if (int rc = varn_cli::parse(app, argc, argv); rc >= 0) return rc;
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Peer peer(root);
    if (!pc_device.empty()) {
        if (!peer.open_device(pc_device)) return fail("cannot open " + pc_device + ": " + strerror(errno));
    } else if (!peer.open_pty()) {
        return fail(std::string("no pseudo-terminal: ") + strerror(errno));
    }
    if (daemon_fd >= 0) {
        struct stat st {};
        if (fstat(daemon_fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return fail("--daemon-fd " + std::to_string(daemon_fd) + " is not a socket");
        peer.take_daemon(daemon_fd);
    }
    if (tcp_port >= 0 && !peer.open_tcp(tcp_port))
        return fail("cannot listen on 127.0.0.1:" + std::to_string(tcp_port) + ": " + strerror(errno));
    if (!peer.restore()) return fail("cannot listen on " + root + varn_paths::kDataRouterSocket + ": " + strerror(errno));
    std::string hello = "PTY " + peer.pty_name() + "\n";
    if (peer.has_tcp()) hello += "TCP " + std::to_string(peer.tcp_port()) + "\n";
    hello += "READY\n";
    write_all(STDOUT_FILENO, hello.data(), hello.size(), false);
    logf("PC end: %s%s", peer.pty_name().c_str(),
         peer.has_tcp() ? (" and 127.0.0.1:" + std::to_string(peer.tcp_port())).c_str() : "");
    peer.run();
    peer.drop();
    logf("stopped");
    return 0;
}
