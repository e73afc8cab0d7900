/*
 * Builds a throwaway phone root under /tmp, starts the daemon on it, and plays the peer the daemon
 * connects to. The root is the shared state: properties, the daemon's log and the sanitizer
 * reports are files in it, so it must outlive the daemon and peer that refer to it. The peer
 * listens from its construction, which lets Phone::boot start the daemon first and accept
 * afterwards. Timeouts come in unscaled and pass through scaled() once on their way down.
 */
#include "support/phone.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/isolate.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace varn_test {

namespace {

// Takes the reason from errno at the moment of the call; failures that bring their own text or
// error code throw without it.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + strerror(errno)); }

// What a sanitizer writes when it finds a fault (ASan, UBSan, TSan, LSan).
constexpr const char* kSanitizerMarks[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                           "ERROR: ThreadSanitizer", "runtime error:", "SUMMARY: "};

// The run-time options of every sanitizer: the caller's, then the folder the
// reports go to (one file per process, "report.<pid>").
void point_sanitizers_at(const std::string& dir) {
    for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        // The caller's options stay in front, joined by a colon: "detect_leaks=0" becomes
        // "detect_leaks=0:log_path=<dir>/report". An unset or empty variable gets log_path alone.
        const char* old = getenv(var);
        std::string value = old && *old ? std::string(old) + ":" : "";
        setenv(var, (value + "log_path=" + dir + "/report").c_str(), 1);
    }
}

}  // namespace

std::string daemon_path() { return std::string(VARN_BIN_DIR) + "/varnd"; }

std::string tool_path(std::string_view name) { return std::string(VARN_TOOLS_BIN_DIR) + "/" + std::string(name); }

std::string bin_path(std::string_view name) { return name == "varnd" ? daemon_path() : tool_path(name); }

// VARN_TEST_EMULATOR is split at white space, so "emu -L /lib" puts three words before the
// daemon's path. Unset or empty, the daemon is the first word itself.
std::vector<std::string> daemon_command() {
    std::vector<std::string> argv;
    if (const char* emu = getenv("VARN_TEST_EMULATOR"); emu && *emu) {
        std::istringstream words(emu);
        for (std::string w; words >> w;) argv.push_back(w);
    }
    argv.push_back(daemon_path());
    return argv;
}

// Comes back only when the launch failed: a successful execv replaces the process. In an isolated
// build the IsolatedRoot constructor may throw instead.
void exec_daemon() {
    // A daemon of the handset's real paths runs only inside its isolated
    // root: the one of the phone root VARN_ROOT names, or none at all.
    if (isolated_launch()) {
        const char* root = getenv("VARN_ROOT");
        if (!root || root[0] != '/' || !IsolatedRoot(root).enter()) return;
    }
    std::vector<std::string> argv = daemon_command();
    // execv wants pointers ended by a null. They point into argv's strings, so argv must not
    // change once they are taken.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
}

bool running_as_root() { return geteuid() == 0; }

// The condition is tested before the clock, so a zero timeout still tests it once, and one that
// comes true during the last sleep still counts. Only the timeout is scaled; the step is not.
bool wait_until(const std::function<bool()>& cond, Millis timeout, Millis step) {
    auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

std::string escape(std::string_view bytes) {
    std::string out;
    // Read as unsigned, since a negative char would print as eight hex digits and miss the range
    // test. A carriage return, "A" and byte 0x80 come out as \rA\x80; a real backslash is doubled
    // to tell it from an escape.
    for (unsigned char c : bytes) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else out += static_cast<char>(c);
    }
    return out;
}

// ---- PhoneRoot -------------------------------------------------------------

PhoneRoot::PhoneRoot() {
    // mkdtemp fills in the X's in place. base_ is the folder the destructor removes, path_ the
    // phone root; here they are the same.
    char tmpl[] = "/tmp/vr.XXXXXX";
    if (!mkdtemp(tmpl)) fail("mkdtemp");
    base_ = path_ = tmpl;
    lay_out();
}

