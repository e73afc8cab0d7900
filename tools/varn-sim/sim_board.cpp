// The emulated ARM board (--system): the phone's programs, built for 32-bit
// ARM, run under a real ARM kernel in qemu-system-arm's "virt" board, whose
// init (tools/board/board_init.cpp) plays the phone's. The host keeps:
//   - the phone root, shared with the board (virtio 9p) at the same path, so
//     that its files stay the host's to read and change (setprop, battery,
//     lock, ... work on them directly);
//   - the PC's end of the link: varn-sim-peer offers the pseudo-terminal
//     and the TCP port as for the plain phone, and takes the board's serial
//     port "varn.pc" as its daemon's end; inside the board a second peer
//     joins that port to the daemon's socket;
//   - the board's control port "varn.ctl": status, drop, restore and shell
//     are answered by the board's init.
// The board's console (its kernel and init) goes to ROOT/board.log.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace varn_sim {

namespace {

// A value in qemu's option syntax: a comma is written twice.
std::string qemu_value(const std::string& v) {
    std::string out;
    for (char c : v) out += c == ',' ? std::string(",,") : std::string(1, c);
    return out;
}

// With SELinux on the board: the root's folders that the platform's labels
// (or the board's) set apart, each shared on its own so that the board can
// mount it with its label; parents before their folders.
constexpr const char* kLabelledFolders[] = {
    "proc", "sys", "sys/class/power_supply", "sdcard", "system", "efs", "data/data", "data/data/com.qel.android.Varn",
    "data/data/com.qel.android.app.varnwifi", "data/misc", "data/misc/radio", "data/system"};

// A program run to its end: its exit status, -1 when it did not exit.
int run_program(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0) return -1;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How the board's owners and modes are kept on the shared root: as they are
// when the host's root runs qemu; else in extended attributes of the host's
// files (qemu's "mapped-xattr"), so that the board's root can still give a
// folder to the system user.
std::string share_model() { return geteuid() == 0 ? "passthrough" : "mapped-xattr"; }

// A folder of our own under /tmp (mode 0700), "varn-board.<pid>.XXXXXX",
// removed with what it holds: the boot image and the policy are made there,
// out of the root the board itself can write. One that a run killed
// outright left (its process gone, the folder ours) is removed first.
class WorkDir {
public:
    WorkDir() {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/tmp", ec)) {
            std::string name = e.path().filename().string();
            if (name.rfind("varn-board.", 0) != 0) continue;
            pid_t pid = static_cast<pid_t>(atol(name.c_str() + 11));
            struct stat st {};
            if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH && lstat(e.path().c_str(), &st) == 0 &&
                S_ISDIR(st.st_mode) && st.st_uid == geteuid())
                fs::remove_all(e.path(), ec);
        }
        std::string tmpl = "/tmp/varn-board." + std::to_string(getpid()) + ".XXXXXX";
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~WorkDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

std::string board_files_dir() {
    if (const char* env = getenv("VARN_BOARD_DIR"); env && *env) return env;
    // A build tree: scripts/setup.sh unpacks them beside the builds.
    std::string d = fs::path(self_dir() + "/../../build-armhf/board").lexically_normal().string();
    return fs::exists(d + "/vmlinuz") ? d : "";
}

std::string board_programs_dir() {
    if (const char* env = getenv("VARN_ARM_BIN"); env && *env) return env;
    std::string d = fs::path(self_dir() + "/../../build-arm/bin").lexically_normal().string();
    return access((d + "/varn-board-init").c_str(), X_OK) == 0 ? d : "";
}

// The policy's sources: the platform's (VARN_PLATFORM_SEPOLICY, else the
// folder ../shared/platform-sepolicy beside a source tree), the daemon's
// module (android/sepolicy) and the board's (tools/board/sepolicy), from
// the source tree of this build or an installation's share/varn/sepolicy
// (VARN_BOARD_SEPOLICY names another board policy).
bool board_policy_sources(std::string& platform, std::string& module, std::string& board) {
    std::string src = fs::path(self_dir() + "/../..").lexically_normal().string();
    std::string share = fs::path(self_dir() + "/../share/varn/sepolicy").lexically_normal().string();
    if (fs::exists(src + "/android/sepolicy/varnd.te")) {
        module = src + "/android/sepolicy";
        board = src + "/tools/board/sepolicy";
    } else {
        module = share + "/module";
        board = share + "/board";
    }
    if (const char* own = getenv("VARN_BOARD_SEPOLICY"); own && *own) board = own;
    const char* env = getenv("VARN_PLATFORM_SEPOLICY");
    platform = env && *env ? env : fs::path(src + "/../shared/platform-sepolicy").lexically_normal().string();
    for (const std::string& d : {platform + "/private/file_contexts", module + "/varnd.te", board + "/board.te"})
        if (!fs::exists(d)) {
            fprintf(stderr, "varn-sim: %s is not found (VARN_PLATFORM_SEPOLICY names the platform's policy)\n", d.c_str());
            return false;
        }
    return true;
}

bool Sim::start_board() {
    std::string qemu = find_in_path("qemu-system-arm");
    std::string pack = find_program("varn-board-initramfs");
    if (qemu.empty() || pack.empty()) {
        fprintf(stderr, "varn-sim: the emulated board needs qemu-system-arm in PATH and varn-board-initramfs beside varn-sim "
                        "(bash scripts/setup.sh system)\n");
        return false;
    }
    // The board's boot image, made from this run's programs.
    WorkDir work;
    if (work.path().empty()) {
        perror("varn-sim: mkdtemp");
        return false;
    }
    std::string image = work.path() + "/initramfs";
    std::vector<std::string> pack_args{pack, image, opt_.board_programs, opt_.board_files, opt_.daemon};
    if (opt_.selinux) {
        std::string platform, module, board, builder = find_program("varn-board-policy");
        if (builder.empty() || !board_policy_sources(platform, module, board)) return false;
        std::string policy_dir = work.path() + "/policy";
        std::vector<std::string> args{builder, policy_dir, platform, module, board};
        // A test's policy with one of the module's rules left out.
        if (const char* without = getenv("VARN_BOARD_POLICY_WITHOUT"); without && *without)
            args.insert(args.end(), {"--without", without});
        // Which of the module's rules the daemon uses: each use logged as granted.
        if (const char* audit = getenv("VARN_BOARD_POLICY_AUDIT"); audit && strcmp(audit, "1") == 0) args.push_back("--audit");
        if (run_program(args) != 0) {
            fprintf(stderr, "varn-sim: cannot build the board's SELinux policy\n");
            return false;
        }
        // The wireless app's folder is there on a handset (its marker file
        // comes and goes): it is shared, so it must be there from the start.
        std::string wifi = opt_.root + "/data/data/com.qel.android.app.varnwifi";
        if (mkdir(wifi.c_str(), 0771) == 0 && geteuid() == 0 && chown(wifi.c_str(), kSystemUid, kSystemUid) != 0)
            fprintf(stderr, "varn-sim: cannot give %s to the system user: %s\n", wifi.c_str(), strerror(errno));
        std::string list;
        for (const char* folder : kLabelledFolders) {
            if (!fs::is_directory(opt_.root + "/" + folder) || fs::is_symlink(opt_.root + "/" + folder)) continue;
            std::string tag = "s" + std::to_string(shares_.size());
            shares_.emplace_back(tag, opt_.root + "/" + folder);
            list += tag + " " + folder + "\n";
        }
        if (!write_file_atomic(policy_dir + "/shares.list", list)) return false;
        pack_args.push_back(policy_dir);
    }
    if (run_program(pack_args) != 0) {
        fprintf(stderr, "varn-sim: cannot pack the board's initramfs\n");
        return false;
    }
    int pc[2], ctl[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pc) != 0) return false;
    UniqueFd pc_host(pc[0]), pc_board(pc[1]);
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl) != 0) return false;
    UniqueFd ctl_host(ctl[0]), ctl_board(ctl[1]);
    // The host's half of the link, its daemon's end being the board's port.
    if (!start_peer(pc_host.get())) return false;
    pc_host.reset();

    write_file_atomic(opt_.root + "/sim.board", "emulated-arm qemu-system-arm virt\n");
    // A fresh console log (whatever the root held at that name goes: the
    // board's root could have left a link there).
    std::string console = opt_.root + "/board.log";
    unlink(console.c_str());
    std::vector<std::string> args{
        "-M", "virt", "-m", "512", "-smp", "1", "-display", "none", "-monitor", "none", "-no-reboot", "-nodefaults",
        "-chardev", "file,id=console,append=on,path=" + qemu_value(console), "-serial", "chardev:console",
        "-kernel", opt_.board_files + "/vmlinuz", "-initrd", image,
        "-append", "console=ttyAMA0 quiet panic=-1 log_buf_len=1M " +
                       std::string(opt_.selinux ? "security=selinux " : "") + "varn.root=" + opt_.root,
        "-fsdev", "local,id=phone,security_model=" + share_model() +
                      ",path=" + qemu_value(opt_.root),
        "-device", "virtio-9p-device,fsdev=phone,mount_tag=phone",
        "-device", "virtio-serial-device",
        "-chardev", "socket,id=pc,fd=3", "-device", "virtserialport,chardev=pc,name=varn.pc",
        "-chardev", "socket,id=ctl,fd=4", "-device", "virtserialport,chardev=ctl,name=varn.ctl"};
    for (const auto& [tag, path] : shares_) {
        args.insert(args.end(), {"-fsdev", "local,id=" + tag + ",security_model=" +
                                               share_model() + ",path=" + qemu_value(path),
                                 "-device", "virtio-9p-device,fsdev=" + tag + ",mount_tag=" + tag});
    }
    board_.pid = spawn(qemu, args, "board.log", false, -1, -1, {pc_board.get(), ctl_board.get()});
    if (board_.pid < 0) return false;
    record_pids();
    board_ctl_ = std::move(ctl_host);
    // Booted once its init has started the services.
    std::string first = board_line(120s);
    if (first != "BOOTED" && stopping_) return false;  // Ctrl-C or SIGTERM while it booted
    if (first != "BOOTED") {
        fprintf(stderr, "varn-sim: the emulated board did not boot%s; its console:\n%s\n",
                first.empty() ? "" : (" (" + first + ")").c_str(), read_file(console).c_str());
        return false;
    }
    return true;
}

