// varn-soak: a bounded soak of the real daemon on the sample handset. Tens of
// thousands of mixed requests and relay sessions, with random link drops and
// server kills, every reply checked byte for byte; at the end the daemon's
// open descriptors, children and private dirty memory are compared with the
// baseline taken after a warm-up, and one more relay session shows that the
// monitor thread still accepts.
//
//   varn-soak [--seconds N] [--seed N] [--daemon PATH]
//
// Prints the figures and exits 0 when nothing was lost, mis-framed or leaked,
// and no sanitizer (in a sanitized build) reported anything from the daemon
// or the programs it started. Under a sanitizer the daemon's memory grows
// with the runtime's own bookkeeping (freed blocks held back, shadow), so
// its growth is shown but not judged there.
//
// Soak holds the phone and runs the steps: start, learn the replies, the
// mix (one function per kind of work), settle, snapshot, judge.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "varn_cli.h"
#include "sample_phone.h"
#include "support/apps.h"
#include "support/phone.h"
#include "platform/paths.h"

using namespace varn_test;
using Clock = std::chrono::steady_clock;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

const std::string kOk = "\r\nOK\r\n";
const std::string kDisconnect("\x81\x00\x03", 3);
const std::string kSuccess("\xA0\x00\x03", 3);

struct Figures {
    std::map<std::string, long> requests;  // by kind
    long total_requests = 0, sessions = 0, packets = 0, link_drops = 0, server_kills = 0, mismatches = 0;
    long long bytes_to_server = 0, bytes_to_pc = 0;
};

Figures g_fig;
std::mt19937 g_rng;

void report_mismatch(const std::string& what, const std::string& want, const std::string& got) {
    ++g_fig.mismatches;
    if (g_fig.mismatches <= 10)
        fprintf(stderr, "soak: MISMATCH %s\n  want %s\n  got  %s\n", what.c_str(), escape(want.substr(0, 300)).c_str(),
                escape(got.substr(0, 300)).c_str());
}

// ---- the stand-in object-exchange server ------------------------------------

// A process named as the companion server. On SIGUSR1 it connects to the relay
// socket and echoes every chunk, except that it answers the PC's disconnect
// with the OBEX success response. It reports on a pipe: 'C' connected,
// 'E' its connection ended.
class Server {
public:
    explicit Server(PhoneRoot& root) : root_(root) { start(); }
    ~Server() { stop(); }

    void start() {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) exit(2);
        std::string path = root_.at(varn_paths::rel::kRelaySocket);
        sigset_t usr, old;
        sigemptyset(&usr);
        sigaddset(&usr, SIGUSR1);
        sigaddset(&usr, SIGUSR2);
        sigprocmask(SIG_BLOCK, &usr, &old);
        pid_ = fork();
        if (pid_ == 0) {
            // Only the report pipe stays open: a copy of the PC's link would
            // keep it up after the soak drops it.
            if (dup2(p[1], 3) != 3) _exit(3);
            close_range(4, ~0U, 0);
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 1);
            if (null_fd > 3) close(null_fd);
            p[1] = 3;
            prctl(PR_SET_NAME, "lqrduxel");
            if (running_as_root() && (setgid(kSystemUid) != 0 || setuid(kSystemUid) != 0)) _exit(3);
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // after the change of user, which clears it
            for (;;) {
                int sig = 0;
                sigwait(&usr, &sig);
                if (sig != SIGUSR1) continue;
                int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
                if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                    close(fd);
                    continue;
                }
                if (write(p[1], "C", 1) != 1) _exit(4);
                char buf[4096];
                for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
                    bool bye = n == 3 && memcmp(buf, "\x81\x00\x03", 3) == 0;
                    if (bye ? write(fd, "\xA0\x00\x03", 3) != 3 : write(fd, buf, static_cast<size_t>(n)) != n) break;
                }
                close(fd);
                if (write(p[1], "E", 1) != 1) _exit(4);
            }
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        close(p[1]);
        events_ = p[0];
        root_.list_process(pid_);
        wait_until([&] {
            std::ifstream in("/proc/" + std::to_string(pid_) + "/comm");
            std::string name;
            std::getline(in, name);
            return name == "lqrduxel";
        }, 5000ms);
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        root_.remove("proc/" + std::to_string(pid_));
        close(events_);
        pid_ = -1;
    }
    // Waits for the next report; 0 on time-out.
    char event(Millis timeout) {
        pollfd pfd{events_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return 0;
        char c = 0;
        return read(events_, &c, 1) == 1 ? c : 0;
    }

private:
    PhoneRoot& root_;
    pid_t pid_ = -1;
    int events_ = -1;
};