PhoneRoot::PhoneRoot(size_t path_length) {
    char tmpl[] = "/tmp/vr.XXXXXX";
    if (!mkdtemp(tmpl)) fail("mkdtemp");
    base_ = tmpl;
    // The base has 14 characters, and one slash and a name of 1 to 255 characters follow, so
    // lengths 16 to 270 work. For 100, the name is 100 - 14 - 1 = 85 letters.
    if (path_length < base_.size() + 2 || path_length > base_.size() + 1 + 255)
        throw std::runtime_error("no phone root of " + std::to_string(path_length) + " characters");
    path_ = base_ + "/" + std::string(path_length - base_.size() - 1, 'r');
    // mkdtemp makes the folder 0700, which would keep the system user from reaching the root
    // inside it.
    chmod(base_.c_str(), 0755);
    if (::mkdir(path_.c_str(), 0755) != 0) fail("mkdir " + path_);
    lay_out();
}

void PhoneRoot::lay_out() {
    // The daemon's shell children run as the system user without capabilities:
    // the root must be searchable by them, as "/" is on a phone.
    chmod(path_.c_str(), 0755);
    for (const char* dir : {"data", varn_paths::rel::kRadioFolder, "data/system", "system/bin", "system/csc", "proc", "sys",
                            "sdcard", "efs"})
        mkdirs(dir);
    mkdirs(varn_paths::rel::kAppFolder, 0771);
    own_by_system(varn_paths::rel::kAppFolder);
    symlink("/bin/sh", varn_paths::rel::kShell);
    write(varn_paths::rel::kPropertyStore, "");
    write(varn_paths::rel::kPropertyLock, "", 0666);
    write(varn_paths::rel::kMountsFile, "");
    write(varn_paths::rel::kAmJournal, "", 0666);  // appended to by the companion apps (uid 1000)
    // A tool that was not built is left out quietly here, whereas a direct install_tool call
    // throws for it.
    for (const char* tool : {"am", "df"})
        if (access(bin_path(tool).c_str(), X_OK) == 0) install_tool(tool);
}

PhoneRoot::~PhoneRoot() {
    // The error code keeps remove_all from throwing out of the destructor; whatever cannot be
    // removed is left behind.
    std::error_code ec;
    fs::remove_all(base_, ec);
}

// Leading slashes are dropped, so "/data/x" and "data/x" name the same file under the root.
std::string PhoneRoot::at(std::string_view rel) const {
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    return path_ + "/" + std::string(rel);
}

void PhoneRoot::write(std::string_view rel, std::string_view content, mode_t mode) const {
    std::string p = at(rel);
    // Cuts the root off the parent again, as mkdirs takes a relative path: "/tmp/vr.abc123/data"
    // becomes "/data". mkdirs also sets its default mode on that folder, even if it was there
    // before.
    mkdirs(fs::path(p).parent_path().string().substr(path_.size()));
    std::string tmp = p + ".tmp-write";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) fail("open " + tmp);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t w = ::write(fd, content.data() + done, content.size() - done);
        if (w <= 0) {
            close(fd);
            fail("write " + tmp);
        }
        done += static_cast<size_t>(w);
    }
    // The umask trims the mode given to open: 0666 under umask 022 would end as 0644. This sets it
    // in full before the file gets its final name.
    fchmod(fd, mode);
    close(fd);
    // The rename swaps the file in whole, so the daemon reads either the old content or the new,
    // never a part. A reader that already has the old file open keeps the old content.
    if (rename(tmp.c_str(), p.c_str()) != 0) fail("rename " + p);
}

