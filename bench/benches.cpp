/*
 * Runs the measurements: relay throughput, request round trips, system calls and processor time, a
 * timed profile pull, memory footprint, start-up time and stripped size. Those that talk to a
 * daemon or a substitute follow one pattern: make a Root, listen on the data-router socket, start
 * the process that connects to it, then play the PC on the accepted connection. Relay and request
 * set-ups are kept in an object, so several timed runs can share one connection, and their
 * deleters end the processes in order. Failures are noted on stderr and mostly returned as an
 * empty result, so one failed measurement need not stop the others.
 */
#include "benches.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <random>

#include "dr_peer.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace bench {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// Used both in the size request and in the file name that write_profile builds, so the two stay
// matched.
constexpr char kProfileName[] = "bench";
const std::string kSizeRequest = std::string("AT+PROF=\"") + kProfileName + "\"\r";
const std::string kChunkRequest = "AT+PROF=CONTINUE\r";

// Returns void so that callers can write `return note(...), nullptr` and report and fail in one
// statement.
void note(const std::string& what) { fprintf(stderr, "bench: %s\n", what.c_str()); }

std::optional<uid_t> pump_uid() {
    // The daemon drops to the system user and may signal only its own user's processes.
    if (running_as_root()) return kSystemUid;
    return std::nullopt;
}

struct Pipe {
    UniqueFd read_end, write_end;
    Pipe() {
        int fds[2];
        // Close-on-exec keeps both ends out of children they are not meant for. A child gets its
        // end only through a Launch descriptor, which spawn copies with dup2.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }
};

// The companion server pump, started under the name "lqrduxel" from the root.
Child start_server_pump(const Root& root, const std::string& mode, size_t bytes, const std::string& socket,
                        bool wait_signal, Pipe& report) {
    std::string link = root.at("system/bin/lqrduxel");
    // symlink_status looks at the link itself; a plain exists() would follow it. The link gives
    // the runner's own executable the process name the pump needs.
    if (!fs::exists(fs::symlink_status(link))) fs::create_symlink(self_path(), link);
    Child::Launch launch;
    launch.argv = {link, mode, std::to_string(bytes), socket, wait_signal ? "1" : "0"};
    launch.cwd = root.path();
    launch.stdout_fd = report.write_end.get();
    launch.stderr_fd = STDERR_FILENO;
    launch.uid = pump_uid();
    launch.role = Role::Server;
    Child c = Child::spawn(launch);
    // With the runner's copy closed, the pump holds the only write end, so its death ends
    // read_line at once instead of after the time-out.
    report.write_end.reset();
    return c;
}

std::string random_bytes(size_t n, unsigned seed) {
    // A fixed seed gives the same bytes on every run, so the runs stay comparable.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// Buffered reading of replies from the daemon.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}
    // Makes sure `n` unread bytes are buffered.
    bool need(size_t n) {
        // Reads until n bytes lie beyond pos_. A fully consumed buffer is emptied first, which
        // keeps it from growing over a long pull. False covers the end, an error and the socket's
        // receive time-out.
        while (buf_.size() - pos_ < n) {
            if (pos_ > 0 && pos_ == buf_.size()) {
                buf_.clear();
                pos_ = 0;
            }
            char tmp[8192];
            ssize_t r = read_blocking(fd_, tmp, sizeof tmp);
            if (r <= 0) return false;
            buf_.append(tmp, static_cast<size_t>(r));
        }
        return true;
    }
    // peek, skip and take check nothing, so a need() for at least n must have succeeded before.
    // The view from peek is valid only until the next need(), which may move the buffer.
    std::string_view peek(size_t n) const { return std::string_view(buf_).substr(pos_, n); }
    void skip(size_t n) { pos_ += n; }
    std::string take(size_t n) {
        std::string s = buf_.substr(pos_, n);
        pos_ += n;
        return s;
    }

private:
    int fd_;
    std::string buf_;
    size_t pos_ = 0;
};

// Sends a request and reads its whole reply, up to its final framing (or
// what came within the time when it is framed as no reply to it).
std::string exchange(int fd, const std::string& request, int limit_ms = 15000) {
    if (!write_all(fd, request.data(), request.size())) return "";
    std::string reply;
    char buf[8192];
    double deadline = now_s() + limit_ms / 1000.0;
    // A limit of 0 skips the loop: the request is sent and nothing is read. The footprint uses
    // this for the command that opens the relay.
    while (now_s() < deadline) {
        size_t whole = varn_peer::reply_length(request, reply);
        if (whole == varn_peer::kStray) return reply + read_quiet(fd, 100, 1000);
        if (whole) break;
        // Half a second of silence is not the end: a negative result goes round again until the
        // deadline, and only a closed connection breaks off.
        ssize_t r = read_some(fd, buf, sizeof buf, 500);
        if (r > 0) reply.append(buf, static_cast<size_t>(r));
        else if (r == 0) break;
    }
    return reply;
}

void write_profile(const Root& root, const std::string& content) {
    root.write(std::string("system/etc/varn/") + kProfileName + ".xml", content);
}

// The daemon's figures once the machine has written out what is dirty
// (a run's log, the roots of earlier runs): no writeback under way while they are read.
Smaps settled_smaps(pid_t pid) {
    sync();
    return read_smaps_rollup(pid);
}

}  // namespace