// ---- requests -------------------------------------------------------------------

bool ends_with(const std::string& s, const std::string& t) {
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// Reads exactly the expected reply (or what arrives until the time is up).
std::string read_reply(DrPeer& peer, size_t n, Millis limit) { return peer.recv_n(n, limit); }

void expect_reply(DrPeer& peer, const std::string& kind, const std::string& req, const std::string& want,
                  Millis limit = 10000ms) {
    peer.send(req);
    std::string got = read_reply(peer, want.size(), limit);
    ++g_fig.requests[kind];
    ++g_fig.total_requests;
    if (got != want) report_mismatch(kind + " " + escape(req.substr(0, 40)), want, got);
}

// A request whose reply is first learnt (checked by its framing) and then
// must come back identical every time.
struct Learnt {
    std::string kind, req, reply;
};

std::string random_bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(g_rng());
    return s;
}

long private_dirty_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long total = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Private_Dirty:", 0) == 0) total += std::stol(line.substr(14));
    return total;
}

int open_fds(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

int threads(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return 0;
}

int zombies(pid_t pid) {
    int n = 0;
    for (pid_t child : children_of(pid)) n += process_state(child) == 'Z';
    return n;
}

// The daemon serves AT requests again (after a relay or a kill): a probe
// request, retried while it is still swallowed by an ending relay.
bool serving(DrPeer& peer, Millis limit) {
    const std::string req = "AT+PASSWORDINPUT\r\n";
    const std::string want = req + "+PASSWORDINPUT:SUCCESS\r\n" + kOk;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        peer.send(req);
        std::string got = peer.recv_n(want.size(), 400ms);
        if (got == want) {
            // A retry answered late comes as one more copy of the same reply.
            std::string extra = peer.recv_all(150ms);
            while (extra.size() >= want.size() && extra.compare(0, want.size(), want) == 0) extra.erase(0, want.size());
            if (!extra.empty()) report_mismatch("probe after a relay", "", extra);
            return true;
        }
        if (!got.empty()) {
            report_mismatch("probe after a relay", want, got);
            return false;
        }
    }
    return false;
}

// The requests of the mix and their replies, the phone and its server.
class Soak {
public:
    explicit Soak(unsigned seed) : seed_(seed) {
        g_rng.seed(seed);
        varn_sample::make_sample_phone(root_.path());
        root_.set_prop("sim.app.run_ms", "0");
        root_.set_prop("sys.boot_completed", "0");
    }

    // Starts the daemon and the server and learns the replies; false when the phone cannot be soaked.
    bool start();
    // The mix for `seconds` after a warm-up, then the judgement; true when nothing went wrong.
    bool run(long seconds);

private:
    struct Snapshot {
        int fds = 0, threads = 0;
        long dirty_kb = 0;
    };

    bool learn_replies();
    void mix(Clock::time_point deadline);
    void flip_boot_phase();
    void fixed_request();
    void learnt_request();
    void profile_transfer();
    void dropped_request(unsigned pick);
    void random_service_request();
    void link_drop();
    void relay_session();
    void relay_packets();
    // Waits for the daemon's children of the last phase to end.
    void settle();
    Snapshot snapshot(pid_t pid) const;
    bool monitor_accepts();
    bool report(double elapsed, const Snapshot& before, const Snapshot& after, int zombie_count, bool accepted,
                bool alive, const std::string& reports) const;

    unsigned seed_;
    PhoneRoot root_;
    DrPeer peer_{root_};
    Daemon daemon_{root_};
    std::unique_ptr<Server> server_;
    std::vector<Learnt> fixed_, learnt_;
    std::string profile_;
    bool booted_ = false, stopped_ = false;
    Clock::time_point phase_end_, next_session_;
};

bool Soak::start() {
    daemon_.start();
    if (!peer_.accept(10000ms)) {
        fprintf(stderr, "soak: the daemon did not connect\n%s", daemon_.log().c_str());
        return false;
    }
    server_ = std::make_unique<Server>(root_);
    profile_ = root_.read("system/etc/varn/Calendar.xml");
    return learn_replies();
}