// A file that is missing or cannot be opened reads as empty; exists() tells the two apart.
std::string PhoneRoot::read(std::string_view rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool PhoneRoot::exists(std::string_view rel) const {
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is gone still counts as existing.
    return lstat(at(rel).c_str(), &st) == 0;
}

void PhoneRoot::remove(std::string_view rel) const {
    std::error_code ec;
    fs::remove_all(at(rel), ec);
}

// The mode goes to the last folder, whether new or old; parents made on the way keep what the
// umask leaves them.
void PhoneRoot::mkdirs(std::string_view rel, mode_t mode) const {
    std::error_code ec;
    fs::create_directories(at(rel), ec);
    chmod(at(rel).c_str(), mode);
}

// The target is stored as given, not placed under the root. An old file or link at the place is
// replaced, but a folder there makes the call throw.
void PhoneRoot::symlink(std::string_view target, std::string_view rel) const {
    std::string p = at(rel);
    unlink(p.c_str());
    if (::symlink(std::string(target).c_str(), p.c_str()) != 0) fail("symlink " + p);
}

void PhoneRoot::own_by_system(std::string_view rel) const {
    // Only root may give files away; in other runs they stay with the test's user and nothing
    // fails.
    if (running_as_root()) {
        if (lchown(at(rel).c_str(), kSystemUid, kSystemUid) != 0) fail("chown " + std::string(rel));
    }
}

// Rewrites the whole store. The key's first line is replaced where it stands, later ones for the
// same key are dropped, and a new key goes to the end: setting a to 9 in "a=1, b=2, a=3" leaves
// "a=9, b=2". The "=" in the match keeps a key from matching a longer one.
void PhoneRoot::set_prop(const std::string& key, const std::string& value) const {
    std::string store = read(varn_paths::rel::kPropertyStore);
    std::string out;
    std::istringstream in(store);
    std::string line;
    bool done = false;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) == 0) {
            if (!done) out += key + "=" + value + "\n";
            done = true;
        } else {
            out += line + "\n";
        }
    }
    if (!done) out += key + "=" + value + "\n";
    write(varn_paths::rel::kPropertyStore, out);
}