// ---- relay ------------------------------------------------------------------

struct RelaySetup {
    Via via;
    Direction dir;
    size_t segment;
    // Members are destroyed in reverse order, so the root, declared before the processes, is
    // removed only after their destructors have ended them.
    Root root;
    UniqueFd pc;
    // report is the pump's stdout and brings its lines back; command is its stdin and wakes it for
    // a segment.
    Pipe report, command;
    Child pump, socat;
    Daemon daemon;
};

// The daemon's settings for a path: its log filter, its relay switch.
void prepare_daemon(const Root& root, Via via, std::map<std::string, std::string>& env) {
    // The property store is a file in the root and the switch is an environment variable, so both
    // must be in place before Daemon::start. The debug path keeps the empty store Root has
    // written.
    if (via == Via::VarndFiltered || via == Via::VarndPlain) root.write(varn_paths::rel::kPropertyStore, "log.tag.Varn=E\n");
    if (via == Via::VarndPlain) env["VARN_RELAY_NO_SPLICE"] = "1";
}

// Brings up one relay path and returns it ready for relay_segment. The pump is started first and
// the middle after it; the connection is accepted, and the set-up is finished once the pump's byte
// 'R' has crossed the whole path. The prefix reaches only the daemon, so the socat and direct
// paths run without a wrapper.
RelayPtr relay_setup(Via via, Direction dir, size_t segment, const std::string& prefix) {
    RelayPtr s(new RelaySetup{via, dir, segment});
    const Root& root = s->root;
    const std::string dr_path = root.at(varn_paths::rel::kDataRouterSocket), pcsync = root.at(varn_paths::rel::kRelaySocket);
    // Listens before any other process starts, so that whoever connects finds the socket. The
    // listener closes on return, while the accepted connection lives on in the setup.
    UniqueFd listener = listen_unix(dr_path);
    const bool varnd = via == Via::VarndFiltered || via == Via::VarndDebug || via == Via::VarndPlain;
    std::map<std::string, std::string> env;
    prepare_daemon(root, via, env);

    std::string link = root.at("system/bin/lqrduxel");
    fs::create_symlink(self_path(), link);
    Child::Launch launch;
    // The arguments follow the order start_server_pump uses: mode, bytes per segment, socket, wait
    // flag. On the direct path the pump gets the runner's own socket, so nothing stands between
    // the two.
    launch.argv = {link, dir == Direction::PcToServer ? "recv" : "send", std::to_string(segment),
                 via == Via::Direct ? dr_path : pcsync, varnd ? "1" : "0"};
    launch.cwd = root.path();
    launch.stdin_fd = s->command.read_end.get();
    launch.stdout_fd = s->report.write_end.get();
    launch.stderr_fd = STDERR_FILENO;
    launch.uid = pump_uid();
    launch.role = Role::Server;
    s->pump = Child::spawn(launch);
    s->report.write_end.reset();
    s->command.read_end.reset();

    if (varnd) {
        // "w" has to arrive before the pump is listed and the daemon started, so the daemon comes
        // up with the pump already in the root's proc directory.
        if (read_line(s->report.read_end.get(), 5000) != "w") return note("server pump did not start"), nullptr;
        root.list_process(s->pump.pid());
        s->daemon = Daemon::start(root, -1, prefix, env);
    } else if (via == Via::Socat) {
        Child::Launch sp;
        sp.argv = {"/usr/bin/socat", "-b", std::to_string(kChunk), "UNIX-LISTEN:" + pcsync, "UNIX-CONNECT:" + dr_path};
        sp.stderr_fd = STDERR_FILENO;
        sp.uid = pump_uid();
        sp.role = Role::Middle;
        s->socat = Child::spawn(sp);
    }
    s->pc = accept_for(listener.get(), 10000);
    if (!s->pc) return note("nothing connected to the data-router socket"), nullptr;
    if (varnd) {
        static const char start[] = "AT+SYNCML=DUXELSTART\r\n";
        write_all(s->pc.get(), start, sizeof start - 1);
    }
    char ready = 0;
    // Waiting for this byte keeps process starts and connecting out of the timed segments, and
    // proves the path works from end to end.
    if (!read_exact(s->pc.get(), &ready, 1, 10000) || ready != 'R')
        return note("the server pump's first byte did not come through"), nullptr;
    // From here on the socket limits its own waits, which lets relay_segment use read_blocking
    // without a poll before each receive.
    set_receive_timeout(s->pc.get(), 60000);
    return s;
}

