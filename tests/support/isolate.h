// The isolated launch of a daemon that uses the handset's real paths (the
// android build): a private mount namespace in which the phone root is "/".
// The host's own top-level folders (/usr, /etc, /dev, /tmp, the build tree,
// ...) are bound into the root as they are, on folders and links made there
// for them; the root's own data/, system/, sdcard/, efs/, storage/, sys/ and
// proc/ are the handset's. Nothing the daemon does there reaches the host's
// own /data, /sys or /sdcard, and nothing mounted there is seen outside: the
// namespace ends with its last process. The daemon's working directory is
// the phone root, as in a host build. Needs root (CI runs as root). The
// android build's harness starts every daemon so (Daemon::start,
// exec_daemon, and varn-isolate for varn-sim).
//
// /proc: the daemon looks up the companion server by reading "/proc", and
// the tests decide which processes it sees and what "/proc/mounts" says, so
// the root's proc/ stays the namespace's /proc. The real procfs is bound at
// "/.host/proc" (on a tmpfs over the root's .host/, where outside the
// namespace "proc" is a link to the host's /proc): a listed process links to
// "../.host/proc/<pid>" from proc/, its real entry in both views, as do the
// root's proc/self and proc/thread-self (the C library and the emulator read
// their own /proc/self). varn-sim lists its processes the same way.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace varn_test {

// True when the tests run the daemon isolated: in the android build.
bool isolated_launch();
// Where the root's proc/<pid> link points for a listed process.
std::string proc_link_target(int pid);
// varn-isolate of this build: the same launch as a program.
std::string isolated_launcher_path();
// The words a program that starts the daemon itself puts before it (varn-sim's
// --emulator): VARN_TEST_EMULATOR's, and in the android build varn-isolate
// first, itself run by the emulator when it is foreign.
std::string daemon_launch_words();

class IsolatedRoot {
public:
    // Prepares the namespace's layout for `phone_root` (allocates; call
    // before fork). With `own_dev` the root's dev/ is its own too, the
    // host's device files bound into it one by one, so that what init
    // would make in /dev (/dev/socket) is made in the phone root.
    explicit IsolatedRoot(const std::string& phone_root, bool own_dev = false);
    // In the forked child: enters the namespace, its "/" the phone root and
    // the working directory "/". Only system calls: safe between fork and exec.
    // Returns false, with errno set, on the first step that failed.
    bool enter() const;
    // The step that failed last (for the child's message).
    const char* failed_step() const { return failed_; }

private:
    struct Step {
        enum Kind { kDir, kFile, kLink, kBind, kTmpfs } kind;
        std::string target;  // path in the host's view
        std::string source;  // bind source, link target
    };
    // Binds every entry of the host's `host_dir` but `skipped` at the same
    // name in `inside_dir`.
    void bind_entries_of(const std::string& host_dir, const std::string& inside_dir,
                         const std::set<std::string>& skipped);

    std::string new_root_;
    std::vector<Step> steps_;
    mutable const char* failed_ = "";
};

}  // namespace varn_test
