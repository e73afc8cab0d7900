// Test fixtures shared by every end-to-end test: a temporary phone root laid
// out as a handset's, the real varnd started inside it, and the data-router
// peer that plays the PC's side of the link.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dr_peer.h"
#include "platform/unique_fd.h"
#include "support/timing.h"

namespace varn_test {

using namespace std::chrono_literals;

// Path of a program built by this project (build/bin/NAME): the daemon of
// this build, or a program of the simulated phone (from VARN_TOOLS_BIN_DIR,
// a native build's bin/ when the daemon is cross-built).
std::string bin_path(std::string_view name);
std::string daemon_path();
std::string tool_path(std::string_view name);
// The command line that starts the daemon: VARN_TEST_EMULATOR's words (for
// example "/usr/bin/qemu-arm -L /" for a foreign-architecture daemon), then
// daemon_path(). exec_daemon() executes it and returns only on failure. In
// the android build it first enters the isolated root of the phone root
// that VARN_ROOT names (support/isolate.h), and returns when there is none.
std::vector<std::string> daemon_command();
void exec_daemon();
bool running_as_root();
// Files whose owner is the phone's system user (uid 1000) when tests run as root.
constexpr uid_t kSystemUid = 1000;

class PhoneRoot {
public:
    PhoneRoot();
    // A root whose path is exactly `path_length` characters long (a folder
    // in a temporary one), for the limits of socket addresses.
    explicit PhoneRoot(size_t path_length);
    ~PhoneRoot();
    PhoneRoot(const PhoneRoot&) = delete;
    PhoneRoot& operator=(const PhoneRoot&) = delete;

    const std::string& path() const { return path_; }
    // "<root>/rel"; a leading '/' of rel is ignored.
    std::string at(std::string_view rel) const;
    void write(std::string_view rel, std::string_view content, mode_t mode = 0644) const;
    std::string read(std::string_view rel) const;
    bool exists(std::string_view rel) const;
    void remove(std::string_view rel) const;
    void mkdirs(std::string_view rel, mode_t mode = 0755) const;
    void symlink(std::string_view target, std::string_view rel) const;
    // Gives a file or folder to the system user (only when running as root).
    void own_by_system(std::string_view rel) const;
    void set_prop(const std::string& key, const std::string& value) const;
    std::string prop(const std::string& key) const;
    // Copies a built program into "system/bin" of the root.
    void install_tool(std::string_view name) const;
    // Lists a process of ours in the root's "/proc" (a link to its real entry).
    void list_process(pid_t pid) const;

private:
    void lay_out();
    std::string base_;  // the temporary folder removed at the end
    std::string path_;
};

// The real varnd, run as a child inside a phone root, with its standard
// error in "<root>/varnd.log". A sanitized build writes its reports (and
// those of the phone's programs it starts) into "<root>/sanitizer/"; any
// report, there or in the log, fails the running test when the Daemon goes.
class Daemon {
public:
    explicit Daemon(PhoneRoot& root, std::map<std::string, std::string> extra_env = {});
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    void start();
    pid_t pid() const { return pid_; }
    bool running();
    // Sends `signo` and waits for the end; returns the wait status (or -1 on time-out).
    int stop(int signo = 15, Millis timeout = 5000ms);
    // Waits for the daemon to end by itself; returns its wait status, -1 on time-out.
    int wait_exit(Millis timeout);
    std::string log() const;
    // Every sanitizer report of the daemon and its children so far; empty when none.
    std::string sanitizer_reports() const;
    // Where standard error goes instead of the log (a descriptor of the test's), or -1.
    void set_stderr(int fd) { stderr_fd_ = fd; }
    // Waits until the log holds `text` (counted `count` times); false on time-out.
    bool wait_log(std::string_view text, Millis timeout = 5000ms, size_t count = 1) const;
    size_t log_count(std::string_view text) const;

private:
    void start_receivers();
    PhoneRoot& root_;
    std::map<std::string, std::string> env_;
    pid_t pid_ = -1;
    pid_t receivers_ = -1;  // the companion apps' receivers (`am receivers`)
    int status_ = -1;
    int stderr_fd_ = -1;
};

// The data-router peer: listens on "<root>/data/.socket_stream" and plays
// the PC's end of the link. Every time bound here is scaled (support/timing.h).
class DrPeer {
public:
    explicit DrPeer(PhoneRoot& root);
    ~DrPeer();
    DrPeer(const DrPeer&) = delete;
    DrPeer& operator=(const DrPeer&) = delete;

    bool accept(Millis timeout = 5000ms);
    void send(std::string_view bytes);
    // One receive; empty on time-out or when the daemon closed the link.
    std::string recv(Millis timeout = 3000ms);
    // Receives until `n` bytes arrived or the time is up.
    std::string recv_n(size_t n, Millis timeout = 5000ms);
    // Receives until nothing more arrives for `quiet`: only for showing that
    // nothing (more) comes, never for waiting out a reply.
    std::string recv_all(Millis quiet = 300ms, Millis limit = 20000ms);
    // Reads the reply to `request`, already sent, up to its final framing
    // (varn_peer::reply_length), within `limit`. A reply that is not framed
    // as one to `request` is read on until silence, so that it shows whole.
    std::string reply(std::string_view request, Millis limit = kReplyLimit);
    // Sends a request and returns its reply as reply() reads it; a request
    // the daemon answers with nothing is waited for until the daemon has
    // read it, then gets `quiet` to show that nothing comes.
    std::string request(std::string_view bytes, Millis quiet = 300ms);
    // Waits until the daemon has read every byte sent so far.
    bool wait_taken(Millis limit = 10000ms) const { return conn_.wait_taken(scaled(limit)); }
    void drop();  // closes the accepted connection
    void close_listener();
    int conn_fd() const;

    // Long enough for the slowest reply (a service report waits up to twelve
    // seconds for its app) on a loaded machine.
    static constexpr Millis kReplyLimit = 30000ms;

private:
    PhoneRoot& root_;
    UniqueFd listen_;
    varn_peer::Connection conn_;
};

// A booted phone root with the daemon connected to its peer.
struct Phone {
    PhoneRoot root;
    DrPeer peer{root};
    Daemon daemon{root};
    // Starts the daemon and takes its connection.
    void boot();
};

// Escapes bytes for readable assertion messages.
std::string escape(std::string_view bytes);
bool wait_until(const std::function<bool()>& cond, Millis timeout, Millis step = 20ms);
// SHA-1 of `data`, 20 raw bytes (a digest that fails fails the test).
std::string sha1(std::string_view data);

}  // namespace varn_test
