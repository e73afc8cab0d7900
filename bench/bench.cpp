/*
 * Builds what a measurement stands on: a throwaway directory tree that plays the phone's file
 * system, local sockets with bounded waits, and child processes that are collected when their
 * owner goes. A Root comes first, because Daemon::start hands its path to the child as VARN_ROOT
 * and as working directory. pin_setup fills g_cpu, which spawn and log_drain read after forking,
 * so it has to run before the first child for pinning to reach that child. The deadlines of the
 * waiting loops come from now_s, a monotonic clock, so setting the wall clock does not disturb
 * them.
 */
#include "bench.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "dr_peer.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace bench {

double now_s() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleep_ms(int ms) {
    struct timespec ts {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // On EINTR nanosleep stores the time still to go in the same struct, so the loop sleeps only
    // the remainder. 1500 ms starts as 1 s and 500000000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

namespace {

// All four stay -1 until pin_setup has moved the runner. pinned() looks at the first entry alone,
// which works because the four are filled together.
int g_cpu[4] = {-1, -1, -1, -1};  // by Role

bool pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The CPUs sharing a physical core with `cpu` ("0,8", "0-1"); just `cpu` when unknown.
std::vector<int> core_siblings(int cpu) {
    // The list mixes single numbers and ranges, split at the commas. "0,8" gives 0 and 8; "0-1"
    // makes sscanf return 2 and expands to 0 and 1.
    std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list");
    std::vector<int> out;
    std::string list;
    if (std::getline(in, list)) {
        std::istringstream parts(list);
        for (std::string part; std::getline(parts, part, ',');) {
            int a = -1, b = -1;
            if (sscanf(part.c_str(), "%d-%d", &a, &b) == 2)
                for (int c = a; c <= b; ++c) out.push_back(c);
            else if (a >= 0) out.push_back(a);
        }
    }
    // The result is never empty, so with one_per_core the CPU at least marks itself as taken.
    if (out.empty()) out.push_back(cpu);
    return out;
}

// Idle and total time of every CPU, from /proc/stat.
std::map<int, std::pair<double, double>> cpu_times() {
    std::map<int, std::pair<double, double>> times;
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
        int cpu = -1;
        if (line.rfind("cpu", 0) != 0 || sscanf(line.c_str(), "cpu%d", &cpu) != 1) continue;
        std::istringstream fields(line.substr(line.find(' ')));
        double v = 0, total = 0, idle = 0;
        for (int i = 0; fields >> v; ++i) {
            total += v;
            if (i == 3 || i == 4) idle += v;  // idle, iowait
        }
        times[cpu] = {idle, total};
    }
    return times;
}

// The allowed CPUs, the idlest over half a second first; with `one_per_core`
// one CPU of each physical core.
std::vector<int> idlest_cpus(const cpu_set_t& allowed, bool one_per_core) {
    // The counters in /proc/stat only grow from boot, so one reading says nothing about the
    // present load. Two readings half a second apart give the idle share of that interval: 45 idle
    // ticks out of 50 is 0.9.
    auto before = cpu_times();
    sleep_ms(500);
    auto after = cpu_times();
    std::vector<std::pair<double, int>> by_idle;  // (-idle share, cpu)
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &allowed)) continue;
        // A CPU missing from either reading, or whose counters did not move, keeps share 0 and so
        // ranks among the busiest.
        double share = 0;
        if (before.count(c) && after.count(c)) {
            double total = after[c].second - before[c].second;
            share = total > 0 ? (after[c].first - before[c].first) / total : 0;
        }
        by_idle.push_back({-share, c});
    }
    // The shares are negated, so ascending order puts the idlest first: -0.9 comes before -0.4.
    // Equal shares fall back to the lower CPU number.
    std::sort(by_idle.begin(), by_idle.end());
    std::vector<int> out, taken;
    for (const auto& [share, c] : by_idle) {
        if (one_per_core && std::count(taken.begin(), taken.end(), c)) continue;
        out.push_back(c);
        std::vector<int> sib = core_siblings(c);
        // Siblings of a chosen CPU are marked as taken. If CPU 0 is picked and shares its core
        // with 8, CPU 8 is passed over later, however idle it is.
        taken.insert(taken.end(), sib.begin(), sib.end());
    }
    return out;
}