bool Soak::learn_replies() {
    const varn_sample::Handset& h = varn_sample::sample_handset();
    // Requests with exactly known replies.
    fixed_ = {
        {"password", "AT+PASSWORDINPUT\r\n", "AT+PASSWORDINPUT\r\n+PASSWORDINPUT:SUCCESS\r\n" + kOk},
        {"unmount", "AT*UNMOUNT*UMS\r\n", kOk},
        {"esn", "AT*GET*ESN\r\n", "AT*GET*ESN\r\n" + h.esn + kOk},
        {"number", "AT#PBDYN?\r\n", "AT#PBDYN?\r\n" + h.phone_number + kOk},
        {"atz", "ATZ\r\n", kOk},
        {"mount", "AT*MOUNT*UMS\r\n", kOk},
        {"sync-mount", "AT*SYNC*UMS=1\r\n", "OK UMS : 0" + kOk},
        {"sync-refused", "AT*SYNC*UMS=;\r\n", "AT*SYNC*UMS=;\r\n\r\nERROR\r\n" + kOk},
        {"unknown", "HELLO\r\n", "NA"},
        {"short", "X", "NA"},
        {"certkey-ungated", "AT+CERTKEY\r\n", "AT+CERTKEY\r\n+CERTKEY:FAIL\r\n" + kOk},
        {"authkey-wrong", "AT+AUTHKEY=x01234567890123456789\r\n",
         "AT+AUTHKEY=x01234567890123456789\r\n+AUTHKEY:FAIL\r\n" + kOk},
    };
    // Requests whose reply is learnt once, checked by its framing.
    learnt_ = {{"battery", "AT+BATGETLEVEL?\r\n", ""},
               {"sizes", "AT+SIZECHECK=\r\n", ""},
               {"service-info", "AT+SVCIFPGM=1,1\r\n", ""},
               {"service-refused", "AT+SVCIFPGM=2,1\r\n", ""}};
    for (Learnt& l : learnt_) {
        l.reply = peer_.request(l.req);
        if (l.reply.compare(0, l.req.size(), l.req) != 0 || !ends_with(l.reply, kOk)) {
            fprintf(stderr, "soak: %s is not framed: %s\n", l.kind.c_str(), escape(l.reply).c_str());
            return false;
        }
    }
    return true;
}

// Booted phases send the companion apps their start and stop broadcasts
// (children of the daemon, reaped by it).
void Soak::flip_boot_phase() {
    booted_ = !booted_;
    root_.set_prop("sys.boot_completed", booted_ ? "1" : "0");
    phase_end_ = Clock::now() + (booted_ ? 10s : 20s);
}

void Soak::mix(Clock::time_point deadline) {
    while (!stopped_ && Clock::now() < deadline) {
        if (Clock::now() >= phase_end_) flip_boot_phase();
        unsigned pick = g_rng() % 1000;
        if (pick < 600) fixed_request();
        else if (pick < 800) learnt_request();
        else if (pick < 830) profile_transfer();
        else if (pick < 860) dropped_request(pick);
        else if (pick < 880) random_service_request();
        else if (pick < 900) link_drop();
        else if (Clock::now() >= next_session_) relay_session();
    }
}

void Soak::fixed_request() {
    const Learnt& l = fixed_[g_rng() % fixed_.size()];
    expect_reply(peer_, l.kind, l.req, l.reply);
}

void Soak::learnt_request() {
    const Learnt& l = learnt_[g_rng() % learnt_.size()];
    expect_reply(peer_, l.kind, l.req, l.reply);
}

// A whole profile by its size request and chunks.
void Soak::profile_transfer() {
    expect_reply(peer_, "profile-size", "AT+PROF=\"Calendar\"\r\n",
                 "AT+PROF=\"Calendar\"\r\n+PROF:3GNORMAL," + std::to_string(profile_.size()) + ",#OK#\r\n" + kOk);
    for (size_t off = 0; off <= profile_.size(); off += 128) {
        std::string part = profile_.substr(off, 128);
        std::string body = part.empty() ? "+PROF:OK\r\n" : "+PROF:" + std::to_string(part.size()) + "," + part + "#OK#\r\n";
        expect_reply(peer_, "profile-chunk", "AT+PROF=CONTINUE\r\n", "AT+PROF=CONTINUE\r\n" + body + kOk);
    }
}