// The order matters: the PC side and the command pipe are closed, then the daemon is stopped and
// waited for, with its wrapper if it has one. The report of a counter is therefore complete when
// this returns. delete then kills the pump and socat and removes the root.
void RelayDeleter::operator()(RelaySetup* s) const {
    s->pc.reset();
    s->command.write_end.reset();
    s->daemon.stop(SIGTERM);
    delete s;
}

// Moves one segment and returns MiB per second. The receiving side does the timing: the pump when
// data goes to the server, the runner in the other direction. It can be called repeatedly, as each
// call consumes the pump's report line for its segment.
std::optional<double> relay_segment(RelaySetup& s) {
    const size_t bytes = s.segment;
    double seconds = 0;
    if (s.dir == Direction::PcToServer) {
        const char* p = pattern();
        // The last piece is cut to fit: 10000 bytes go out as 4096, 4096 and 1808. The total must
        // match the segment size given to the pump at its start.
        for (size_t done = 0; done < bytes; done += kChunk)
            if (!write_all(s.pc.get(), p, std::min(kChunk, bytes - done))) return note("send failed"), std::nullopt;
        std::string line = read_line(s.report.read_end.get(), 120000);
        // The line is 't', one separator and the seconds, hence at least three characters. "t
        // 0.25" for 64 MiB gives 256 MiB per second.
        if (line.size() < 3 || line[0] != 't') return note("server pump: " + line), std::nullopt;
        seconds = strtod(line.c_str() + 2, nullptr);
    } else {
        static char buf[65536];
        // The command end is a pipe, on which the send() inside write_all would fail.
        if (write(s.command.write_end.get(), "\n", 1) != 1) return note("server pump gone"), std::nullopt;
        size_t got = 0;
        double first = 0;
        while (got < bytes) {
            ssize_t r = read_blocking(s.pc.get(), buf, std::min(sizeof buf, bytes - got));
            if (r <= 0) break;
            // The clock starts when the first bytes are in, so waking the pump is not counted.
            if (got == 0) first = now_s();
            got += static_cast<size_t>(r);
        }
        if (got < bytes) return note("short receive from the server pump"), std::nullopt;
        seconds = now_s() - first;
        // Taking the "d" leaves the report pipe empty for the next segment.
        if (read_line(s.report.read_end.get(), 10000) != "d") return note("server pump did not finish"), std::nullopt;
    }
    return seconds > 0 ? std::optional<double>(static_cast<double>(bytes) / kMiB / seconds) : std::nullopt;
}

// ---- requests ---------------------------------------------------------------

struct RequestSetup {
    Via via;
    RequestKind kind;
    Root root;
    UniqueFd pc;
    Daemon daemon;
    Child responder;
    std::string reply, got;
    size_t fixed = 0;  // the part of every reply that never changes (a chunk's bytes do)
};

// Stops the daemon and waits, so a counter's report is written before the root goes. A responder
// is ended by its Child destructor during delete.
void RequestDeleter::operator()(RequestSetup* s) const {
    s->pc.reset();
    s->daemon.stop(SIGTERM);
    delete s;
}