std::string cpu_name(int c) { return "CPU " + std::to_string(c); }

}  // namespace

// Turns the --pin choice into four CPUs in the order of Role, moves the runner, and only then
// publishes them in g_cpu. Conditions of the machine, such as too few cores, come back as a "Not
// pinned" sentence and the run goes on; a bad CPU list is the user's error and throws.
std::string pin_setup(const std::string& choice) {
    if (choice == "off") return "Not pinned (--pin off): the scheduler places every process.";
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "Not pinned: the allowed CPUs cannot be read.";
    std::vector<int> cpus;
    std::string how;
    if (choice == "auto") {
        cpus.assign(1, idlest_cpus(allowed, false).at(0));
        how = " (the idlest of the allowed CPUs over half a second before the run)";
    } else if (choice == "spread") {
        cpus = idlest_cpus(allowed, true);
        if (cpus.size() < 3)
            return "Not pinned: --pin spread takes three physical cores (the PC's side, the middle, the server "
                   "pump), and " + std::to_string(cpus.size()) + " are allowed.";
        // Three cores are enough and a fourth is used when there is one. With exactly three, the
        // log reader later gets the server pump's CPU, because the padding below repeats the last
        // entry.
        cpus.resize(std::min<size_t>(cpus.size(), 4));
        how = " (the idlest allowed CPUs over half a second before the run, one per physical core)";
    } else {
        std::istringstream parts(choice);
        for (std::string part; std::getline(parts, part, ',');) {
            // strtol stops at the first character it cannot use, so *end is non-zero for "2x". An
            // empty part is tested separately, since there strtol would give 0 and look like CPU
            // 0.
            char* end = nullptr;
            long c = strtol(part.c_str(), &end, 10);
            if (part.empty() || *end || c < 0 || c >= CPU_SETSIZE || !CPU_ISSET(c, &allowed))
                throw std::invalid_argument("--pin: CPU '" + part + "' is not one this process may use");
            cpus.push_back(static_cast<int>(c));
        }
        if (cpus.empty() || cpus.size() > 4) throw std::invalid_argument("--pin: give one to four CPUs");
    }
    // Fewer CPUs than roles: the last one given takes the rest (one: all share it).
    cpus.resize(4, cpus.back());
    // The move comes before the copy into g_cpu: if it fails, g_cpu keeps its -1 entries and the
    // children are left to the scheduler as well, as the returned sentence says.
    if (!pin_to(cpus[0])) return "Not pinned: the runner could not be moved to " + cpu_name(cpus[0]) + ".";
    std::copy(cpus.begin(), cpus.end(), g_cpu);
    if (std::all_of(cpus.begin(), cpus.end(), [&](int c) { return c == cpus[0]; }))
        return "Pinned: every process of a measurement (the runner as the PC's side, the daemon, socat or the "
               "minimal responder, the server pump, the log reader) on " + cpu_name(cpus[0]) + how + ".";
    return "Pinned: the runner (the PC's side) on " + cpu_name(g_cpu[0]) + ", the daemon, socat or the minimal "
           "responder on " + cpu_name(g_cpu[1]) + ", the server pump on " + cpu_name(g_cpu[2]) +
           ", the daemon's log reader (--log pipe) on " + cpu_name(g_cpu[3]) + how + ".";
}

int cpu_of(Role role) { return g_cpu[static_cast<int>(role)]; }
bool pinned() { return g_cpu[0] >= 0; }

// Takes the vector by value, so sorting leaves the caller's order alone. An even count averages
// the middle pair: 1, 2, 3, 10 has m = 2 and gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

