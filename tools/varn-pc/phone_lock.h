// One program at a time per phone, however it is reached: the lock is kept
// in a file that belongs to the phone, not to the way to it. A simulated
// phone's is "<root>/sim.pc.lock", found from --sim ROOT, from its
// pseudo-terminal (--device) and from its TCP port (--tcp); a serial
// device's is "${XDG_RUNTIME_DIR:-/tmp}/varn-pc-<uid>/tty-<major>-<minor>.lock".
// The holder's process id is told by the lock itself (a POSIX record lock;
// as such a lock is the process's, and closing any descriptor of the file
// drops it, the file is opened once, by take()),
// and the file keeps a line saying what the last holder left the link doing
// (a request under way, an OBEX session, nothing), which the next holder
// reads to bring the link back without guessing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/unique_fd.h"

namespace varn_pc {

// What the last program to hold the phone left the link doing.
struct LinkRecord {
    enum Kind { None, Idle, Request, Relay } kind = None;
    pid_t pid = 0;
    std::string request;  // the request under way (Request), escaped
    long long since_ms = 0;  // when it began, on the boot's monotonic clock
};

// Now on the clock LinkRecord::since_ms counts by (shared by every process).
long long monotonic_ms();

class PhoneLock {
public:
    // The lock file of the phone named by a device path or [HOST]:PORT
    // (tcp) or a simulated phone's root; empty when the phone cannot be told
    // (a TCP port of another machine). `phone` is set to a name for people.
    static std::string path_for(const std::string& device, bool tcp, const std::string& sim_root, std::string& phone);
    // A program's command line for people ("varn-pc sync --put big.bin").
    static std::string command_of(pid_t pid);

    enum Result { Held, Busy, Failed };
    // Takes the lock, trying until `until` (once when it has passed).
    // Busy: `busy_pid` holds it; Failed: `why` says why it cannot be had.
    // `waiting` is called once when the first try finds it held.
    Result take(const std::string& path, std::chrono::steady_clock::time_point until, pid_t& busy_pid,
                std::string& why, const std::function<void(pid_t)>& waiting);
    bool held() const { return static_cast<bool>(fd_); }
    // What the last holder left (read when the lock was taken).
    const LinkRecord& previous() const { return previous_; }
    // Once the link is known to serve AT requests, the last holder's record says no more.
    void forget_previous() { previous_ = LinkRecord(); }
    // Records what this program leaves the link doing from now on.
    void record(LinkRecord::Kind kind, const std::string& request = "");
    // What this program last recorded (kept without a lock file too).
    LinkRecord::Kind current() const { return last_; }

private:
    UniqueFd fd_;
    LinkRecord previous_;
    LinkRecord::Kind last_ = LinkRecord::None;
};

}  // namespace varn_pc