// `reply` goes both ways. If it is empty, the daemon's first reply is stored in it, and later
// set-ups must produce the same length. The responder plays that reply back, so it can only be set
// up after a daemon run has filled it.
RequestPtr request_setup(Via via, const RequestKind& kind, std::string& reply, const std::string& prefix) {
    RequestPtr s(new RequestSetup{via, kind});
    const Root& root = s->root;
    const std::string dr_path = root.at(varn_paths::rel::kDataRouterSocket);
    UniqueFd listener = listen_unix(dr_path);
    if (via == Via::Responder) {
        if (reply.empty()) return nullptr;
        root.write("reply", reply);
        Child::Launch launch;
        launch.argv = {self_path(), "--responder", dr_path, root.at("reply")};
        launch.stderr_fd = STDERR_FILENO;
        launch.role = Role::Middle;
        s->responder = Child::spawn(launch);
    } else {
        std::map<std::string, std::string> env;
        prepare_daemon(root, via, env);
        write_profile(root, random_bytes(1 << 20, 7));
        s->daemon = Daemon::start(root, -1, prefix, env);
    }
    s->pc = accept_for(listener.get(), 10000);
    if (!s->pc) return note("nothing connected to the data-router socket"), nullptr;
    const int fd = s->pc.get();
    if (via != Via::Responder) {
        // The size request names the profile and a chunk request does not, so it has to come
        // first. The 1048576 in the expected text is the 1 << 20 bytes written above.
        if (kind.profile_chunk && exchange(fd, kSizeRequest).find("3GNORMAL,1048576,") == std::string::npos)
            return note("profile size request failed"), nullptr;
        std::string first = exchange(fd, kind.request);
        if (first.empty()) return note(kind.name + ": no reply"), nullptr;
        if (reply.empty()) reply = first;
        if (first.size() != reply.size()) return note(kind.name + ": reply length differs"), nullptr;
    }
    s->reply = reply;
    s->got.resize(reply.size());
    // A chunk reply repeats the request and goes on with "+PROF:128,", ten characters for a
    // three-digit count. Only that much is compared, because the data after it differs from chunk
    // to chunk.
    s->fixed = kind.profile_chunk ? std::min(reply.size(), kind.request.size() + 10) : reply.size();
    return s;
}

std::optional<double> request_block(RequestSetup& s, int count) {
    const int fd = s.pc.get();
    const std::string& req = s.kind.request;
    set_receive_timeout(fd, 10000);
    double t0 = now_s();
    for (int i = 0; i < count; ++i) {
        if (!write_all(fd, req.data(), req.size()))
            return note(s.kind.name + ": round trip failed"), std::nullopt;
        // A reply may arrive in pieces and is taken as whole once the expected length is in; its
        // framing is not parsed. This keeps the timed loop short, but needs replies of constant
        // length.
        for (size_t got = 0; got < s.got.size();) {
            ssize_t r = read_blocking(fd, s.got.data() + got, s.got.size() - got);
            if (r <= 0) return note(s.kind.name + ": round trip failed"), std::nullopt;
            got += static_cast<size_t>(r);
        }
        if (s.got.compare(0, s.fixed, s.reply, 0, s.fixed) != 0)
            return note(s.kind.name + ": unexpected reply"), std::nullopt;
    }
    return count / (now_s() - t0);
}

// ---- system calls and processor time -------------------------------------------

namespace {

// The counts of a `strace -c` summary, by call name.
CallCounts read_strace_summary(const std::string& path) {
    CallCounts counts;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        // "% time  seconds  usecs/call  calls  [errors]  syscall"
        if (w.size() < 5 || w.back() == "total" || w.back() == "syscall" || w[0].find('-') == 0) continue;
        // The calls are the fourth column with or without an error count, which follows it: "40.00
        // 0.000200 2 100 3 read" has 100 in w[3] and the name last.
        counts[w.back()] += strtod(w[3].c_str(), nullptr);
    }
    return counts;
}

// The counters of a `perf stat -x,` report: processor time in µs, context switches.
CallCounts read_perf_stat(const std::string& path) {
    CallCounts counts;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
        if (f.size() < 3) continue;
        double v = strtod(f[0].c_str(), nullptr);
        // The fields are value, unit, event. "12.5,msec,task-clock" gives 12500 µs; without that
        // unit the value is taken as nanoseconds, so 2000000 gives 2000 µs.
        if (f[2] == "task-clock") counts["cpu_us"] = v * (f[1] == "msec" ? 1000.0 : 1e-3);
        else if (f[2] == "context-switches") counts["context_switches"] = v;
    }
    return counts;
}

const char* kStrace = "/usr/bin/strace";
const char* kPerf = "/usr/bin/perf";

