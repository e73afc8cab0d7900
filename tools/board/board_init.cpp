// varn-board-init: process 1 of the emulated ARM board, playing the phone's
// init. It loads the board's modules, mounts /proc (hidepid=2, as the
// handset), /sys, /dev and the phone root the host shares (virtio 9p, at the
// same path as on the host, named by "varn.root=" on the kernel's command
// line), lays the guest's own parts over it (the sockets' folder /data and
// system/bin with the board's programs), sets the boot property, and starts
// the phone's services: the data-router peer and the OBEX server as the
// system user, the companion apps' receivers and the daemon as root, which
// drops its own privileges. A service that ends is started again a second
// later.
//
// The host's control port ("varn.ctl") takes one command a line and gets
// one line back:
//   status          "OK varnd=N lqrduxel=N peer=N receivers=N link=... daemon=... pc=... client=N"
//   drop, restore   the data-router peer's own commands, its answer
//   shell COMMAND   runs COMMAND with /bin/sh as root in the root, at most
//                   60 s: "OK exit=N output=TEXT", TEXT escaped on one line
//                   (\\, \n, \r, \t, \xHH for other control bytes)
//   stop            "OK stopping"; the services are stopped and the board
//                   powers off
// Before any command it writes "BOOTED" once the services have started.
// Its own messages and the kernel's go to the console (the host's board.log).
//
// With a policy in /board/sepolicy (and the kernel's "security=selinux") it
// boots in two stages, as the platform's init does: the first, in the
// kernel's domain, loads the policy, mounts, labels the board's files from
// its file_contexts (the shared root's folders are mounted with their
// labels: 9p keeps none) and runs /init again (init_exec:
// the kernel's transition into init); the second enforces, then starts the
// services, each through its program's label (init_daemon_domain: the
// daemon in varnd). Every SELinux denial the kernel logs is also appended
// to ROOT/selinux.log.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "board_selinux.h"
#include "platform/unique_fd.h"
#include "peer_control.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uid_t kSystemUid = 1000;
constexpr char kBoardBin[] = "/board/bin";
constexpr char kShare[] = "/board/share";  // the host's phone root, without the guest's parts over it
constexpr size_t kShellOutputMax = 1 << 20;

using Fd = UniqueFd;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    char line[512];
    int n = snprintf(line, sizeof line, "board-init: ");
    va_list ap;
    va_start(ap, fmt);
    n += vsnprintf(line + n, sizeof line - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
    if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
    line[n++] = '\n';
    if (write(STDERR_FILENO, line, static_cast<size_t>(n)) < 0) {
        // The console is gone: nowhere to say it.
    }
}

using board::read_file;

bool write_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 2000) > 0) continue;
        }
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

void mkdirs(const std::string& path, mode_t mode = 0755) {
    for (size_t slash = 1; slash != std::string::npos;) {
        slash = path.find('/', slash + 1);
        mkdir(path.substr(0, slash).c_str(), mode);
    }
}

bool mount_or_say(const char* src, const std::string& target, const char* type, unsigned long flags, const char* data) {
    if (mount(src, target.c_str(), type, flags, data) == 0) return true;
    say("cannot mount %s on %s: %s", type ? type : src, target.c_str(), strerror(errno));
    return false;
}