std::string PhoneRoot::prop(const std::string& key) const {
    std::istringstream in(read(varn_paths::rel::kPropertyStore));
    std::string line;
    // The first match wins, and the value may itself contain "=". An absent key and an empty value
    // both give "".
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

void PhoneRoot::install_tool(std::string_view name) const {
    std::string dst = at("system/bin/" + std::string(name));
    std::error_code ec;
    fs::copy_file(bin_path(name), dst, fs::copy_options::overwrite_existing, ec);
    if (ec) throw std::runtime_error("install " + std::string(name) + ": " + ec.message());
    chmod(dst.c_str(), 0755);
}

// The entry stays after the process has ended, as a dangling link, until it is removed.
void PhoneRoot::list_process(pid_t pid) const { symlink(proc_link_target(pid), "proc/" + std::to_string(pid)); }

// ---- Daemon ----------------------------------------------------------------

Daemon::Daemon(PhoneRoot& root, std::map<std::string, std::string> extra_env) : root_(root), env_(std::move(extra_env)) {}

Daemon::~Daemon() {
    // The daemon is stopped before its reports are read, so they are complete. SIGKILL leaves no
    // room for checks made at exit, such as leak detection; a test that wants those must stop the
    // daemon itself first.
    if (pid_ > 0 && running()) stop(SIGKILL);
    if (receivers_ > 0) {
        kill(receivers_, SIGKILL);
        waitpid(receivers_, nullptr, 0);
    }
    if (pid_ == -1) return;  // never started
    std::string reports = sanitizer_reports();
    // Outside a running test there is none to blame, so the reports are then passed over.
    if (!reports.empty() && testing::UnitTest::GetInstance()->current_test_info())
        ADD_FAILURE() << "sanitizer reports from varnd or its children:\n" << reports.substr(0, 20000);
}

// The phone's process that gives the answers the apps send after a
// broadcast has ended: outside the daemon's tree, which each broadcast's
// end takes down whole.
void Daemon::start_receivers() {
    // One receivers process serves all starts of this Daemon; a restart keeps it.
    if (receivers_ > 0) return;
    std::string am = tool_path("am");
    receivers_ = fork();
    if (receivers_ < 0) fail("fork");
    if (receivers_ == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        if (chdir(root_.path().c_str()) != 0) _exit(127);
        setenv("VARN_ROOT", root_.path().c_str(), 1);
        execl(am.c_str(), am.c_str(), "receivers", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Ready once listening; a root too long for a socket path has none.
    wait_until(
        [&] {
            // An early exit is reaped here and ends the wait at once; the -1 lets a later start
            // try again.
            if (waitpid(receivers_, nullptr, WNOHANG) == receivers_) receivers_ = -1;
            return receivers_ < 0 || root_.exists("data/.app_receivers");
        },
        10000ms);
}

// Returns once the child is forked, not when the daemon is up. A failed chdir or exec shows only
// as exit code 127, a failed isolation as 126.
void Daemon::start() {
    start_receivers();
    std::string log_path = root_.at("varnd.log");
    // The root's own folder comes first, so its am and df are found before the host's.
    std::string path_env = root_.at("system/bin") + ":/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> argv = daemon_command();
    std::optional<IsolatedRoot> isolated;
    if (isolated_launch()) isolated.emplace(root_.path());
    std::string report_dir = root_.at("sanitizer");
    root_.mkdirs("sanitizer", 0777);  // the daemon writes there as the system user
    // Appending keeps the log across restarts, so log_count also counts lines of earlier runs.
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) fail("open log");
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        // Started as from init: default dispositions, nothing blocked,
        // whatever the test runner left in force.
        for (int signo : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGHUP}) signal(signo, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // With stderr_fd_ set, the daemon's stderr goes there and varnd.log does not receive it.
        // The copy dup2 makes stays open over exec, while log_fd itself closes.
        dup2(stderr_fd_ >= 0 ? stderr_fd_ : log_fd, STDERR_FILENO);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        // _exit, not exit: the child must not run the test runner's exit handlers or flush its
        // copied buffers.
        if (chdir(root_.path().c_str()) != 0) _exit(127);
        setenv("VARN_ROOT", root_.path().c_str(), 1);
        setenv("PATH", path_env.c_str(), 1);
        point_sanitizers_at(report_dir);
        // Applied last, so a test's extra_env can override the root, the PATH and the sanitizer
        // options set above.
        for (auto& [k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
        if (isolated && !isolated->enter()) {
            // Both texts are fetched before the first write, which could change errno.
            const char* what = isolated->failed_step();
            const char* why = strerror(errno);
            for (const char* part : {"varn test: isolated root: ", what, ": ", why, "\n"})
                if (::write(STDERR_FILENO, part, strlen(part)) < 0) break;
            _exit(126);
        }
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(log_fd);
}

// Also reaps the daemon: the first call after its end stores the wait status, and later calls no
// longer touch a process id that the system may have given to another process.
bool Daemon::running() {
    if (pid_ <= 0) return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = st;
        // Keeps pid_ below -1, which stands for never started: status 0 gives -2, exit code 1
        // (status 256) gives -258, death by SIGKILL (status 9) gives -11.
        pid_ = -status_ - 2;  // remembered as ended
        return false;
    }
    return r == 0;
}

// Gives the raw wait status, not the exit code: exit code 1 reads 256, so use WIFEXITED and the
// like. -1 means still running at the timeout. Once ended, each call gives the same status.
int Daemon::wait_exit(Millis timeout) {
    if (pid_ < -1) return status_;
    if (!wait_until([&] { return !running(); }, timeout, 10ms)) return -1;  // scaled there
    return status_;
}

int Daemon::stop(int signo, Millis timeout) {
    if (pid_ > 0) kill(pid_, signo);
    int st = wait_exit(timeout);
    // A daemon that ignored the signal is killed, but the result stays -1, so the test can tell a
    // forced end from one the signal brought about.
    if (st == -1 && pid_ > 0) {
        kill(pid_, SIGKILL);
        wait_exit(2000ms);
    }
    return st;
}

std::string Daemon::log() const { return root_.read("varnd.log"); }

std::string Daemon::sanitizer_reports() const {
    std::string out;
    std::error_code ec;
    // Report files are taken whole. With the error code, a missing folder counts as empty instead
    // of throwing.
    for (const auto& entry : fs::directory_iterator(root_.at("sanitizer"), ec)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (!text.str().empty()) out += "== " + entry.path().filename().string() + "\n" + text.str();
    }
    std::ifstream log(root_.at("varnd.log"), std::ios::binary);  // read as it goes: a soak's log is large
    for (std::string line; std::getline(log, line);)
        for (const char* mark : kSanitizerMarks)
            if (line.find(mark) != std::string::npos) {
                // From the log come just the marked lines, for findings written to stderr and not
                // to a report file. The break keeps a line with two marks from being listed twice.
                out += "== varnd.log: " + line + "\n";
                break;
            }
    return out;
}

size_t Daemon::log_count(std::string_view text) const {
    std::string l = log();
    size_t count = 0;
    // Matches do not overlap: "aa" is found twice in "aaaa".
    for (size_t pos = l.find(text); pos != std::string::npos; pos = l.find(text, pos + text.size())) ++count;
    return count;
}

// The count is a total over the whole log, not from this call on. To wait for a new line, take
// log_count before the action and pass that plus one.
bool Daemon::wait_log(std::string_view text, Millis timeout, size_t count) const {
    return wait_until([&] { return log_count(text) >= count; }, timeout, 20ms);
}

// ---- DrPeer ----------------------------------------------------------------

DrPeer::DrPeer(PhoneRoot& root) : root_(root) {
    std::string error;
    listen_ = varn_peer::listen_local(varn_peer::socket_path(root_.path()), error);
    if (!listen_) throw std::runtime_error(error);
}

DrPeer::~DrPeer() = default;

// Later connects find no listener, while a connection already accepted goes on.
void DrPeer::close_listener() { listen_.reset(); }

int DrPeer::conn_fd() const { return conn_.fd(); }

// On a timeout the former connection stays in place; a new one replaces it only when it has
// arrived.
bool DrPeer::accept(Millis timeout) {
    UniqueFd c = varn_peer::accept_within(listen_.get(), scaled(timeout));
    if (!c) return false;
    conn_ = varn_peer::Connection(std::move(c));
    return true;
}

void DrPeer::send(std::string_view bytes) {
    if (!conn_.send(bytes)) fail("peer send");
}

std::string DrPeer::recv(Millis timeout) { return conn_.receive(scaled(timeout)); }

std::string DrPeer::recv_n(size_t n, Millis timeout) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (out.size() < n) {
        // What is left of a deadline already scaled, so it goes straight to the connection; recv()
        // would scale it again.
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        std::string chunk = conn_.receive(left);
        if (chunk.empty()) break;
        // Chunks are added whole, so the result can be longer than n. It is shorter when time ran
        // out or a receive brought nothing.
        out += chunk;
    }
    return out;
}

std::string DrPeer::recv_all(Millis quiet, Millis limit) { return conn_.receive_quiet(scaled(quiet), scaled(limit)); }

std::string DrPeer::reply(std::string_view request, Millis limit) {
    varn_peer::Connection::Reply r = conn_.receive_reply(request, scaled(limit));
    // An incomplete reply on an open link is followed by whatever else arrives until the link is
    // quiet, so a failing test shows all of it.
    if (!r.complete && !conn_.closed()) r.bytes += recv_all();
    return r.bytes;
}

std::string DrPeer::request(std::string_view bytes, Millis quiet) {
    // Bytes still waiting belong to no request: they go in front of the
    // reply, which then shows them.
    std::string stale = conn_.receive(0ms);
    send(bytes);
    // With stale bytes in front, the end of the reply is judged by silence and not by its form.
    if (!stale.empty()) return stale + recv_all(quiet);
    // A request that is due no answer gets the quiet period as well, so an unwanted answer still
    // shows. In the ordinary case below, quiet is not used.
    if (varn_peer::answer_to(bytes) == varn_peer::Answer::Nothing) {
        wait_taken();
        return recv_all(quiet);
    }
    return reply(bytes);
}

void DrPeer::drop() { conn_.close(); }

// ---- Phone -----------------------------------------------------------------

void Phone::boot() {
    daemon.start();
    // The daemon makes the connection, so accepting it is the sign that it is up; the log in the
    // message tells why it is not.
    if (!peer.accept(10000ms)) throw std::runtime_error("varnd did not connect:\n" + daemon.log());
}

std::string sha1(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr), 1);
    // The result is the 20 raw bytes, not hex text. The length is passed because a digest may
    // contain zero bytes.
    return std::string(reinterpret_cast<char*>(md), n);
}

}  // namespace varn_test