bool running_as_root() { return geteuid() == 0; }

std::string self_path() {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned count.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw std::runtime_error("cannot find the runner's own path");
    return std::string(buf, static_cast<size_t>(n));
}

std::string bin_dir() { return fs::path(self_path()).parent_path().string(); }

// ---- Root -------------------------------------------------------------------

namespace {

// Roots live in memory when there is room (the debug-on relay writes a log
// as large as what it relays): a disk's writeback of one run's log would
// fall on the next measurement.
const char* root_parent() {
    struct statvfs vfs {};
    // Asks for 2 GiB available to unprivileged users. The cast makes the product 64 bits wide, so
    // it cannot wrap where the fields are narrower.
    if (statvfs("/dev/shm", &vfs) == 0 &&
        static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize >= (2ULL << 30))
        return "/dev/shm";
    return "/tmp";
}

}  // namespace

const char* root_location() { return root_parent(); }

// Makes the directory first and then the tree inside it, parents before the files and links they
// hold. Directories come from mkdirs, because write does not create missing parents.
Root::Root() {
    std::string tmpl = std::string(root_parent()) + "/vb.XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    // mkdtemp makes the directory with mode 0700, which would shut out children that run as
    // another user.
    chmod(path_.c_str(), 0755);
    // The server pump and socat run as the system user: they create and
    // reach sockets in "data".
    mkdirs("data", 01777);
    for (const char* dir : {"proc", "system/bin", varn_paths::rel::kProfileFolder, "sys/class/power_supply/battery", "sdcard"})
        mkdirs(dir);
    mkdirs(varn_paths::rel::kAppFolder, 0777);
    fs::create_symlink("/bin/sh", at(varn_paths::rel::kShell));
    write(varn_paths::rel::kPropertyStore, "");
    write(varn_paths::rel::kPropertyLock, "", 0666);
    write(varn_paths::rel::kMountsFile, "");
    write(varn_paths::rel::kBatteryCapacityFile, "85\n");
    if (access((bin_dir() + "/am").c_str(), X_OK) == 0) fs::copy_file(bin_dir() + "/am", at("system/bin/am"));
}

Root::~Root() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string Root::at(std::string_view rel) const {
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    return path_ + "/" + std::string(rel);
}

// Replaces a file in one step: the content goes to a ".tmp" neighbour, which gets its mode and is
// then renamed over the target. A process reading the path meanwhile finds the old file or the new
// one, and never a wrong mode.
void Root::write(std::string_view rel, std::string_view content, mode_t mode) const {
    std::string p = at(rel), tmp = p + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) throw std::runtime_error("cannot write " + p);
    }
    chmod(tmp.c_str(), mode);
    fs::rename(tmp, p);
}

void Root::mkdirs(std::string_view rel, mode_t mode) const {
    fs::create_directories(at(rel));
    // The mode passed at creation would be cut by the umask, so it is set afterwards. Only the
    // last directory of the path gets it; parents made on the way keep the default.
    chmod(at(rel).c_str(), mode);
}

void Root::list_process(pid_t pid) const {
    fs::create_symlink("/proc/" + std::to_string(pid), at("proc/" + std::to_string(pid)));
}

// ---- sockets ----------------------------------------------------------------

namespace {

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly shorter than the field, so that one byte stays for the terminating zero, which the
    // zeroed struct already holds.
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    return addr;
}

bool wait_readable(int fd, int timeout_ms) {
    struct pollfd p {fd, POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        // poll also returns a positive count for a hang-up or an error, so "readable" can mean
        // that the next read reports the end.
        return r > 0;
    }
}

}  // namespace

UniqueFd listen_unix(const std::string& path) {
    std::string error;
    UniqueFd fd = varn_peer::listen_local(path, error, 8);
    if (!fd) throw std::runtime_error(error);
    return fd;
}