// Dropped requests: End of Text, over 4094 bytes, the disconnect in the
// default path; nothing may come back for them.
void Soak::dropped_request(unsigned pick) {
    std::string req = pick % 3 == 0   ? "AT+BATGETLEVEL?\x03"
                      : pick % 3 == 1 ? "AT+BATGETLEVEL?" + std::string(4081, 'y')
                                      : (booted_ ? std::string("AT\r") : kDisconnect);
    peer_.send(req);
    std::string want = req == "AT\r" ? "NA" : "";
    std::string got = want.empty() ? peer_.recv_all(100ms) : peer_.recv_n(want.size(), 5000ms);
    ++g_fig.requests["dropped"];
    ++g_fig.total_requests;
    if (got != want) report_mismatch("dropped " + escape(req.substr(0, 20)), want, got);
}

// A random chunk after a command: whatever it asks, a framed reply.
void Soak::random_service_request() {
    std::string req = "AT+SVCIFPGM=" + random_bytes(1 + g_rng() % 200);
    if (req.back() == '\x03') req.back() = '.';
    expect_reply(peer_, "service-random", req, req + "\r\n+CME ERROR:NG" + kOk);
}

void Soak::link_drop() {
    ++g_fig.link_drops;
    peer_.drop();
    if (peer_.accept(5000ms)) return;
    report_mismatch("reconnection", "a connection", "none");
    std::string log = daemon_.log();
    fprintf(stderr, "%s\n", log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
    stopped_ = true;
}

// A relay session: switch, packets both ways, an end by the PC's
// disconnect or by the server's death, then AT requests served again.
void Soak::relay_session() {
    ++g_fig.sessions;
    peer_.send("AT+SYNCML=DUXELSTART\r\n");
    if (server_->event(5000ms) != 'C') {
        report_mismatch("relay start", "server connected", "no connection");
        stopped_ = true;
        return;
    }
    relay_packets();
    if (g_rng() % 10 == 0) {
        ++g_fig.server_kills;
        server_->stop();
        server_->start();
    } else {
        peer_.send(kDisconnect);
        if (server_->event(5000ms) != 'E') report_mismatch("relay end", "server connection closed", "still open");
    }
    if (!serving(peer_, 10000ms)) report_mismatch("serving after the relay", "the probe reply", "nothing");
    ++g_fig.requests["probe"];
    ++g_fig.total_requests;
    // A booted close-down sends two broadcasts (4 s) before the next accept.
    next_session_ = Clock::now() + (booted_ ? 4500ms : 0ms);
}

void Soak::relay_packets() {
    int packets = 1 + static_cast<int>(g_rng() % 12);
    for (int i = 0; i < packets; ++i) {
        std::string pkt = random_bytes(1 + g_rng() % 4096);
        if (pkt[0] == '\x81' || pkt[0] == '\x7e' || pkt[0] == 'A') pkt[0] = 'o';
        if (i == 0) {
            // Until the monitor has taken the connection, PC bytes are
            // dropped: retry the first packet until it comes back.
            std::string got;
            for (int t = 0; t < 50 && got.empty(); ++t) {
                peer_.send(pkt);
                got = peer_.recv_n(pkt.size(), 200ms);
            }
            if (got != pkt) report_mismatch("relay first packet", pkt, got);
        } else {
            peer_.send(pkt);
            std::string got = peer_.recv_n(pkt.size(), 5000ms);
            if (got != pkt) report_mismatch("relay packet", pkt, got);
        }
        ++g_fig.packets;
        g_fig.bytes_to_server += static_cast<long long>(pkt.size());
        g_fig.bytes_to_pc += static_cast<long long>(pkt.size());
        if (g_rng() % 40 == 0) {  // the link drops mid-relay; the relay goes on
            ++g_fig.link_drops;
            peer_.drop();
            if (!peer_.accept(5000ms)) report_mismatch("reconnection mid-relay", "a connection", "none");
        }
    }
}

// Unbooted again: the last phase's broadcasts (two of two seconds at most)
// run out and their processes are collected.
void Soak::settle() {
    root_.set_prop("sys.boot_completed", "0");
    std::this_thread::sleep_for(5000ms);
    wait_until([&] { return children_of(daemon_.pid()).empty(); }, 10000ms);
}

Soak::Snapshot Soak::snapshot(pid_t pid) const { return {open_fds(pid), threads(pid), private_dirty_kb(pid)}; }

// The monitor thread still accepts: one more session.
bool Soak::monitor_accepts() {
    peer_.send("AT+SYNCML=DUXELSTART\r\n");
    bool accepted = server_->event(5000ms) == 'C';
    std::string last;
    for (int t = 0; t < 50 && last.empty(); ++t) {
        peer_.send("final");
        last = peer_.recv_n(5, 200ms);
    }
    peer_.send(kDisconnect);
    server_->event(5000ms);
    return accepted && last == "final";
}

bool Soak::run(long seconds) {
    // Warm-up with the whole mix (every path has run once, the allocator has
    // its arenas), then the baseline, then the soak itself.
    phase_end_ = Clock::now() + 20s;
    next_session_ = Clock::now();
    mix(Clock::now() + std::chrono::seconds(std::min<long>(20, std::max<long>(5, seconds / 6))));
    settle();
    const pid_t pid = daemon_.pid();
    const Snapshot before = snapshot(pid);
    Figures warm_up = g_fig;
    g_fig = Figures{};
    g_fig.mismatches = warm_up.mismatches;
    auto start = Clock::now();
    mix(start + std::chrono::seconds(seconds));
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    settle();
    const Snapshot after = snapshot(pid);
    int zombie_count = zombies(pid);
    bool accepted = monitor_accepts();
    bool alive = daemon_.running();
    return report(elapsed, before, after, zombie_count, accepted, alive, daemon_.sanitizer_reports());
}

// Prints the figures; true when nothing was lost, mis-framed or leaked.
bool Soak::report(double elapsed, const Snapshot& before, const Snapshot& after, int zombie_count, bool accepted,
                  bool alive, const std::string& reports) const {
    printf("soak: %.0f s, seed %u\n", elapsed, seed_);
    printf("  requests answered and checked: %ld\n", g_fig.total_requests);
    for (auto& [kind, n] : g_fig.requests) printf("    %-16s %ld\n", kind.c_str(), n);
    printf("  relay sessions: %ld (%ld packets; %lld bytes to the server, %lld to the PC)\n", g_fig.sessions,
           g_fig.packets, g_fig.bytes_to_server, g_fig.bytes_to_pc);
    printf("  link drops: %ld, server kills: %ld\n", g_fig.link_drops, g_fig.server_kills);
    printf("  mismatched or lost replies: %ld\n", g_fig.mismatches);
    printf("  open descriptors: %d before, %d after\n", before.fds, after.fds);
    printf("  private dirty memory: %ld kB before, %ld kB after%s\n", before.dirty_kb, after.dirty_kb,
           kSanitized ? " (not judged under a sanitizer)" : "");
    printf("  threads: %d before, %d after; zombie children: %d\n", before.threads, after.threads, zombie_count);
    printf("  monitor thread accepts a new session: %s; daemon alive: %s\n", accepted ? "yes" : "NO", alive ? "yes" : "NO");
    printf("  sanitizer reports: %s\n", reports.empty() ? "none" : "SOME");
    if (!reports.empty()) fprintf(stderr, "%s\n", reports.substr(0, 8000).c_str());
    // Memory may settle by a few pages (allocator arenas, stdio); growth
    // with the work done is a leak.
    bool ok = g_fig.mismatches == 0 && after.fds == before.fds && (kSanitized || after.dirty_kb <= before.dirty_kb + 64) &&
              after.threads == before.threads && zombie_count == 0 && accepted && alive && reports.empty();
    printf("soak: %s\n", ok ? "PASS" : "FAIL");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    long seconds = 120;
    unsigned seed = 20261220;
    CLI::App app{"The soak of the real daemon: mixed requests and relay sessions with link drops and server kills,\n"
                 "every reply checked byte for byte, then descriptors, memory, threads and children compared with\n"
                 "the baseline. Exit status 0 when nothing went wrong."};
    varn_cli::setup(app, "varn-soak");
    app.add_option("--seconds", seconds, "how long to run (default 120)")->type_name("N")->check(CLI::Range(1L, 10000000L));
    app.add_option("--seed", seed, "the seed of the random mix (default 20261220)")->type_name("N");
    if (int rc = varn_cli::parse(app, argc, argv); rc >= 0) return rc;
    signal(SIGPIPE, SIG_IGN);

    Soak soak(seed);
    if (!soak.start()) return 1;
    return soak.run(seconds) ? 0 : 1;
}
