// What a forked child has to say before it execs ("execute sh.", an exec
// that failed). Between fork and exec the child may take no lock that
// another thread of the daemon could have held at the fork. The handset's
// log call takes one (liblog's), so there the child never logs: it writes
// its lines into a close-on-exec pipe, and the parent logs them once the
// exec has closed the pipe or the child has ended. The host's log takes no
// lock: there the child logs them itself, with its own ids.
#pragma once

class ChildReport {
public:
    // Before the fork.
    ChildReport();
    ~ChildReport();
    ChildReport(const ChildReport&) = delete;
    ChildReport& operator=(const ChildReport&) = delete;

    // In the child: one line, formatted on the stack (no heap, no lock).
    void line(int priority, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
    // In the parent, after the fork: logs the child's lines, waiting until
    // it has exec'd or ended, at most `timeout_ms`.
    void collect(long timeout_ms);

private:
    // The pipe, where the backend uses one.
    [[maybe_unused]] int read_fd_ = -1;
    [[maybe_unused]] int write_fd_ = -1;
};