// Retries every millisecond until the deadline, because the listener may belong to a process that
// is still starting. Each try uses a fresh socket, and at least one is made even with a time-out
// of 0. An empty UniqueFd means nobody answered.
UniqueFd connect_unix(const std::string& path, int timeout_ms) {
    sockaddr_un addr = unix_address(path);
    double deadline = now_s() + timeout_ms / 1000.0;
    for (;;) {
        UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd && connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (now_s() >= deadline) return UniqueFd();
        sleep_ms(1);
    }
}

UniqueFd accept_for(int listen_fd, int timeout_ms) { return varn_peer::accept_within(listen_fd, std::chrono::milliseconds(timeout_ms)); }

bool write_all(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into a false return instead of SIGPIPE. It works on sockets alone, so pipes need
        // write().
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void set_receive_timeout(int fd, int timeout_ms) {
    // 1500 ms becomes 1 s and 500000 µs. The setting stays with the socket, and a value of 0 would
    // mean waiting without limit.
    struct timeval tv {timeout_ms / 1000, static_cast<suseconds_t>(timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

ssize_t read_blocking(int fd, void* data, size_t n) {
    for (;;) {
        ssize_t r = read(fd, data, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

ssize_t read_some(int fd, void* data, size_t n, int timeout_ms) {
    if (!wait_readable(fd, timeout_ms)) return -1;
    for (;;) {
        ssize_t r = read(fd, data, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// The time-out applies to each receive and not to the whole, so data that trickles in can take
// longer than timeout_ms. On false, the part already received has been consumed.
bool read_exact(int fd, void* data, size_t n, int timeout_ms) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t r = read_some(fd, p, n, timeout_ms);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

std::string read_quiet(int fd, int quiet_ms, int limit_ms) {
    std::string out;
    char buf[8192];
    double deadline = now_s() + limit_ms / 1000.0;
    // The limit is checked between receives, so the call can overrun it by up to quiet_ms.
    while (now_s() < deadline) {
        ssize_t r = read_some(fd, buf, sizeof buf, quiet_ms);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

std::string read_line(int fd, int timeout_ms) {
    std::string line;
    double deadline = now_s() + timeout_ms / 1000.0;
    char c;
    while (now_s() < deadline) {
        // The remaining time is rounded up by 1 ms, so 0.4 ms left still waits instead of becoming
        // a zero time-out. Reading single bytes keeps whatever follows the newline in the pipe for
        // the next call.
        int left = static_cast<int>((deadline - now_s()) * 1000) + 1;
        if (read_some(fd, &c, 1, left) != 1) return "";
        if (c == '\n') return line;
        line += c;
    }
    return "";
}

// ---- children -----------------------------------------------------------------

Child::Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        if (pid_ > 0) stop(SIGKILL);
        pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
}

Child::~Child() {
    if (pid_ > 0) stop(SIGKILL);
}

int Child::wait_for(int timeout_ms) {
    if (pid_ <= 0) return -1;
    double deadline = now_s() + timeout_ms / 1000.0;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        // ECHILD means there is nothing left to collect and counts as ended, with status 0.
        // Clearing pid_ keeps later calls from signalling a number the system may have given to
        // another process.
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            pid_ = -1;
            return st;
        }
        if (now_s() >= deadline) return -1;
        sleep_ms(2);
    }
}

int Child::stop(int signo, int timeout_ms) {
    if (pid_ <= 0) return -1;
    kill(pid_, signo);
    int st = wait_for(timeout_ms);
    // wait_for clears pid_ once the child is collected, so a pid_ still set means the time ran
    // out.
    if (st == -1 && pid_ > 0) {
        kill(pid_, SIGKILL);
        st = wait_for(5000);
    }
    return st;
}

Child Child::adopt(pid_t pid) {
    Child c;
    c.pid_ = pid;
    return c;
}

// Forks and runs the program with exactly the descriptors, environment, CPU and user that Launch
// names. Strings and pointer arrays are built before the fork, so the child has little left to do
// but system calls. The caller gets a Child even when exec fails; that shows later as exit code
// 127, or 126 for a refused directory or user.
Child Child::spawn(const Launch& launch) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        std::string key = kv.substr(0, kv.find('='));
        // An inherited variable that Launch replaces is left out, because with two entries of one
        // name the old one, coming first, would usually be found.
        if (!launch.env.count(key)) env_strings.push_back(kv);
    }
    for (const auto& [k, v] : launch.env) env_strings.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    std::vector<std::string> args = launch.argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    Child c;
    c.pid_ = fork();
    if (c.pid_ < 0) throw std::runtime_error("fork failed");
    if (c.pid_ == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        // dup2 clears close-on-exec on the copy, so these three survive exec while the O_CLOEXEC
        // originals are closed by it.
        dup2(launch.stdin_fd >= 0 ? launch.stdin_fd : null_fd, STDIN_FILENO);
        dup2(launch.stdout_fd >= 0 ? launch.stdout_fd : null_fd, STDOUT_FILENO);
        dup2(launch.stderr_fd >= 0 ? launch.stderr_fd : null_fd, STDERR_FILENO);
        signal(SIGPIPE, SIG_DFL);
        // A forked child inherits the runner's CPU, so each one has to be moved to the CPU of its
        // own role.
        if (int cpu = cpu_of(launch.role); cpu >= 0) pin_to(cpu);
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(126);
        // The group changes first: once setuid has given up root, setgid would be refused. The
        // same number serves as user and group.
        if (launch.uid && geteuid() == 0 && (setgid(*launch.uid) != 0 || setuid(*launch.uid) != 0)) _exit(126);
        execvpe(argv[0], argv.data(), envp.data());
        // _exit skips the runner's exit handlers and the flushing of stdio buffers copied by the
        // fork.
        _exit(127);
    }
    return c;
}

UniqueFd log_drain(Child& drain) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The reader must drop its own copy of the write end, or its read would never report the
        // end and the process would not finish.
        write_end.reset();
        if (int cpu = cpu_of(Role::LogReader); cpu >= 0) pin_to(cpu);
        static char buf[65536];
        while (read(read_end.get(), buf, sizeof buf) > 0) {
        }
        _exit(0);
    }
    drain = Child::adopt(pid);
    return write_end;
}

LogSink g_log_sink = LogSink::File;

const char* log_sink_name() {
    switch (g_log_sink) {
    case LogSink::Drain: return "a reading process (pipe)";
    case LogSink::File: return "a file in the phone root";
    case LogSink::Null: return "/dev/null";
    }
    return "?";
}

Daemon Daemon::start(const Root& root, int log_fd, const std::string& prefix,
                     const std::map<std::string, std::string>& env) {
    Daemon d;
    UniqueFd sink;
    if (log_fd < 0) {
        // The sink closes when start returns. The daemon then holds the write end as its stderr,
        // and the draining process ends after it.
        if (g_log_sink == LogSink::Drain) sink = log_drain(d.drain);
        else if (g_log_sink == LogSink::File)
            sink.reset(open(root.at("varnd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        else sink.reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
        log_fd = sink.get();
    }
    Child::Launch launch;
    // VARN_BENCH_DAEMON_PREFIX runs the daemon under a profiler ("strace -f -c -o FILE", "perf record -g -o FILE").
    std::string words_text = prefix;
    if (const char* env_prefix = getenv("VARN_BENCH_DAEMON_PREFIX"); words_text.empty() && env_prefix)
        words_text = env_prefix;
    std::istringstream words(words_text);
    // Words are split at white space with no quoting, so an argument of the prefix cannot contain
    // a space.
    for (std::string w; words >> w;) launch.argv.push_back(w);
    d.wrapped = !launch.argv.empty();
    launch.argv.push_back(bin_dir() + "/varnd");
    launch.cwd = root.path();
    launch.env = {{"VARN_ROOT", root.path()}, {"PATH", root.at("system/bin") + ":/usr/bin:/bin"}};
    // The caller's entries are applied last and so override VARN_ROOT and PATH.
    for (const auto& [k, v] : env) launch.env[k] = v;
    launch.stderr_fd = log_fd;
    launch.role = Role::Middle;
    d.process = Child::spawn(launch);
    return d;
}

namespace {

// Parent and name of a process, from /proc/<pid>/stat.
bool parent_and_name(pid_t pid, pid_t& parent, std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    // The name stands in parentheses and may itself hold spaces or parentheses, so it runs from
    // the first '(' to the last ')'. In "12 (a b) S 7", close + 2 lands on "S", and the parent is
    // 7.
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return false;
    name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    rest >> state >> parent;
    return true;
}

}  // namespace

// Without a wrapper this is the child itself. With one, /proc is searched for a process named
// varnd whose chain of parents leads to the wrapper, so that another varnd on the machine is not
// taken. The result is kept for later calls, and the search gives up after five seconds.
pid_t Daemon::pid() {
    if (!wrapped) return process.pid();
    if (daemon_pid_ > 0) return daemon_pid_;
    const pid_t top = process.pid();
    // The wrapper starts the daemon a moment after its own start.
    for (double deadline = now_s() + 5; now_s() < deadline; sleep_ms(5)) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            pid_t p = static_cast<pid_t>(atoi(entry.path().filename().c_str()));
            pid_t parent = 0;
            std::string name;
            if (p <= 0 || !parent_and_name(p, parent, name) || name != "varnd") continue;
            for (pid_t up = parent; up > 1;) {  // a descendant of the wrapper?
                if (up == top) return daemon_pid_ = p;
                std::string n;
                // `up` is both input and output: the pid goes in by value, and the parent comes
                // back in the same variable, one step up the tree.
                if (!parent_and_name(up, up, n)) break;
            }
        }
    }
    return -1;
}

int Daemon::stop(int signo) {
    if (!process) return -1;
    if (!wrapped) return process.stop(signo);
    // Found before signalling, because the signal must reach the daemon and not the wrapper. The
    // same number is needed again if the wait runs out.
    pid_t p = pid();
    if (p > 0) kill(p, signo);
    // The wrapper ends with the daemon; a profiler writing its report takes a while.
    int st = process.wait_for(60000);
    if (st == -1) {
        if (p > 0) kill(p, SIGKILL);
        st = process.stop(SIGKILL);
    }
    return st;
}

Daemon& Daemon::operator=(Daemon&& o) noexcept {
    if (this != &o) {
        // Ends the daemon held so far before its members are replaced; wrapped and daemon_pid_
        // still describe that one here.
        stop(SIGKILL);
        process = std::move(o.process);
        drain = std::move(o.drain);
        wrapped = o.wrapped;
        daemon_pid_ = std::exchange(o.daemon_pid_, -1);
    }
    return *this;
}

Daemon::~Daemon() { stop(SIGKILL); }

Smaps read_smaps_rollup(pid_t pid) {
    Smaps s;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        // Lines whose second word is no number, such as the address range at the top, are skipped.
        // When the file cannot be read, both figures stay -1.
        if (!(words >> key >> value)) continue;
        if (key == "Rss:") s.rss_kib = value;
        else if (key == "Private_Dirty:") s.private_dirty_kib = value;
    }
    return s;
}

const char* pattern() {
    static char p[kChunk + 1];
    // A static array starts zeroed and the alphabet holds no zero byte, so an empty first byte
    // means not yet filled. The extra byte stays zero and ends the string.
    if (!p[0]) {
        static const char alphabet[] = "0123456789bcdefghijklmnopqrstuvwxyz";
        for (size_t i = 0; i < kChunk; ++i) p[i] = alphabet[i % (sizeof alphabet - 1)];
    }
    return p;
}

}  // namespace bench