// The board's modules, in the order of /lib/modules/modules.list.
void load_modules() {
    std::string list = read_file("/lib/modules/modules.list");
    size_t start = 0;
    for (size_t nl; (nl = list.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string name = list.substr(start, nl - start);
        if (name.empty()) continue;
        Fd fd(open(("/lib/modules/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || (syscall(SYS_finit_module, fd.get(), "", 0) != 0 && errno != EEXIST))
            say("cannot load %s: %s", name.c_str(), strerror(errno));
    }
}

// "varn.root=PATH" from the kernel's command line.
std::string kernel_argument(const std::string& name) {
    std::string cmdline = read_file("/proc/cmdline");
    std::string key = name + "=";
    for (size_t pos = 0; (pos = cmdline.find(key, pos)) != std::string::npos; pos += key.size()) {
        if (pos > 0 && cmdline[pos - 1] != ' ') continue;
        size_t end = cmdline.find_first_of(" \n", pos);
        return cmdline.substr(pos + key.size(), end == std::string::npos ? std::string::npos : end - pos - key.size());
    }
    return "";
}

// The virtio console port the host named `name` ("/dev/vport0p1").
std::string port_named(const std::string& name) {
    DIR* d = opendir("/sys/class/virtio-ports");
    std::string found;
    if (!d) return found;
    for (dirent* e; (e = readdir(d));) {
        std::string port = e->d_name;
        if (port[0] == '.') continue;
        std::string n = read_file("/sys/class/virtio-ports/" + port + "/name");
        while (!n.empty() && n.back() == '\n') n.pop_back();
        if (n == name) found = "/dev/" + port;
    }
    closedir(d);
    return found;
}

// The pointers execve takes, into `words` (which must outlive them).
std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> out;
    for (auto& w : words) out.push_back(w.data());
    out.push_back(nullptr);
    return out;
}

// A child's start: a session of its own (its process group is ended with
// it), every signal unblocked.
void become_child() {
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

struct Service {
    std::string name, program, log;
    std::vector<std::string> args;
    bool system_user = false;
    bool pipes = false;  // standard input and output to us (the peer's commands)
    pid_t pid = -1;
    Clock::time_point restart_at{};
    bool listed = false;  // linked in the root's proc/ (the OBEX server, which the daemon looks for there)
};

class Init {
public:
    // The first stage: mounts, modules, the phone root. The second: the
    // host's ports, the services. With SELinux the two are run by two
    // executions of /init, in the kernel's domain and then in init's.
    bool prepare(bool selinux);
    bool find_root();
    bool label_files();
    // With SELinux: the root's folders that need a label of their own,
    // mounted from their own shares with it, and the single kernel files
    // copied in and labelled.
    bool mount_labelled_shares();
    bool start(bool selinux);
    [[noreturn]] void serve();

private:
    void start(Service& s);
    // `log_from`: the service's log size before it started.
    void started(Service& s, off_t log_from);
    void reap();
    std::string command(const std::string& line);
    std::string peer_command(const std::string& cmd);
    std::string shell(const std::string& cmd);
    void stop_all();
    std::vector<std::string> environment() const;

    std::string root_;
    bool stopping_ = false;
    bool selinux_ = false;
    board::FileContexts contexts_;
    Fd kmsg_;
    std::string kmsg_buf_;
    void pump_denials();
    Fd ctl_, sig_, peer_in_, peer_out_;
    std::string peer_buf_;
    Service peer_{"varn-sim-peer", "", "drpeer.log"};
    Service receivers_{"receivers", "", "apps.log"};
    Service obex_{"lqrduxel", "", "lqrduxel.log"};
    Service daemon_{"varnd", "", "varnd.log"};
    std::vector<Service*> services_{&peer_, &receivers_, &obex_, &daemon_};
};

std::vector<std::string> Init::environment() const {
    return {"VARN_ROOT=" + root_, "PATH=" + root_ + "/system/bin:" + kBoardBin + ":/bin", "HOME=/", "TMPDIR=/tmp"};
}

bool Init::find_root() {
    root_ = kernel_argument("varn.root");
    if (root_.empty() || root_[0] != '/') {
        say("no phone root on the kernel's command line (varn.root=PATH)");
        return false;
    }
    return true;
}

bool Init::prepare(bool selinux) {
    selinux_ = selinux;
    mkdir("/proc", 0555);
    mkdir("/sys", 0555);
    mount_or_say("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2");
    mount_or_say("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    mkdir("/tmp", 01777);
    mount_or_say("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    // A handset's /data, which the phone's own programs do not use here:
    // everything of theirs is below the shared root.
    mkdir("/data", 0771);
    mount_or_say("tmpfs", "/data", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0771,uid=1000,gid=1000");
    load_modules();
    // busybox's commands for the shell (dash), beside it in /bin.
    if (pid_t pid = fork(); pid == 0) {
        execl("/bin/busybox", "busybox", "--install", "-s", "/bin", static_cast<char*>(nullptr));
        _exit(127);
    } else if (pid > 0) {
        waitpid(pid, nullptr, 0);
    }

    if (!find_root()) return false;
    // With SELinux the policy comes first: the shares are mounted with
    // their labels, which only a loaded policy takes.
    std::string root_context;
    if (selinux_) {
        std::string error;
        if (!board::load_policy("/board/sepolicy/policy.bin", error)) {
            say("%s", error.c_str());
            return false;
        }
        if (!contexts_.load("/board/sepolicy/file_contexts")) {
            say("cannot read /board/sepolicy/file_contexts");
            return false;
        }
        root_context = ",context=\"u:object_r:board_root_file:s0\"";
    }
    mkdirs(kShare);
    if (!mount_or_say("phone", kShare, "9p", MS_NOSUID | MS_NODEV,
                      ("trans=virtio,version=9p2000.L,msize=262144" + root_context).c_str()))
        return false;
    mkdirs(root_);
    if (!mount_or_say(kShare, root_, nullptr, MS_BIND, nullptr)) return false;
    // Sockets cannot live on the shared folder: the root's data/ is the
    // guest's own, with each of the shared data/'s folders bound into it.
    std::string data = root_ + "/data";
    if (!mount_or_say("tmpfs", data, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0771,uid=1000,gid=1000")) return false;
    if (DIR* d = opendir((std::string(kShare) + "/data").c_str())) {
        for (dirent* e; (e = readdir(d));) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string from = std::string(kShare) + "/data/" + name, to = data + "/" + name;
            struct stat st {};
            if (lstat(from.c_str(), &st) != 0 || S_ISSOCK(st.st_mode) || S_ISLNK(st.st_mode)) continue;
            if (S_ISDIR(st.st_mode)) mkdir(to.c_str(), 0755);
            else close(open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            mount_or_say(from.c_str(), to, nullptr, MS_BIND, nullptr);
        }
        closedir(d);
    }
    if (selinux_ && !mount_labelled_shares()) return false;
    // The root's proc/ lists a process by a link to ../.host/proc/PID, and
    // .host/proc is the host's link to /proc, which is the board's here. A
    // root shared without its owners (a host that is not root) cannot show
    // the host's own links: the board makes one it can read.
    char target[16];
    std::string host_proc = root_ + "/.host/proc";
    if (readlink(host_proc.c_str(), target, sizeof target) < 0) {
        mkdirs(root_ + "/.host");
        unlink(host_proc.c_str());
        if (symlink("/proc", host_proc.c_str()) != 0) say("cannot link %s: %s", host_proc.c_str(), strerror(errno));
    }
    // The system user's folders, as the handset has them: the OBEX server
    // keeps the PC's files in /sdcard, the companion apps (and the simulated
    // am in their name) write their answers in their own folders.
    for (const char* rel : {"sdcard", "data/data/com.qel.android.Varn", "data/data/com.qel.android.app.varnwifi"}) {
        std::string at = root_ + "/" + rel;
        if (access(at.c_str(), F_OK) == 0 && chown(at.c_str(), kSystemUid, kSystemUid) != 0)
            say("cannot give %s to the system user: %s", at.c_str(), strerror(errno));
    }
    // The board's own programs (ARM) where the host's copies are.
    mkdirs(root_ + "/system/bin");
    mount_or_say(kBoardBin, root_ + "/system/bin", nullptr, MS_BIND, nullptr);
    return true;
}

// /board/sepolicy/shares.list: "TAG FOLDER" a line, a folder below the root
// that the host shares on its own (parents before their folders).
bool Init::mount_labelled_shares() {
    std::string list = read_file("/board/sepolicy/shares.list");
    size_t start = 0;
    for (size_t nl; (nl = list.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = list.substr(start, nl - start);
        size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        std::string tag = line.substr(0, sp), folder = line.substr(sp + 1);
        std::string context = contexts_.lookup("/" + folder, S_IFDIR);
        if (context.empty()) {
            say("no label for /%s", folder.c_str());
            return false;
        }
        std::string at = root_ + "/" + folder;
        mkdirs(at);
        std::string options = "trans=virtio,version=9p2000.L,msize=262144,context=\"" + context + "\"";
        if (!mount_or_say(tag.c_str(), at, "9p", MS_NOSUID | MS_NODEV, options.c_str())) return false;
    }
    // The kernel's single files, each with a label of its own: copies.
    mkdirs("/tmp/.board-files");
    for (const char* rel : {"sys/power/state", "sys/block/mmcblk0/device/cid", "sys/block/mmcblk0/device/name"}) {
        std::string at = root_ + "/" + rel;
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::string name = rel;
        for (char& c : name)
            if (c == '/') c = '_';
        std::string copy = "/tmp/.board-files/" + name;
        Fd out(open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
        if (!out || !write_all(out.get(), read_file(at))) return false;
        out.reset();
        if (!mount_or_say(copy.c_str(), at, nullptr, MS_BIND, nullptr)) return false;
    }
    return true;
}

// The board's own files by their paths, the phone root's by their paths
// below the root (the handset's), its system/bin being the board's.
bool Init::label_files() {
    std::string errors;
    // Of the root, what is the board's own: data/ (its sockets' folder) and
    // the kernel's single files; the shares have their labels.
    int n = 0;
    for (const char* rel : {"data", "sys/power/state", "sys/block/mmcblk0/device/cid", "sys/block/mmcblk0/device/name"}) {
        std::string at = root_ + "/" + rel;
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0) continue;
        std::string context = contexts_.lookup("/" + std::string(rel), st.st_mode);
        if (context.empty()) errors += at + ": no label\n";
        else if (lsetxattr(at.c_str(), "security.selinux", context.c_str(), context.size() + 1, 0) == 0) ++n;
        else errors += at + " (" + context + "): " + strerror(errno) + "\n";
    }
    for (const char* top : {"/init", "/bin", "/lib", "/board", "/dev"}) n += contexts_.label(top, top, {kShare}, errors);
    if (!errors.empty()) say("cannot label:\n%s", errors.c_str());
    say("%d files labelled", n);
    return errors.empty();
}

bool Init::start(bool selinux) {
    selinux_ = selinux;
    std::string ctl = port_named("varn.ctl"), pc = port_named("varn.pc");
    if (ctl.empty() || pc.empty()) {
        say("the host's ports are missing (varn.ctl: %s, varn.pc: %s)", ctl.c_str(), pc.c_str());
        return false;
    }
    ctl_.reset(open(ctl.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    // The data-router peer, as the system user, owns the PC's port.
    if (chown(pc.c_str(), kSystemUid, kSystemUid) != 0) say("cannot give %s to the system user: %s", pc.c_str(), strerror(errno));
    if (!ctl_) {
        say("cannot open %s: %s", ctl.c_str(), strerror(errno));
        return false;
    }

    if (selinux_) {
        // Denials are logged whatever their rate.
        Fd limit(open("/proc/sys/kernel/printk_ratelimit", O_WRONLY | O_CLOEXEC));
        if (!limit || write(limit.get(), "0", 1) != 1) say("cannot lift the kernel log's rate limit");
        kmsg_.reset(open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        std::string error;
        if (!board::enforce(error)) {
            say("%s", error.c_str());
            return false;
        }
        say("SELinux enforcing; init runs in %s", board::current_context().c_str());
        pump_denials();
    }

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    sig_.reset(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));

    std::string bin = root_ + "/system/bin/";
    peer_.program = std::string(kBoardBin) + "/varn-sim-peer";
    peer_.args = {root_, "--pc-device", pc};
    peer_.system_user = true;
    peer_.pipes = true;
    receivers_.program = bin + "am";
    receivers_.args = {"receivers"};
    obex_.program = std::string(kBoardBin) + "/lqrduxel";
    obex_.system_user = true;
    obex_.listed = true;
    daemon_.program = std::string(kBoardBin) + "/varnd";
    for (Service* s : services_) {
        if (access(s->program.c_str(), X_OK) != 0) {
            if (s == &obex_) continue;  // not built: syncs are not served
            say("%s is missing", s->program.c_str());
            return false;
        }
        start(*s);
    }
    // The boot is complete once the services run, as the platform's init says.
    pid_t setprop = fork();
    if (setprop == 0) {
        std::vector<std::string> env = environment();
        std::vector<char*> envp = pointers(env);
        if (chdir(root_.c_str()) != 0) _exit(127);
        std::string program = bin + "setprop";
        execle(program.c_str(), "setprop", "sys.boot_completed", "1", static_cast<char*>(nullptr), envp.data());
        _exit(127);
    }
    if (setprop > 0) waitpid(setprop, nullptr, 0);
    say("booted: phone root %s", root_.c_str());
    write_all(ctl_.get(), "BOOTED\n");
    return true;
}

void Init::start(Service& s) {
    Fd log(open((root_ + "/" + s.log).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    struct stat log_st {};
    off_t log_from = log && fstat(log.get(), &log_st) == 0 ? log_st.st_size : 0;
    Fd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (s.pipes && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) return;
    Fd in_r(in[0]), in_w(in[1]), out_r(out[0]), out_w(out[1]);
    std::vector<std::string> env = environment(), argv{s.program};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    std::vector<char*> envp = pointers(env), args = pointers(argv);
    pid_t pid = fork();
    if (pid == 0) {
        become_child();
        int err = log ? log.get() : null_fd.get();
        dup2(s.pipes ? in_r.get() : null_fd.get(), STDIN_FILENO);
        dup2(s.pipes ? out_w.get() : err, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (chdir(root_.c_str()) != 0) _exit(127);
        if (s.system_user && (setgroups(0, nullptr) != 0 || setgid(kSystemUid) != 0 || setuid(kSystemUid) != 0)) _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    if (pid < 0) {
        say("cannot start %s: %s", s.name.c_str(), strerror(errno));
        s.restart_at = Clock::now() + 1s;
        return;
    }
    s.pid = pid;
    s.restart_at = {};
    if (s.pipes) {
        peer_in_ = std::move(in_w);
        peer_out_ = std::move(out_r);
        peer_buf_.clear();
    }
    started(s, log_from);
}

// Waits, within a bound, until a new service is ready for the others: the
// peer once it listens, the receivers once their socket is there, the OBEX
// server once it takes its signals (a wake-up before then would end it).
void Init::started(Service& s, off_t log_from) {
    auto deadline = Clock::now() + 20s;
    if (&s == &peer_) {
        std::string hello;
        while (Clock::now() < deadline && hello.find("READY\n") == std::string::npos &&
               hello.find("ERROR") == std::string::npos) {
            pollfd p{peer_out_.get(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            ssize_t n = read(peer_out_.get(), buf, sizeof buf);
            if (n <= 0) break;
            hello.append(buf, static_cast<size_t>(n));
        }
        if (hello.find("READY\n") == std::string::npos) say("the data-router peer did not start: %s", hello.c_str());
    } else if (&s == &receivers_) {
        std::string sock = root_ + "/data/.app_receivers";
        while (Clock::now() < deadline && access(sock.c_str(), F_OK) != 0) usleep(10000);
    } else if (&s == &obex_) {
        std::string link = root_ + "/proc/" + std::to_string(s.pid);
        unlink(link.c_str());
        if (symlink(("../.host/proc/" + std::to_string(s.pid)).c_str(), link.c_str()) != 0)
            say("cannot list %s in %s/proc: %s", s.name.c_str(), root_.c_str(), strerror(errno));
        // What it writes from its start on, read as it comes.
        Fd log(open((root_ + "/" + s.log).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        std::string written;
        if (log) lseek(log.get(), log_from, SEEK_SET);
        while (log && Clock::now() < deadline && s.pid > 0) {
            struct stat st {};
            if (fstat(log.get(), &st) == 0 && st.st_size < lseek(log.get(), 0, SEEK_CUR)) lseek(log.get(), 0, SEEK_SET);  // rotated
            char buf[4096];
            for (ssize_t n; (n = read(log.get(), buf, sizeof buf)) > 0;) written.append(buf, static_cast<size_t>(n));
            if (written.find("waiting for SIGUSR1") != std::string::npos) break;
            usleep(10000);
            reap();
        }
    }
}

void Init::reap() {
    int status;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
        for (Service* s : services_) {
            if (s->pid != pid) continue;
            s->pid = -1;
            if (s->listed) unlink((root_ + "/proc/" + std::to_string(pid)).c_str());
            if (s == &peer_) {
                peer_in_.reset();
                peer_out_.reset();
            }
            const char* again = stopping_ ? "" : "; starting it again in a second";
            if (WIFEXITED(status)) say("%s ended (exit status %d)%s", s->name.c_str(), WEXITSTATUS(status), again);
            else say("%s ended (signal %d)%s", s->name.c_str(), WTERMSIG(status), again);
            if (!stopping_) s->restart_at = Clock::now() + 1s;
        }
    }
}

std::string Init::peer_command(const std::string& cmd) {
    if (!peer_in_) return "ERROR the data-router peer is not running";
    return varn_peer_control::ask(peer_in_.get(), peer_out_.get(), peer_buf_, cmd);
}

std::string escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string Init::shell(const std::string& cmd) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return std::string("ERROR pipe: ") + strerror(errno);
    Fd r(out[0]), w(out[1]);
    std::vector<std::string> env = environment();
    std::vector<char*> envp = pointers(env);
    pid_t pid = fork();
    if (pid == 0) {
        become_child();
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        dup2(w.get(), STDOUT_FILENO);
        dup2(w.get(), STDERR_FILENO);
        if (chdir(root_.c_str()) != 0) _exit(127);
        // The host's commands run in a domain of the board's, not init's.
        if (selinux_ && !board::exec_context("u:r:board_shell:s0")) _exit(126);
        execle("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr), envp.data());
        _exit(127);
    }
    w.reset();
    if (pid < 0) return std::string("ERROR fork: ") + strerror(errno);
    std::string output;
    bool truncated = false;
    auto deadline = Clock::now() + 60s;
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) break;
        pollfd p{r.get(), POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        char buf[4096];
        ssize_t n = read(r.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (output.size() < kShellOutputMax) output.append(buf, static_cast<size_t>(n));
        else truncated = true;
    }
    int status = 0;
    bool timed_out = Clock::now() >= deadline;
    if (timed_out) kill(-pid, SIGKILL);
    // Our services may have ended meanwhile: collect the shell alone here,
    // the rest in the loop.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return "ERROR the command did not end within 60 s";
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return "OK exit=" + std::to_string(code) + (truncated ? " truncated" : "") + " output=" + escape(output);
}

std::string Init::command(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    std::string verb = line.substr(0, line.find(' '));
    if (verb == "status") {
        std::string peer = peer_command("status");
        std::string s = "OK varnd=" + std::to_string(daemon_.pid) + " lqrduxel=" + std::to_string(obex_.pid) +
                        " peer=" + std::to_string(peer_.pid) + " receivers=" + std::to_string(receivers_.pid);
        return s + (peer.rfind("OK ", 0) == 0 ? " " + peer.substr(3) : " link=unknown daemon=unknown");
    }
    if (verb == "drop" || verb == "restore") return peer_command(verb);
    if (verb == "shell") {
        std::string cmd = line.size() > 6 ? line.substr(6) : "";
        if (cmd.empty()) return "ERROR usage: shell COMMAND";
        return shell(cmd);
    }
    if (verb == "stop") return "OK stopping";
    return "ERROR unknown command '" + verb + "'";
}

void Init::stop_all() {
    stopping_ = true;
    for (Service* s : {&daemon_, &obex_, &receivers_, &peer_}) {
        s->restart_at = {};
        if (s->pid <= 0) continue;
        kill(s->pid, SIGTERM);
        auto deadline = Clock::now() + 3s;
        while (s->pid > 0 && Clock::now() < deadline) {
            usleep(10000);
            reap();
        }
        if (s->pid > 0) kill(-s->pid, SIGKILL), kill(s->pid, SIGKILL);
        reap();
        s->restart_at = {};
    }
    kill(-1, SIGTERM);
    usleep(200000);
    kill(-1, SIGKILL);
    sync();
}

// The kernel log's SELinux lines ("avc:": denials, and uses of the rules
// the policy audits), appended to ROOT/selinux.log.
void Init::pump_denials() {
    if (!kmsg_) return;
    std::string lines;
    char record[8192];
    for (ssize_t n; (n = read(kmsg_.get(), record, sizeof record)) != 0;) {
        if (n < 0 && errno == EPIPE) continue;  // records overwritten before they were read
        if (n < 0) break;
        std::string r(record, static_cast<size_t>(n));
        size_t text = r.find(';');
        if (text == std::string::npos || r.find("avc:", text) == std::string::npos) continue;
        lines += r.substr(text + 1);
        if (lines.back() != '\n') lines += '\n';
    }
    if (lines.empty()) return;
    Fd log(open((root_ + "/selinux.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (log) write_all(log.get(), lines);
}

void Init::serve() {
    std::string buf;
    for (;;) {
        pollfd fds[3] = {{ctl_.get(), POLLIN, 0}, {sig_.get(), POLLIN, 0}, {kmsg_.get(), POLLIN, 0}};
        poll(fds, kmsg_ ? 3 : 2, 200);
        pump_denials();
        if (fds[1].revents) {
            signalfd_siginfo si{};
            while (read(sig_.get(), &si, sizeof si) == sizeof si) {
            }
        }
        reap();
        if (fds[0].revents & POLLIN) {
            char chunk[4096];
            ssize_t n = read(ctl_.get(), chunk, sizeof chunk);
            if (n > 0) buf.append(chunk, static_cast<size_t>(n));
        } else if (fds[0].revents & POLLHUP) {
            usleep(100000);  // the host's end is not open yet (or again)
        }
        for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (line.empty()) continue;
            std::string reply = command(line);
            write_all(ctl_.get(), reply + "\n");
            if (reply == "OK stopping") {
                say("stopping the phone");
                stop_all();
                say("powering off");
                reboot(RB_POWER_OFF);
            }
        }
        auto now = Clock::now();
        for (Service* s : services_)
            if (s->pid < 0 && s->restart_at.time_since_epoch().count() && now >= s->restart_at) start(*s);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool second_stage = argc > 1 && strcmp(argv[1], "--second-stage") == 0;
    if (getpid() != 1) {
        fprintf(stderr, "varn-board-init: the emulated board's init runs as process 1 only\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    Init init;
    // Only a board with SELinux runs a second stage.
    bool selinux = second_stage;
    if (!second_stage) {
        // The console for our messages and the services' strays (an
        // initramfs made without root's rights has no device nodes of its own).
        mkdir("/dev", 0755);
        mount("devtmpfs", "/dev", "devtmpfs", MS_NOSUID, "mode=0755");
        int console = open("/dev/console", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (console >= 0) {
            dup2(console, STDOUT_FILENO);
            dup2(console, STDERR_FILENO);
            close(console);
        }
        // /proc is not mounted yet: the kernel's command line is read once it is.
        selinux = access("/board/sepolicy/policy.bin", R_OK) == 0;
        if (!init.prepare(selinux)) {
            say("the board did not boot; powering off");
            sync();
            reboot(RB_POWER_OFF);
        }
        if (selinux) {
            if (!init.label_files()) {
                say("the files could not be labelled; powering off");
                sync();
                reboot(RB_POWER_OFF);
            }
            // Again, from the file labelled init_exec: into init's domain.
            execl("/init", "/init", "--second-stage", static_cast<char*>(nullptr));
            say("cannot run /init again: %s; powering off", strerror(errno));
            reboot(RB_POWER_OFF);
        }
    } else if (!init.find_root()) {
        reboot(RB_POWER_OFF);
    }
    if (!init.start(selinux)) {
        say("the board did not boot; powering off");
        sync();
        reboot(RB_POWER_OFF);
    }
    init.serve();
}
