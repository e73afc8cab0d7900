// The simulated phone's one object: a phone root, the processes it runs in
// it (data-router peer, OBEX server, daemon) and the control commands that
// change its state. Declared here; defined by concern:
//   sim_support.cpp    finding programs, reading and writing small files
//   sim_root.cpp       the phone root: checking, laying out, leftovers, registration
//   sim_processes.cpp  starting, watching and stopping the phone's processes
//   sim_commands.cpp   the control commands (status, setprop, lock, sdcard, ...)
//   sim_loop.cpp       the event loop: signals, console, control socket, restarts
//   sim_ctl.cpp        the "ctl" sub-command, the control socket's client
//   sim_main.cpp       the command line
//
// What a running phone leaves for other programs: "<root>/sim.device" (the
// PC's device path), "<root>/sim.pty" (a link to it), "<root>/sim.tcp" (the
// port), "<root>/sim.pids" (the processes it started, so that the next run
// in the root can end what a killed one left behind) and a registration file
// "${XDG_RUNTIME_DIR:-/tmp}/varn-sim-<uid>/<pid>" holding the root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace varn_sim {

constexpr uid_t kSystemUid = 1000;
// The control commands, for a person (console, --help) and on one line (the help command's answer).
extern const char kHelp[];
extern const char kHelpLine[];
// The external SD card as the sample handset mounts it: its lines in
// proc/mounts and its line in the df table.
constexpr char kSdMounts[] =
    "/dev/block/vold/public:179,65 /mnt/media_rw/extSdCard vfat rw,dirsync,nosuid,nodev,noexec,noatime,uid=1023,gid=1023,fmask=0007,dmask=0007 0 0\n"
    "/dev/fuse /storage/extSdCard fuse rw,nosuid,nodev,noexec,noatime,user_id=1023,group_id=1023,default_permissions,allow_other 0 0\n";
constexpr char kSdDfLine[] = "/storage/extSdCard 15558144   1048576    14509568 32768\n";

// sim_support.cpp
std::string self_dir();
// A program of the simulated phone: beside varn-sim (a build tree), else
// where an installation keeps it (PREFIX/libexec/varn, PREFIX/sbin).
std::string find_program(const std::string& name);
// A command word as a shell finds it: a path is taken as it is, a bare name
// is looked up in PATH.
std::string find_in_path(const std::string& word);
void say(bool quiet, const std::string& text);
bool write_file_atomic(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string read_file(const std::string& path);
// A log (which its writers append to) that grew past `limit` bytes is
// copied to "<path>.1", replacing the older copy, and emptied in place.
// True when it was.
bool rotate_log(const std::string& path, off_t limit);
// The logs of the phone's processes, in the root.
constexpr const char* kLogs[] = {"varnd.log", "lqrduxel.log", "drpeer.log"};

// sim_board.cpp: where the board's kernel, modules and busybox are
// (VARN_BOARD_DIR, else a build tree's build-armhf/board), and its ARM
// programs (VARN_ARM_BIN, else the arm build's bin/ beside this build); ""
// when not found.
std::string board_files_dir();
std::string board_programs_dir();

// sim_root.cpp: checks the root a user named and makes it when missing.
bool check_root(std::string& root);
// sim_ctl.cpp: varn-sim ctl ROOT COMMAND...
int control_client(const std::string& root, const std::string& line);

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
        off_t log_limit = 16 << 20;  // bytes a log may grow to before it is rotated
        std::string daemon;    // the daemon program (default: varnd beside varn-sim)
        std::string emulator;  // words run before it, e.g. "qemu-arm -L /" for a foreign-architecture daemon
        // The emulated ARM board (sim_board.cpp): the daemon and the phone's
        // programs built for ARM (`board_programs`), booted with the kernel,
        // modules and busybox in `board_files`.
        bool system = false;
        std::string board_files, board_programs;
        // SELinux enforcing on the board: the platform's policy, the daemon's
        // module and the board's own (sim_board.cpp: board_policy_sources).
        bool selinux = false;
    };

    explicit Sim(Options o) : opt_(std::move(o)) {}

    int run();

private:
    bool prepare_root();
    void end_leftovers();
    void record_pids();
    void register_phone();
    // With the board, `board_status` is its status answer when already asked.
    bool daemon_connected(std::string* link = nullptr, const std::string& board_status = "");
    std::string lock_command(const std::string& state);
    std::string sdcard_command(const std::string& state);
    void install_tool(const std::string& name);
    pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& log_name,
                bool as_system_user, int stdin_fd = -1, int stdout_fd = -1, const std::vector<int>& pass = {});
    bool start_peer(int daemon_fd = -1);
    bool start_board();
    std::string board_line(std::chrono::milliseconds bound);
    std::string board_command(const std::string& line);
    void stop_board();
    void start_daemon();
    void start_obex_server();
    void list_process(Child& c);
    void unlist_process(Child& c);
    std::string peer_command(const std::string& cmd);
    std::string command(const std::string& line);
    void reap();
    void pump_log();
    void rotate_logs();
    void shutdown();
    void stop_child(Child& c, int signo, std::chrono::milliseconds grace);
    std::string status();
    // The watchdog: a process of its own that ends the phone's processes
    // should varn-sim itself end without stopping them (kill -9).
    void start_watchdog();
    // The companion apps' receivers (`am receivers`): they give the answers
    // that come after a broadcast, from outside the daemon's process tree.
    void start_receivers();
    void tell_watchdog(char what, pid_t pid);

    Options opt_;
    std::string registration_;  // our registration file, removed at the end
    std::string sd_df_line_ = kSdDfLine, sd_mounts_ = kSdMounts;  // what a mount puts back
    Child peer_{"varn-sim-peer"}, daemon_{"varnd"}, obex_{"lqrduxel"}, board_{"qemu-system-arm"};
    UniqueFd peer_in_, peer_out_, sig_fd_, ctl_listen_, log_fd_, lock_fd_, watchdog_, board_ctl_;
    std::string peer_buf_, board_buf_;
    std::vector<std::pair<std::string, std::string>> shares_;  // the board's labelled folders: tag, path
    std::string pty_;
    int tcp_ = -1;
    std::vector<std::pair<UniqueFd, std::string>> clients_;
    bool stopping_ = false;
    bool console_ = true;
    std::string console_buf_;
    std::chrono::steady_clock::time_point daemon_restart_at_{}, obex_restart_at_{};
};

}  // namespace varn_sim
