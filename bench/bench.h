// The benchmark runner's toolbox: phone roots, local sockets, child
// processes, clocks and medians. Nothing here is part of the daemon.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace bench {

constexpr uid_t kSystemUid = 1000;
constexpr size_t kChunk = 4096;  // the relay's chunk, and socat's -b

double now_s();  // monotonic seconds
void sleep_ms(int ms);
double median(std::vector<double> v);  // NaN for an empty vector
bool running_as_root();

// Where the runner's own executable and its siblings (varnd, am) are.
std::string self_path();
std::string bin_dir();

// Where the phone roots are made: /dev/shm when it has room, else /tmp.
const char* root_location();

// A temporary phone root laid out for the daemon, removed at the end.
class Root {
public:
    Root();
    ~Root();
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;
    const std::string& path() const { return path_; }
    std::string at(std::string_view rel) const;
    void write(std::string_view rel, std::string_view content, mode_t mode = 0644) const;
    void mkdirs(std::string_view rel, mode_t mode = 0755) const;
    // Lists a process in the root's "/proc" (a link to its real entry).
    void list_process(pid_t pid) const;

private:
    std::string path_;
};

// Local stream sockets. The listener is open to every user, as the
// data-router peer's socket is on a phone.
UniqueFd listen_unix(const std::string& path);
UniqueFd connect_unix(const std::string& path, int timeout_ms);
UniqueFd accept_for(int listen_fd, int timeout_ms);
bool write_all(int fd, const void* data, size_t n);
// Receives in blocking calls that give up after timeout_ms of silence:
// the hot loops then cost one system call per receive.
void set_receive_timeout(int fd, int timeout_ms);
ssize_t read_blocking(int fd, void* data, size_t n);
// One receive, waiting at most timeout_ms: the count, 0 at the end, -1 on time-out or error.
ssize_t read_some(int fd, void* data, size_t n, int timeout_ms);
bool read_exact(int fd, void* data, size_t n, int timeout_ms);
// Receives until nothing arrives for quiet_ms (at most limit_ms in all).
std::string read_quiet(int fd, int quiet_ms, int limit_ms);
// One line from a child's report pipe ("" on time-out or end).
std::string read_line(int fd, int timeout_ms);

// Fixed cores for the parts of a measurement, so that no figure depends on
// where the scheduler happened to put them: the runner (the PC's side), the
// middle (the daemon, socat or the minimal responder), the companion server
// pump, and the reader of the daemon's log lines (--log pipe).
enum class Role { Runner, Middle, Server, LogReader };
// `choice` (--pin): "auto" (all of them on the idlest allowed CPU), "spread" (each on
// an idle physical core of its own, when three are allowed), "off", or one
// to four CPUs "A[,B,C,D]" in the order of Role (the last one given takes
// the roles left). Pins the runner itself; returns the sentence the report
// gives about it. Throws std::invalid_argument for a list it cannot use.
std::string pin_setup(const std::string& choice);
int cpu_of(Role role);  // -1 when not pinned
bool pinned();

// A child process, ended (SIGKILL) and collected when it goes out of scope.
class Child {
public:
    Child() = default;
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    ~Child();
    pid_t pid() const { return pid_; }
    explicit operator bool() const { return pid_ > 0; }
    // Sends `signo`, waits up to timeout_ms (then SIGKILL); returns the wait status.
    int stop(int signo, int timeout_ms = 3000);
    // Waits for the end by itself; -1 on time-out.
    int wait_for(int timeout_ms);

    struct Launch {
        std::vector<std::string> argv;
        std::string cwd;
        std::map<std::string, std::string> env;  // added to the runner's environment
        int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;  // -1: /dev/null
        std::optional<uid_t> uid;                           // taken before exec (when root)
        Role role = Role::Runner;                           // its core, when pinned
    };
    static Child spawn(const Launch& launch);
    static Child adopt(pid_t forked);

private:
    pid_t pid_ = -1;
};

// A reader that takes everything written to a pipe and throws it away, as
// the log reader of a phone takes the daemon's lines. Returns the write end.
UniqueFd log_drain(Child& drain);

// Where the daemon's log lines go: a reading process (as a phone's log
// reader takes them), a file in the phone root, or /dev/null.
enum class LogSink { Drain, File, Null };
extern LogSink g_log_sink;
const char* log_sink_name();

// The real daemon in `root`, its log lines to `log_fd` (-1: g_log_sink).
// Under a wrapper (VARN_BENCH_DAEMON_PREFIX, or `prefix`: a profiler, strace)
// `process` is the wrapper: the stop signal goes to the daemon itself, and
// the wrapper is then waited for, so that it ends and writes its report.
struct Daemon {
    Child process;
    Child drain;
    bool wrapped = false;
    static Daemon start(const Root& root, int log_fd = -1, const std::string& prefix = "",
                        const std::map<std::string, std::string>& env = {});
    // The daemon's own process (under a wrapper, the wrapper's descendant named varnd); -1 when not found.
    pid_t pid();
    // Sends `signo` to the daemon and waits for it (and its wrapper) to end.
    int stop(int signo = 15);
    Daemon() = default;
    Daemon(Daemon&&) = default;
    Daemon& operator=(Daemon&& o) noexcept;
    ~Daemon();

private:
    pid_t daemon_pid_ = -1;
};

struct Smaps {
    long rss_kib = -1, private_dirty_kib = -1;
};
Smaps read_smaps_rollup(pid_t pid);

// The byte pattern the pumps send: printable, no NUL, and never one of the
// relay's closing packets (it holds no 'A', 0x7E or 0xA0).
const char* pattern();

}  // namespace bench