std::string counter_prefix(Counter c, const std::string& out) {
    // Daemon::start splits this text at white space, so the report path must contain none.
    if (c == Counter::Calls) return std::string(kStrace) + " -f -c -o " + out;
    return std::string(kPerf) + " stat -e task-clock,context-switches -x, -o " + out;
}

CallCounts read_counts(Counter c, const std::string& out) {
    return c == Counter::Calls ? read_strace_summary(out) : read_perf_stat(out);
}

bool counter_missing(Counter c) {
    const char* tool = c == Counter::Calls ? kStrace : kPerf;
    if (access(tool, X_OK) == 0) return false;
    note(std::string(tool) + " is not installed");
    return true;
}

// Subtracts the smaller run from the larger, which cancels what both pay for starting and
// stopping. 450 calls for 100 chunks and 850 for 300 give (850 - 450) / 200 = 2 per chunk.
std::optional<CallCounts> per_unit(const CallCounts& a, const CallCounts& b, double units) {
    if (a.empty() || b.empty() || units <= 0) return std::nullopt;
    CallCounts d;
    for (const auto& [name, n] : b) {
        auto it = a.find(name);
        double per = (n - (it == a.end() ? 0 : it->second)) / units;
        // Shares below 0.005 per unit, negative ones included, are dropped as not belonging to the
        // repeated work.
        if (per >= 0.005) d[name] = per;
    }
    return d;
}

}  // namespace

// Runs the relay twice under the counter, with a and then b chunks, and returns the cost of one
// chunk. b must be larger than a. A path without the daemon writes no report, so its empty counts
// end as no result.
std::optional<CallCounts> relay_counts(Counter c, Via via, Direction dir, size_t a, size_t b) {
    if (counter_missing(c)) return std::nullopt;
    CallCounts runs[2];
    size_t chunks[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
        Root scratch;  // the report outlives the relay's root
        const std::string out = scratch.at("counts.txt");
        {
            RelayPtr s = relay_setup(via, dir, chunks[i] * kChunk, counter_prefix(c, out));
            if (!s || !relay_segment(*s)) return note("relay under a counter failed"), std::nullopt;
        }  // the daemon stopped, the counter has written its report
        runs[i] = read_counts(c, out);
    }
    return per_unit(runs[0], runs[1], static_cast<double>(b - a));
}

std::optional<CallCounts> request_counts(Counter c, Via via, const RequestKind& kind, int a, int b) {
    if (counter_missing(c)) return std::nullopt;
    CallCounts runs[2];
    int counts[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
        Root scratch;
        const std::string out = scratch.at("counts.txt");
        {
            // Starts empty in each round, so the run takes its own first reply as the model. That
            // exchange occurs in both runs and cancels in the subtraction.
            std::string reply;
            RequestPtr s = request_setup(via, kind, reply, counter_prefix(c, out));
            if (!s || !request_block(*s, counts[i])) return note("requests under a counter failed"), std::nullopt;
        }
        runs[i] = read_counts(c, out);
    }
    return per_unit(runs[0], runs[1], static_cast<double>(b - a));
}