// One line from the board's init, waited for up to `bound` ("" when none
// came). A Ctrl-C or SIGTERM meanwhile ends the wait and stops the phone.
std::string Sim::board_line(std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (size_t nl = board_buf_.find('\n'); nl != std::string::npos) {
            std::string line = board_buf_.substr(0, nl);
            board_buf_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!board_ctl_ || left.count() <= 0) return "";
        pollfd p[2] = {{board_ctl_.get(), POLLIN, 0}, {sig_fd_.get(), POLLIN, 0}};
        int ready = poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 200)));
        if (p[1].revents) {
            signalfd_siginfo si{};
            while (read(sig_fd_.get(), &si, sizeof si) == sizeof si)
                if (si.ssi_signo != SIGCHLD) stopping_ = true;
            if (stopping_) return "";
        }
        if (ready <= 0 || !(p[0].revents & (POLLIN | POLLHUP))) {
            reap();
            if (board_.pid < 0) return "";
            continue;
        }
        char buf[8192];
        ssize_t n = recv(board_ctl_.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            board_ctl_.reset();
            return "";
        }
        board_buf_.append(buf, static_cast<size_t>(n));
    }
}

std::string Sim::board_command(const std::string& line) {
    if (!board_ctl_) return "ERROR the emulated board is not running";
    std::string req = line + "\n";
    if (send(board_ctl_.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        return "ERROR the emulated board is not running";
    // A shell command may take its init's whole bound (60 s).
    // A board stopped while it booted says it booted before it answers.
    std::string reply;
    do reply = board_line(line.rfind("shell", 0) == 0 ? 70s : 10s);
    while (reply == "BOOTED");
    return reply.empty() ? "ERROR the emulated board does not answer" : reply;
}

void Sim::stop_board() {
    if (board_.pid <= 0) return;
    if (board_ctl_) {
        std::string reply = board_command("stop");
        if (reply != "OK stopping") say(opt_.quiet, "the emulated board did not take the stop: " + reply);
    }
    // Its init stops the services (the daemon's three seconds, the server's
    // two, ...) and powers off; qemu then ends.
    stop_child(board_, 0, 20000ms);
    board_ctl_.reset();
}

}  // namespace varn_sim
