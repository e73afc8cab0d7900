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
// "/.host-proc": the root's proc/ links "self" and "thread-self" there (the
// C library and the emulator read their own /proc/self), and a process a
// test lists links to "/.host-proc/<pid>", its real entry.
#pragma once

#include <string>
#include <vector>

namespace varn_test {

// True when the tests run the daemon isolated: in the android build.
bool isolated_launch();
// Where the root's proc/<pid> link points for a listed process.
std::string proc_link_target(int pid);
// varn-isolate of this build: the same launch as a program.
std::string isolated_launcher_path();

class IsolatedRoot {
public:
    // Prepares the namespace's layout for `phone_root` (allocates; call
    // before fork).
    explicit IsolatedRoot(const std::string& phone_root);
    // In the forked child: enters the namespace, its "/" the phone root and
    // the working directory "/". Only system calls: safe between fork and exec.
    // Returns false, with errno set, on the first step that failed.
    bool enter() const;
    // The step that failed last (for the child's message).
    const char* failed_step() const { return failed_; }

private:
    struct Step {
        enum Kind { kDir, kFile, kLink, kBind } kind;
        std::string target;  // path in the host's view
        std::string source;  // bind source, link target
    };
    std::string new_root_;
    std::vector<Step> steps_;
    mutable const char* failed_ = "";
};

}  // namespace varn_test