// Times a whole profile transfer: the size request, then chunk requests until the end reply.
// Starting the daemon lies before the clock, and comparing the content with the file lies after
// it.
std::optional<double> profile_pull_once(Via via, size_t bytes) {
    Root root;
    UniqueFd listener = listen_unix(root.at(varn_paths::rel::kDataRouterSocket));
    if (via == Via::VarndFiltered) root.write(varn_paths::rel::kPropertyStore, "log.tag.Varn=E\n");
    const std::string content = random_bytes(bytes, 11);
    write_profile(root, content);
    Daemon daemon = Daemon::start(root);
    UniqueFd pc = accept_for(listener.get(), 10000);
    if (!pc) return note("the daemon did not connect"), std::nullopt;
    const int fd = pc.get();

    set_receive_timeout(fd, 10000);
    Reader in(fd);
    double t0 = now_s();
    const std::string size_reply =
        kSizeRequest + "+PROF:3GNORMAL," + std::to_string(bytes) + ",#OK#\r\n\r\nOK\r\n";
    if (!write_all(fd, kSizeRequest.data(), kSizeRequest.size()) || !in.need(size_reply.size()) ||
        in.take(size_reply.size()) != size_reply)
        return note("profile size request failed"), std::nullopt;
    std::string pulled;
    const std::string head = kChunkRequest + "+PROF:";
    for (;;) {
        // One byte beyond the heading is asked for, because it decides what follows: 'O' begins
        // the end reply, anything else must be a count.
        if (!write_all(fd, kChunkRequest.data(), kChunkRequest.size()) || !in.need(head.size() + 1))
            return note("chunk request failed"), std::nullopt;
        if (in.peek(head.size()) != head) return note("unexpected chunk reply"), std::nullopt;
        in.skip(head.size());
        if (in.peek(1) == "O") {  // "OK\r\n" and the final "\r\nOK\r\n": the end
            if (!in.need(10) || in.take(10) != "OK\r\n\r\nOK\r\n") return note("bad end reply"), std::nullopt;
            break;
        }
        size_t n = 0;
        for (;;) {
            if (!in.need(1)) return note("chunk reply cut"), std::nullopt;
            char c = in.take(1)[0];
            if (c == ',') break;
            // The test comes before the digit is added, so n never passes 1289 and n + 12 cannot
            // overflow. "128," runs through 1, 12 and 128 and stops at the comma.
            if (c < '0' || c > '9' || n > 128) return note("bad chunk count"), std::nullopt;
            n = n * 10 + static_cast<size_t>(c - '0');
        }
        // The 12 bytes are the trailer checked below, so data and trailer are buffered together
        // before either is taken.
        if (!in.need(n + 12)) return note("chunk reply cut"), std::nullopt;
        pulled += in.take(n);
        if (in.take(12) != "#OK#\r\n\r\nOK\r\n") return note("bad chunk trailer"), std::nullopt;
    }
    double t1 = now_s();
    if (pulled != content) return note("pulled profile differs from the file"), std::nullopt;
    pc.reset();
    daemon.stop(SIGTERM);
    return t1 - t0;
}

// ---- footprint ----------------------------------------------------------------

std::optional<Footprint> footprint(int requests, const std::vector<int>& sample_at) {
    Root root;
    UniqueFd listener = listen_unix(root.at(varn_paths::rel::kDataRouterSocket));
    // Every debug line logged, as shipped; the simulated app reports the phone unlocked.
    root.write(varn_paths::rel::kPropertyStore, "sim.app.lock=False\n");
    // Every second request of the loop fetches a chunk of 128 bytes, and two more are spared for
    // the chunk requests before it. For 1000 requests that makes 502 * 128 = 64256 bytes, so the
    // transfer does not run out and the replies keep their length.
    write_profile(root, random_bytes(static_cast<size_t>(requests / 2 + 2) * 128, 13));
    Pipe report;
    Child pump = start_server_pump(root, "obex", 0, root.at(varn_paths::rel::kRelaySocket), true, report);
    if (read_line(report.read_end.get(), 5000) != "w") return note("server pump did not start"), std::nullopt;
    root.list_process(pump.pid());

    Daemon daemon = Daemon::start(root);
    UniqueFd pc = accept_for(listener.get(), 10000);
    if (!pc) return note("the daemon did not connect"), std::nullopt;
    const int fd = pc.get();
    const pid_t pid = daemon.pid();
    Footprint f;
    sleep_ms(300);
    f.idle = settled_smaps(pid);

    // The PC suite's connection: identity, pairing, the profile catalogue and
    // a transfer, then one object-exchange session.
    const std::vector<std::string> handshake = {
        "AT+PASSWORDINPUT\r", "AT+DEVCONINFO\r", "AT+DEVAUTH\r", "AT+CERTKEY\r", "AT+SECUKEY\r",
        std::string("AT+AUTHKEY=\x01", 12) + std::string(20, '\x5a'), "AT+BATGETLEVEL?\r", "AT+SIZECHECK=1\r",
        "AT+PROF=?\r", kSizeRequest, kChunkRequest};
    for (const auto& req : handshake) {
        std::string reply = exchange(fd, req);
        // Notes carry only the command: the text up to the first '\r' or '=', with the '=' kept.
        // "AT+PROF=?\r" becomes "AT+PROF=", and the key bytes after "AT+AUTHKEY=" stay out.
        size_t cut = req.find_first_of("\r=");
        std::string name = req.substr(0, cut == std::string::npos ? req.size() : cut + (req[cut] == '='));
        bool ok = reply.size() >= 6 && reply.compare(reply.size() - 6, 6, "\r\nOK\r\n") == 0;
        f.handshake_notes += name + (ok ? " OK; " : " no OK; ");
    }
    // Sent without reading a reply, because the next byte to look at is the pump's 'R', which
    // exchange would swallow.
    exchange(fd, "AT+SYNCML=DUXELSTART\r", 0);
    char ready = 0;
    bool relayed = read_exact(fd, &ready, 1, 10000) && ready == 'R';
    if (relayed) {
        // Eight chunks, 32768 bytes, go out, and the same number must come back from the pump.
        std::string echo(8 * kChunk, '\0');
        for (int i = 0; i < 8; ++i) write_all(fd, pattern(), kChunk);
        relayed = read_exact(fd, echo.data(), echo.size(), 10000);
        // The length is given by hand because the second byte is zero and would end a C string.
        write_all(fd, "\x81\x00\x03", 3);
        pump.wait_for(10000);
        sleep_ms(4500);  // the close-down stops the companion apps: two broadcasts
    }
    f.handshake_notes += relayed ? "DUXEL session relayed and closed" : "DUXEL session not relayed";
    f.handshake = settled_smaps(pid);

    const std::string bat = "AT+BATGETLEVEL?\r";
    // The size request is sent to start the transfer anew; its reply is overwritten at once by the
    // first chunk's, whose length the loop then expects.
    std::string bat_reply = exchange(fd, bat), chunk_reply = exchange(fd, kSizeRequest);
    chunk_reply = exchange(fd, kChunkRequest);
    std::string got;
    size_t next_sample = 0;
    for (int i = 1; i <= requests; ++i) {
        // Odd turns ask for the battery level and even ones for a chunk, so the samples cover both
        // kinds of request.
        const std::string& req = i % 2 ? bat : kChunkRequest;
        const std::string& want = i % 2 ? bat_reply : chunk_reply;
        got.resize(want.size());
        if (!write_all(fd, req.data(), req.size()) || !read_exact(fd, got.data(), got.size(), 10000))
            return note("request " + std::to_string(i) + " failed"), std::nullopt;
        // Only the next entry is compared, so sample_at must be ascending and lie within 1 to
        // requests. After 100, 50 would never match and would hold back all entries behind it.
        if (next_sample < sample_at.size() && i == sample_at[next_sample]) {
            f.after.emplace_back(i, settled_smaps(pid));
            ++next_sample;
        }
    }
    pc.reset();
    daemon.stop(SIGTERM);
    return f;
}

