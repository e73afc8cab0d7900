// The programs of the simulated phone and the PC tools as a user meets them
// on the command line: --help, --version, usage errors, the refusals of
// varn-sim, and the simulated phone's OBEX server spoken to directly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/phone.h"
#include "support/programs.h"
#include "varn_version.h"
#include "platform/paths.h"

using namespace varn_test;
namespace fs = std::filesystem;

namespace {

// A scratch folder of the test's own, searchable by everyone (the phone's
// system user included).
class Scratch {
public:
    const std::string& dir() const { return dir_.path(); }

    // Runs a command line (words quoted for the shell) with `env` in front.
    Outcome run(const std::vector<std::string>& argv, const std::string& env = "") const {
        // A VARN_ROOT inherited from the caller is removed first and the test's own setting comes
        // after it, so a program sees a phone root only when the test names one.
        std::string line = "env -u VARN_ROOT " + env;
        for (const std::string& w : argv) line += " " + shell_quote(w);
        // Standard input is empty, so a program that reads it meets the end of file at once and
        // cannot hang the test.
        return run_shell(dir(), line + " </dev/null");
    }

private:
    TempDir dir_{"vt"};
};

// A program's command line: the daemon through the emulator of a cross
// build, everything else from the tools' folder.
std::vector<std::string> command(const std::string& program) {
    // This may be several words, the emulator and its options first. The callers count on the
    // program's own path being the last word and check that one for being executable.
    if (program == "varnd") return daemon_command();
    return {tool_path(program)};
}

// A cross build runs the phone's programs from a native build's folder,
// which need not hold the soak and the benchmarks.
bool present_or_skippable(const std::string& program) {
    // True for a program that is there, and also for one that may be missing. The callers
    // therefore assert this first and then check access again to decide whether to skip.
    if (access(command(program).back().c_str(), X_OK) == 0) return true;
    // The two folders differ in a cross build. Even then, only the soak and the benchmarks may be
    // missing; without any other program the test fails rather than skips.
    return std::string(VARN_TOOLS_BIN_DIR) != VARN_BIN_DIR && (program == "varn-soak" || program == "varn-bench");
}

const char* const kPrograms[] = {"varnd",      "varn-sim", "varn-sim-peer", "varn-mkphone", "varn-obex", "lqrduxel",
                                 "am",         "df",       "getprop",       "setprop",      "varn-soak", "varn-bench"};

class HelpAndVersion : public testing::TestWithParam<const char*> {};

TEST_P(HelpAndVersion, HelpOnStandardOutputAndTheProjectVersion) {
    std::string program = GetParam();
    ASSERT_TRUE(present_or_skippable(program)) << program << " is built";
    if (access(command(program).back().c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not in " << VARN_TOOLS_BIN_DIR;
    Scratch s;
    std::vector<std::string> argv = command(program);
    argv.push_back("--help");
    Outcome r = s.run(argv);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Leaves out the first letter so that both "Usage:" and "usage:" match.
    EXPECT_NE(r.out.find("sage: " + program), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--help"), std::string::npos) << r.out;

    // Replaces the last word, so the second run has the same emulator and program in front.
    argv.back() = "--version";
    r = s.run(argv);
    EXPECT_EQ(r.rc, 0) << r.err;
    // The whole output is compared: the name, one space, the version and a line end, with nothing
    // around them.
    EXPECT_EQ(r.out, program + " " + VARN_VERSION + "\n");
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Programs, HelpAndVersion, testing::ValuesIn(kPrograms), [](const auto& info) {
    std::string name = info.param;
    // GoogleTest allows letters, digits and underscores in a parameter's name, so "varn-sim"
    // becomes "varn_sim".
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
});

TEST(HelpAndVersion, HelpIsNeverTakenForAnOperand) {
    PhoneRoot root;
    Scratch s;
    std::string env = "VARN_ROOT=" + root.path();
    // Once a property named --help was set and a mount point --help looked for.
    Outcome r = s.run({tool_path("setprop"), "--help", "x"}, env);
    EXPECT_EQ(r.rc, 0) << r.err;
    // The exit status alone would not show that the help was printed instead of a property being
    // set, so the store itself is searched.
    EXPECT_EQ(root.read(varn_paths::rel::kPropertyStore).find("--help"), std::string::npos);
    r = s.run({tool_path("df"), "--help"}, env);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    // After a sub-command as before it.
    r = s.run({tool_path("varn-sim"), "ctl", root.path(), "status", "--help"});
    // No simulated phone is running on this root, so asking for its status could not have
    // succeeded. The zero shows that the help was given before the command was tried.
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("ROOT"), std::string::npos) << r.out;
    r = s.run({tool_path("am"), "broadcast", "--help"}, env);
    EXPECT_EQ(r.rc, 0);
    // The journal is still empty, so no broadcast was recorded.
    EXPECT_EQ(root.read(varn_paths::rel::kAmJournal), "");
    // A value that looks like a negative number is a value.
    r = s.run({tool_path("setprop"), "sim.x", "-1"}, env);
    EXPECT_EQ(r.rc, 0) << r.err;
    // The value is stored as given: a leading minus alone does not turn a word into an option.
    EXPECT_EQ(root.prop("sim.x"), "-1");
}

struct UsageCase {
    const char* name;
    // The first word is a bare name, which the test turns into a command line with command(); the
    // rest are passed on unchanged.
    std::vector<std::string> argv;  // argv[0]: the program
    const char* word;               // what the message must name
};

class UsageErrors : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, NameTheWordAndExitTwo) {
    const UsageCase& c = GetParam();
    ASSERT_TRUE(present_or_skippable(c.argv[0])) << c.argv[0] << " is built";
    if (access(command(c.argv[0]).back().c_str(), X_OK) != 0) GTEST_SKIP() << c.argv[0] << " is not in " << VARN_TOOLS_BIN_DIR;
    std::vector<std::string> argv = command(c.argv[0]);
    // The case's own first word is left out, because command() has already supplied the program's
    // path.
    argv.insert(argv.end(), c.argv.begin() + 1, c.argv.end());
    Scratch s;
    Outcome r = s.run(argv);
    // Status 2 is kept for usage errors; the refusals of varn-sim further down end with 1. The
    // message goes to standard error, and standard output stays empty for a caller that reads it.
    EXPECT_EQ(r.rc, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    // The message starts with the program's bare name and a colon, even though the program was run
    // by its full path.
    EXPECT_EQ(r.err.rfind(c.argv[0] + ":", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.word), std::string::npos) << r.err;
}

// Each case is wrong in one way, so that the message can be tied to one word. 70000 and 99999 are
// numbers but above the highest port, 65535. "R58-1" is short and has a hyphen, while the long
// serial number is 21 letters and digits, so its length is all that can be refused. /bin/sh is a
// daemon that exists, which lets the check get as far as the missing emulator.
const UsageCase kUsageCases[] = {
    {"sim_port_too_big", {"varn-sim", "--tcp", "70000"}, "70000"},
    {"sim_port_not_a_number", {"varn-sim", "--tcp", "abc"}, "abc"},
    {"sim_port_negative", {"varn-sim", "--tcp", "-5"}, "-5"},
    {"sim_port_missing", {"varn-sim", "--tcp"}, "--tcp"},
    {"sim_unknown_option", {"varn-sim", "--frob"}, "--frob"},
    {"sim_stray_word", {"varn-sim", "extra"}, "extra"},
    {"sim_ctl_without_root", {"varn-sim", "ctl"}, "ROOT"},
    {"sim_ctl_without_command", {"varn-sim", "ctl", "/tmp"}, "COMMAND"},
    {"sim_daemon_missing", {"varn-sim", "--daemon", "/nonexistent/varnd"}, "/nonexistent/varnd"},
    {"sim_emulator_not_in_path", {"varn-sim", "--daemon", "/bin/sh", "--emulator", "no-such-emulator -L /"}, "no-such-emulator"},
    {"sim_emulator_without_daemon", {"varn-sim", "--emulator", "qemu-arm"}, "--daemon"},
    {"peer_relative_root", {"varn-sim-peer", "phone"}, "phone"},
    {"peer_port_too_big", {"varn-sim-peer", "/tmp", "--tcp", "99999"}, "99999"},
    {"mkphone_without_root", {"varn-mkphone"}, "ROOT"},
    {"mkphone_two_roots", {"varn-mkphone", "/tmp/a", "/tmp/b"}, "/tmp/b"},
    {"mkphone_serial_not_alphanumeric", {"varn-mkphone", "--serial", "R58-1", "/tmp/a"}, "R58-1"},
    {"mkphone_serial_too_long", {"varn-mkphone", "--serial", "R58M12ABCDE012345678X", "/tmp/a"}, "R58M12ABCDE012345678X"},
    {"obex_unknown_command", {"varn-obex", "/tmp/s", "ls", "frob"}, "frob"},
    {"obex_put_without_file", {"varn-obex", "/tmp/s", "put", "name"}, "put"},
    {"lqrduxel_relative_folder", {"lqrduxel", "sdcard"}, "sdcard"},
    {"lqrduxel_unknown_option", {"lqrduxel", "--frob"}, "--frob"},
    {"am_unknown_command", {"am", "frob"}, "frob"},
    {"am_no_command", {"am"}, "command"},
    {"df_unknown_option", {"df", "--frob"}, "--frob"},
    {"getprop_three_words", {"getprop", "a", "b", "c"}, "c"},
    {"setprop_without_value", {"setprop", "name"}, "VALUE"},
    {"setprop_unknown_option", {"setprop", "--frob", "a", "b"}, "--frob"},
    {"soak_zero_seconds", {"varn-soak", "--seconds", "0"}, "0"},
    {"soak_seed_not_a_number", {"varn-soak", "--seed", "x"}, "x"},
    {"soak_stray_word", {"varn-soak", "extra"}, "extra"},
    {"bench_zero_runs", {"varn-bench", "--runs", "0"}, "0"},
    {"bench_unknown_log", {"varn-bench", "--log", "disk"}, "disk"},
    {"bench_pin_not_cpus", {"varn-bench", "--pin", "3,x"}, "3,x"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UsageErrors, testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- varn-sim's refusals ----------------------------------------------------

// Each phone root laid out gets a serial number of its own, unless one is given.
TEST(MkPhone, EachRootHasItsOwnSerialNumberOrTheOneGiven) {
    Scratch s;
    for (const char* root : {"/a", "/b"}) ASSERT_EQ(s.run({tool_path("varn-mkphone"), s.dir() + root}).rc, 0);
    ASSERT_EQ(s.run({tool_path("varn-mkphone"), "--serial", "R58M12ABCDE", s.dir() + "/c"}).rc, 0);
    std::string a = root_serial(s.dir() + "/a"), b = root_serial(s.dir() + "/b");
    EXPECT_NE(a, b);
    // A generated serial number keeps a fixed start, and what follows makes the two roots differ.
    EXPECT_EQ(a.rfind("R58M", 0), 0u) << a;
    EXPECT_EQ(root_serial(s.dir() + "/c"), "R58M12ABCDE");
    // The radio's copy of the serial number agrees.
    EXPECT_NE(slurp(s.dir() + "/a/properties").find("ril.serialnumber=" + a + "\n"), std::string::npos);
}

TEST(SimRefuses, AFolderThatHoldsSomethingElse) {
    Scratch s;
    fs::create_directories(s.dir() + "/notes");
    // The stream is a temporary, so the text is written out and the file closed before varn-sim is
    // run.
    std::ofstream(s.dir() + "/notes/todo.txt") << "keep me\n";
    Outcome r = s.run({tool_path("varn-sim"), "--root", s.dir() + "/notes"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("is not empty and holds no phone"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(s.dir() + "/notes/todo.txt"), "keep me\n");
    // The user's file is unchanged and no phone file was put beside it: the refusal comes before
    // anything is laid out.
    EXPECT_FALSE(fs::exists(s.dir() + "/notes/properties"));
}

TEST(SimRefuses, ARootTheSystemUserCannotReach) {
    if (!running_as_root()) GTEST_SKIP() << "the daemon changes user only when started as root";
    Scratch s;
    fs::create_directories(s.dir() + "/private");
    // Set with chmod so that the mode does not depend on the umask. Mode 0700 lets the owner alone
    // pass through the folder, so uid 1000 could not reach a root inside it.
    chmod((s.dir() + "/private").c_str(), 0700);
    Outcome r = s.run({tool_path("varn-sim"), "--root", s.dir() + "/private/phone"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("uid 1000"), std::string::npos) << r.err;
    // The message names the folder that bars the way and its mode, not just the root that was
    // asked for.
    EXPECT_NE(r.err.find(s.dir() + "/private is mode 0700"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("lqrduxel"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(s.dir() + "/private/phone"));
}

TEST(SimRefuses, APortInUseWithItsCause) {
    int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so the system picks a free one at the bind and the test needs no
    // fixed number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t len = sizeof a;
    // Reads back the port that was picked.
    getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
    std::string port = std::to_string(ntohs(a.sin_port));
    Scratch s;
    Outcome r = s.run({tool_path("varn-sim"), "--root", s.dir() + "/p", "--tcp", port});
    // The socket has to stay open until varn-sim has ended, or the port would be free again by the
    // time it tries.
    close(busy);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("127.0.0.1:" + port + ": Address already in use"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(s.dir() + "/p/sim.lock"));
    // Neither the lock nor the control socket is left behind, so a failed start does not look like
    // a running phone.
    EXPECT_FALSE(fs::exists(s.dir() + "/p/sim.ctl"));
}

// ---- lqrduxel on its own ----------------------------------------------------

const std::string kFolderBrowsing("\xF9\xEC\x7B\xC4\x95\x3C\x11\xD2\x98\x4E\x52\x54\x00\xDC\x9E\x09", 16);

// Builds a request: the opcode, a two-byte length with the high byte first, the fixed fields and
// the headers. The length counts its own three leading bytes, so a bare Disconnect is 81 00 03. A
// Connect with four fixed bytes and a 19-byte target header is 26 bytes long and starts 80 00 1A.
// The total must fit in 16 bits.
std::string packet(uint8_t opcode, const std::string& fixed, const std::string& headers) {
    size_t n = 3 + fixed.size() + headers.size();
    return std::string(1, static_cast<char>(opcode)) + static_cast<char>(n >> 8) + static_cast<char>(n & 0xff) + fixed +
           headers;
}

// The length counts the id and itself as well as the value: a 16-byte value gives 19, written 00
// 13.
std::string bytes_header(uint8_t id, const std::string& value) {
    size_t n = 3 + value.size();
    return std::string(1, static_cast<char>(id)) + static_cast<char>(n >> 8) + static_cast<char>(n & 0xff) + value;
}

// Has no length field: an id whose top two bits are set is followed by exactly four bytes, high
// byte first, which makes five in all.
std::string connection_id_header(uint32_t id) {
    return std::string(1, '\xCB') + static_cast<char>(id >> 24) + static_cast<char>(id >> 16) + static_cast<char>(id >> 8) +
           static_cast<char>(id);
}

// The headers of a response, by id: the raw value after the id (and length).
std::map<uint8_t, std::string> headers_of(const std::string& response, size_t fixed) {
    std::map<uint8_t, std::string> out;
    // Starts after the opcode, the length and the response's fixed fields. The caller gives their
    // size, which is 4 for a Connect response. If an id comes twice, the later value stays.
    for (size_t at = 3 + fixed; at < response.size();) {
        uint8_t id = static_cast<uint8_t>(response[at]);
        size_t len;
        // The top two bits of the id tell how its value is stored. 0x46 and 0x4A give 1, a value
        // with a length in front; 0xCB gives 3, four plain bytes.
        switch (id >> 6) {
        case 0:
        case 1:
            len = at + 3 <= response.size() ? (static_cast<uint8_t>(response[at + 1]) << 8 | static_cast<uint8_t>(response[at + 2])) : 0;
            // A header cut off before its length, or one shorter than its own three bytes, ends
            // the walk with what was found so far. Going on with a length of zero would never move
            // forward.
            if (len < 3) return out;
            out[id] = response.substr(at + 3, len - 3);
            break;
        case 2:
            len = 2;
            out[id] = response.substr(at + 1, 1);
            break;
        default:
            len = 5;
            // A value cut short is stored short and does not throw, since the start of the copy is
            // at most the end of the response.
            out[id] = response.substr(at + 1, 4);
        }
        at += len;
    }
    return out;
}

// One OBEX response: its length comes in its first three bytes.
std::string read_response(int fd, Millis timeout = 5000ms) {
    // Collects bytes until the response is whole, since one recv may return just a part of it. On
    // a timeout or a closed connection it returns what has come, possibly nothing, so callers
    // check the size before they look inside.
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
        if (got.size() >= 3) {
            // The casts keep a byte above 0x7F from turning into a negative number where char is
            // signed.
            size_t want = static_cast<uint8_t>(got[1]) << 8 | static_cast<uint8_t>(got[2]);
            if (got.size() >= want) return got;
        }
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 100 ms, so the deadline is looked at again even when nothing arrives.
        // An interrupted poll is simply tried again.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// True only for an orderly close, which makes the socket readable and recv return 0. A byte still
// waiting, a reset connection or a timeout all give false.
bool closed_by_peer(int fd, Millis timeout = 3000ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(scaled(timeout).count())) <= 0) return false;
    char c;
    return recv(fd, &c, 1, 0) == 0;
}

// lqrduxel in a phone root of the test's own, woken onto a relay socket the
// test listens on.
class ObexServer : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access(tool_path("lqrduxel").c_str(), X_OK), 0) << "the OBEX server is built";
        root.own_by_system("sdcard");
        std::string path = root.at(varn_paths::rel::kRelaySocket);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The address was zeroed, so the path is ended by a zero as long as it leaves room for
        // one, which means at most 107 characters.
        memcpy(a.sun_path, path.c_str(), path.size());
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listen_, 1), 0);
        // To connect, the server needs write permission on the socket file, which the umask may
        // have taken away.
        chmod(path.c_str(), 0666);  // the server runs as the system user
        // The listening socket is closed by the exec in the child, so the server can reach the
        // test just by connecting.
        pid_ = fork();
        if (pid_ == 0) {
            std::string log = root.at("lqrduxel.log");
            // The server's standard error becomes a log in the phone root, which the parent reads
            // to learn when the server is ready.
            if (chdir(root.path().c_str()) != 0 || !freopen(log.c_str(), "w", stderr)) _exit(127);
            setenv("VARN_ROOT", root.path().c_str(), 1);
            std::string program = tool_path("lqrduxel");
            execl(program.c_str(), "lqrduxel", nullptr);
            _exit(127);
        }
        // SIGUSR1 ends a process that has no handler for it yet, so no test may wake the server
        // before it says that it is waiting.
        ASSERT_TRUE(wait_until([&] { return root.read("lqrduxel.log").find("waiting for SIGUSR1") != std::string::npos; },
                               5000ms));
    }
    // GoogleTest calls this even after a failed assertion in SetUp, so each member is checked
    // before it is used. The test on pid_ matters most: kill with -1 would signal every process
    // that the user may signal.
    void TearDown() override {
        if (conn_ >= 0) close(conn_);
        if (listen_ >= 0) close(listen_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Reaps the child, so that no zombie is left and the server has ended before the next
            // test starts its own.
            waitpid(pid_, nullptr, 0);
        }
    }
    // Wakes the server and takes its connection.
    void wake() {
        kill(pid_, SIGUSR1);
        // The poll puts a limit on the wait; accept4 alone would block for good if the server did
        // not come.
        pollfd p{listen_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(conn_, 0);
    }
    std::string exchange(const std::string& request) {
        // A failed check here is recorded without leaving the function, since ASSERT cannot be
        // used where a value is returned. MSG_NOSIGNAL turns a send to a closed connection into an
        // error instead of a signal that would end the test program.
        EXPECT_EQ(send(conn_, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        return read_response(conn_);
    }

    PhoneRoot root;
    int listen_ = -1, conn_ = -1;
    pid_t pid_ = -1;
};

const std::string kConnectFixed("\x10\x00\x20\x00", 4);  // version 1.0, no flags, 8 KiB packets

TEST_F(ObexServer, FolderBrowsingConnectGetsWhoAndConnectionId) {
    struct Case {
        const char* what;
        std::string headers;
        bool browsing;
    };
    const Case cases[] = {
        {"no target", "", false},
        {"folder browsing", bytes_header(0x46, kFolderBrowsing), true},
        {"another service", bytes_header(0x46, "SYNCML-SYNC"), false},
    };
    // Ids are compared from one browsing connection to the next, and no connection may have zero.
    uint32_t last_id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a wake-up of its own, because the Disconnect at its end closes the
        // connection.
        wake();
        std::string r = exchange(packet(0x80, kConnectFixed, c.headers));
        // Seven bytes are the opcode, the length and the four fixed bytes of a Connect response;
        // the headers are read from there on.
        ASSERT_GE(r.size(), 7u) << escape(r);
        EXPECT_EQ(static_cast<uint8_t>(r[0]), 0xA0);
        auto h = headers_of(r, 4);
        if (c.browsing) {
            EXPECT_EQ(h[0x4A], kFolderBrowsing);
            // Asserted before the value is indexed: looking up a missing id in the map would add
            // an empty string, and its bytes could not be read.
            ASSERT_EQ(h.count(0xCB), 1u);
            uint32_t id = static_cast<uint8_t>(h[0xCB][0]) << 24 | static_cast<uint8_t>(h[0xCB][1]) << 16 |
                          static_cast<uint8_t>(h[0xCB][2]) << 8 | static_cast<uint8_t>(h[0xCB][3]);
            EXPECT_NE(id, 0u);
            EXPECT_NE(id, last_id);
            last_id = id;
        } else {
            // Uses count rather than a lookup, which would add the very entry that must be absent.
            EXPECT_EQ(h.count(0x4A), 0u);
            EXPECT_EQ(h.count(0xCB), 0u);
        }
        // Every Disconnect ends the connection once answered.
        EXPECT_EQ(escape(exchange(packet(0x81, "", ""))), escape(std::string("\xA0\x00\x03", 3)));
        EXPECT_TRUE(closed_by_peer(conn_));
        close(conn_);
        // Marks the connection as closed, so TearDown does not close the same number a second time
        // when it may already belong to another file.
        conn_ = -1;
    }
}

TEST_F(ObexServer, DisconnectWithAHeaderIsAnsweredAndClosesTheConnection) {
    wake();
    std::string r = exchange(packet(0x80, kConnectFixed, bytes_header(0x46, kFolderBrowsing)));
    auto h = headers_of(r, 4);
    ASSERT_EQ(h.count(0xCB), 1u) << escape(r);
    // Puts the four bytes together with the high byte first, so that connection_id_header() sends
    // back the same id that the server gave.
    uint32_t id = static_cast<uint8_t>(h[0xCB][3]) | static_cast<uint8_t>(h[0xCB][2]) << 8 |
                  static_cast<uint8_t>(h[0xCB][1]) << 16 | static_cast<uint8_t>(h[0xCB][0]) << 24;
    // With the five-byte header the packet is 8 bytes long, so the server must read past the three
    // bytes of a bare Disconnect.
    r = exchange(packet(0x81, "", connection_id_header(id)));
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(static_cast<uint8_t>(r[0]), 0xA0) << escape(r);
    EXPECT_TRUE(closed_by_peer(conn_));
    // And it serves the next wake-up.
    close(conn_);
    conn_ = -1;
    wake();
    // Just the response code is checked. An empty reply reads as a zero byte here, so it fails the
    // comparison.
    EXPECT_EQ(static_cast<uint8_t>(exchange(packet(0x80, kConnectFixed, ""))[0]), 0xA0);
}

}  // namespace