std::optional<double> startup_once(bool baseline) {
    Root root;
    const std::string dr_path = root.at(varn_paths::rel::kDataRouterSocket);
    UniqueFd listener = listen_unix(dr_path);
    root.write("reply", "OK");
    // The clock starts with root and listener ready, so the result is the time from launching the
    // process to its connection, in milliseconds.
    double t0 = now_s();
    Daemon daemon;
    if (baseline) {
        Child::Launch launch;
        launch.argv = {self_path(), "--responder", dr_path, root.at("reply")};
        launch.role = Role::Middle;
        // The responder is put into an unwrapped Daemon, so both cases are stopped and cleaned up
        // the same way.
        daemon.process = Child::spawn(launch);
    } else {
        daemon = Daemon::start(root);
    }
    UniqueFd pc = accept_for(listener.get(), 5000);
    double t1 = now_s();
    if (!pc) return std::nullopt;
    daemon.stop(SIGTERM);
    return (t1 - t0) * 1000.0;
}

long stripped_size(const std::string& program, const std::string& strip_tool) {
    if (access(program.c_str(), R_OK) != 0) return -1;
    char tmpl[] = "/tmp/vb-strip.XXXXXX";
    // mkstemp reserves a unique name by creating the file; the strip tool then writes its output
    // there, and the input program stays as it is.
    int fd = mkstemp(tmpl);
    if (fd < 0) return -1;
    close(fd);
    Child::Launch launch;
    launch.argv = {strip_tool, "-o", tmpl, program};
    launch.stderr_fd = STDERR_FILENO;
    Child c = Child::spawn(launch);
    int st = c.wait_for(60000);
    struct stat sb {};
    // A wait status of 0 means a normal exit with code 0, so a failed, killed or timed-out tool
    // gives -1. The temporary file is removed either way.
    long size = (st == 0 && stat(tmpl, &sb) == 0) ? static_cast<long>(sb.st_size) : -1;
    unlink(tmpl);
    return size;
}

}  // namespace bench
