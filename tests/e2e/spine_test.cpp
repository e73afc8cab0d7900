// The daemon spine against the real binary: start-up, privileges, signals,
// the data-router link, routing and the three reply framings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>
#include <string>

#include "support/apps.h"
#include "support/isolate.h"
#include "support/phone.h"
#include "platform/paths.h"

using namespace varn_test;

namespace {

// Six bytes, the count that recv_n is given where this reply is read without a request before it.
constexpr char kOk[] = "\r\nOK\r\n";
constexpr const char* kWifiMarker = varn_paths::rel::kWifiStatusFile;

// GoogleTest makes a new fixture for each test, so each test starts with its own freshly booted
// phone: a file tree (root), the real daemon, and a peer that plays the data-router and hears the
// replies. A test that must act before the daemon starts, or without a peer, uses PhoneRoot,
// Daemon and DrPeer directly.
class Spine : public testing::Test {
protected:
    void SetUp() override { phone.boot(); }
    Phone phone;
};

TEST_F(Spine, UnknownAndShortInputGetsNA) {
    // The two binary chunks hold zero bytes, so they are built with an explicit length; from a
    // plain literal the text would end at the first zero. The answer to all of them is a bare
    // "NA", with no echo and no line ends.
    for (const std::string& chunk : std::vector<std::string>{"X", "\r\n", "a\r", "AT\r", "HELLO\r\n", "AT+PROF\r", "AT+DEVCONINF",
                              std::string("\0", 1), std::string("\xff\xfe\x00\x01", 4)}) {
        EXPECT_EQ(phone.peer.request(chunk), "NA") << escape(chunk);
    }
    EXPECT_TRUE(phone.daemon.wait_log("NOT DEFINE"));
}

TEST_F(Spine, PositiveResultEchoesRequestPrefixAndTextThenOk) {
    // The echo keeps the request's lower case and its line end, while the result line names the
    // command in capitals.
    EXPECT_EQ(phone.peer.request("at+passwordinput\r\n"), std::string("at+passwordinput\r\n+PASSWORDINPUT:SUCCESS\r\n") + kOk);
}

TEST_F(Spine, ZeroResultSendsOkAlone) { EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk); }

TEST_F(Spine, NegativeResultEchoesRequestAsReceivedThenError) {
    // SetUp has already booted the phone, so the marker lands under a running daemon.
    phone.root.write(kWifiMarker, "");
    EXPECT_EQ(phone.peer.request("atz\r\n"), "atz\r\n\r\nERROR\r\n");
    EXPECT_TRUE(phone.daemon.wait_log("Unsupported Request"));
    // The longest request that is dispatched: its ERROR reply goes past the
    // 4096-byte buffer, yet reaches the PC whole.
    std::string big = "ATZ" + std::string(4090, 'x') + "\r";
    // 3 + 4090 + 1 = 4094 bytes. The reply adds the nine bytes of the ERROR text and comes to
    // 4103.
    ASSERT_EQ(big.size(), 4094u);
    EXPECT_EQ(phone.peer.request(big), big + "\r\nERROR\r\n");
    // If part of the long exchange were left over on either side, it would show up in front of
    // this OK or spoil the request.
    EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk);
}

TEST_F(Spine, EndOfTextAndOverlongRequestsAreDropped) {
    // The text before the 0x03 byte is a valid command, so an OK here would mean that it had been
    // run rather than dropped.
    EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\x03"), "");
    EXPECT_TRUE(phone.daemon.wait_log("End\tof Text\treceived. Resetting\tcommand\tbuffer"));
    // "AT+BATGETLEVEL?" is 15 characters, which makes 4095 bytes without a line end: one more than
    // the longest request that is dispatched.
    std::string long_req = "AT+BATGETLEVEL?" + std::string(4095 - 15, 'y');
    EXPECT_EQ(phone.peer.request(long_req), "");
    EXPECT_TRUE(phone.daemon.wait_log("Strange\tAT sequence!!! Resetting command buffer"));
    EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk);
}

TEST_F(Spine, ObexDisconnectInDefaultPathStopsAppsAndSendsNothing) {
    // The packet is an opcode and a two-byte length of 3. Its second byte is zero, hence the
    // explicit length.
    EXPECT_EQ(phone.peer.request(std::string("\x81\x00\x03", 3)), "");
    EXPECT_TRUE(phone.daemon.wait_log("dr_process_varn_app(0)"));
    EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk);
}

TEST_F(Spine, ReconnectsAtOnceWhenThePeerCloses) {
    phone.peer.drop();
    ASSERT_TRUE(phone.peer.accept(3000ms));
    EXPECT_TRUE(phone.daemon.wait_log("close DR connection"));
    // A failed try would log this text and cost a second's wait, so a count of zero shows that the
    // first try got through.
    EXPECT_EQ(phone.daemon.log_count("connect error"), 0u);
    EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk);
}

TEST_F(Spine, AuthKeyBytesNeverReachTheLog) {
    phone.peer.request("AT+AUTHKEY=S3cr3tK3yBytes!!!!!!\r");
    phone.peer.request("AT+TMDXETBA2ms8gM8kTbdbj\r");
    // The command word is logged up to its "=". Waiting for that line makes sure the request has
    // been logged before the log is copied and searched.
    EXPECT_TRUE(phone.daemon.wait_log("find at-command:AT+AUTHKEY="));
    std::string log = phone.daemon.log();
    EXPECT_EQ(log.find("S3cr3tK3yBytes!"), std::string::npos) << log;
}

TEST(SpineStart, AnnouncesItselfAndRetriesConnectEverySecond) {
    PhoneRoot root;
    // No peer exists yet, so nothing listens on the data-router's socket and each connect fails.
    Daemon daemon(root);
    daemon.start();
    EXPECT_TRUE(wait_until([&] { return root.prop("dev.varnsupport") == "TRUE"; }, 2000ms));
    ASSERT_TRUE(daemon.wait_log("connect error:", 5000ms));
    // Three more tries take at least the two seconds between them: the
    // daemon waits a second after each, however fast the machine.
    size_t before = daemon.log_count("connect error:");
    auto start = std::chrono::steady_clock::now();
    // The count may be taken just before a try, which puts the next three at about 0, 1 and 2
    // seconds. That is why three tries prove two seconds and not three, and the check below leaves
    // another 100 ms of slack.
    ASSERT_TRUE(daemon.wait_log("connect error:", 10000ms, before + 3));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
    DrPeer peer(root);  // the peer appears: the daemon connects without a restart
    ASSERT_TRUE(peer.accept(3000ms));
    EXPECT_EQ(peer.request("AT*UNMOUNT*UMS\r"), kOk);
}

TEST(SpineStart, UnbindableRelaySocketEndsStartUpBeforeTheLink) {
    PhoneRoot root;
    root.write("data/.pcsync_stream/keep", "");  // a folder cannot be replaced by the socket
    // The peer listens before the daemon starts. The failed accept at the end therefore means that
    // the daemon did not try to connect, not that it had nowhere to go.
    DrPeer peer(root);
    Daemon daemon(root);
    daemon.start();
    int st = daemon.wait_exit(5000ms);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    // An exit status keeps its low eight bits, so a status of -1 is seen as 255.
    EXPECT_EQ(WEXITSTATUS(st), 255);
    // The property is set before the relay socket is bound, so it is there even though start-up
    // failed.
    EXPECT_EQ(root.prop("dev.varnsupport"), "TRUE");
    EXPECT_NE(daemon.log().find("bind error"), std::string::npos);
    EXPECT_EQ(daemon.log().find("connect_dr_socket"), std::string::npos);
    EXPECT_FALSE(peer.accept(200ms));
}

TEST(SpineStart, RefusesToRunWithoutAPhoneRoot) {
    if (isolated_launch()) GTEST_SKIP() << "the handset's daemon has no phone root: it uses the real paths";
    // Daemon is built on a phone root, so this case forks and executes the program itself.
    pid_t pid = fork();
    if (pid == 0) {
        unsetenv("VARN_ROOT");
        int null_fd = open("/dev/null", O_WRONLY);
        // Keeps the daemon's complaint out of the test's own output.
        dup2(null_fd, 2);
        exec_daemon();  // through the emulator when the daemon is foreign
        // Reached when the exec failed. The parent tells this 127 from a refusal by the daemon,
        // and _exit leaves the test program's exit handlers and buffered output alone in the
        // child.
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_NE(WEXITSTATUS(st), 0);
    EXPECT_NE(WEXITSTATUS(st), 127);
}

// Standard error, where the log goes, read by nobody any more: every line
// fails, and the daemon serves on, broadcasts included.
TEST(SpineStart, ServesOnWhenTheLogReaderHasGone) {
    PhoneRoot root;
    root.set_prop("sys.boot_completed", "1");
    DrPeer peer(root);
    Daemon daemon(root);
    int fds[2];
    // Close-on-exec keeps stray copies of both ends out of the daemon. If it inherited the read
    // end, the pipe would still have a reader and its log writes would succeed.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    daemon.set_stderr(fds[1]);
    daemon.start();
    close(fds[1]);
    // With the last read end closed, each write to the log fails with EPIPE and raises SIGPIPE,
    // which by default ends the process.
    close(fds[0]);
    ASSERT_TRUE(peer.accept(10000ms));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(peer.request("AT*UNMOUNT*UMS\r"), kOk);
    peer.send(std::string("\x81\x00\x03", 3));  // two broadcasts, whose children log too
    // Waits for the first broadcast before the next request is sent, so that request is queued
    // while the second is still to come.
    ASSERT_EQ(wait_am_calls(root, 1).size(), 1u);
    peer.send("AT*UNMOUNT*UMS\r");  // answered after the second broadcast
    EXPECT_EQ(peer.recv_n(6, 10000ms), kOk);
    // The exact list fixes the order as well as the number of the broadcasts.
    EXPECT_EQ(am_args(read_am_journal(root)), (std::vector<std::string>{kWsServiceStop, kAppStop}));
    EXPECT_TRUE(daemon.running()) << daemon.wait_exit(0ms);
    int st = daemon.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

// A socket path must fit an address whole: 107 characters and the ending zero.
// "/data/.socket_stream" and "/data/.pcsync_stream" take 20 after the root.
struct RootLengthCase {
    const char* name;
    size_t length;
    bool starts;
};

class RootLength : public testing::TestWithParam<RootLengthCase> {};

TEST_P(RootLength, EverySocketPathFitsOrTheDaemonRefusesToStart) {
    if (isolated_launch() && !GetParam().starts)
        GTEST_SKIP() << "the handset's daemon uses the real socket paths, whatever the root's length";
    PhoneRoot root(GetParam().length);
    Daemon daemon(root);
    if (GetParam().starts) {
        // The peer is made in this branch alone, since it puts a socket of its own under the root
        // and the refusal cases expect to find none.
        DrPeer peer(root);
        daemon.start();
        ASSERT_TRUE(peer.accept(10000ms)) << daemon.log();
        EXPECT_EQ(peer.request("AT*UNMOUNT*UMS\r"), kOk);
        EXPECT_TRUE(root.exists(varn_paths::rel::kRelaySocket));
        return;
    }
    daemon.start();
    int st = daemon.wait_exit(5000ms);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 2);
    // The length in the message is the whole path's: 88 + 20 = 108 for the shorter refused root
    // and 220 for the longer.
    EXPECT_NE(daemon.log().find("varnd: phone root " + root.path() +
                                " too long for the socket /data/.socket_stream (" + std::to_string(GetParam().length + 20) +
                                " bytes, at most 107)\n"),
              std::string::npos)
        << daemon.log();
    EXPECT_EQ(root.prop("dev.varnsupport"), "");  // refused before anything
    // Nothing was made anywhere, inside the root or beside it.
    size_t sockets = 0;
    // The search starts one folder above the root, so that a socket made under a cut-off path is
    // found too.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(root.path()).parent_path()))
        sockets += entry.is_socket();
    EXPECT_EQ(sockets, 0u);
}

INSTANTIATE_TEST_SUITE_P(Roots, RootLength,
                         testing::Values(RootLengthCase{"Fits", 87, true}, RootLengthCase{"OneTooLong", 88, false},
                                         RootLengthCase{"FarTooLong", 200, false}),
                         [](const testing::TestParamInfo<RootLengthCase>& info) { return std::string(info.param.name); });

class TermSignal : public testing::TestWithParam<int> {};

TEST_P(TermSignal, EndsWithStatusZero) {
    Phone phone;
    phone.boot();
    // A handler that ends the daemon gives a normal exit. Without one the signal itself would end
    // it, and WIFEXITED would be false.
    int st = phone.daemon.stop(GetParam());
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_NE(phone.daemon.log().find("Term signal received"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, TermSignal, testing::Values(SIGTERM, SIGINT, SIGQUIT));

// Reads one field of a process's status in /proc. The prefix match includes the colon, so "Uid"
// cannot match a longer field name. From "Uid:\t1000\t1000\t1000\t1000" it returns the text from
// the first "1000" on, all four ids included; the result is empty if the process or the field does
// not exist.
std::string status_field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return "";
}

TEST_F(Spine, DropsToTheSystemUserWithFiveCapabilities) {
    pid_t pid = phone.daemon.pid();
    std::string uid = status_field(pid, "Uid");
    if (running_as_root()) {
        // The line lists the real, effective, saved and file system ids. The text up to the first
        // blank is the real one.
        EXPECT_EQ(uid.substr(0, uid.find_first_of(" \t")), "1000");
        // The mask has bits 1, 12, 13, 21 and 22 set, which are the five capabilities. The
        // effective and permitted sets must be equal, so nothing is held back that could be raised
        // later.
        EXPECT_EQ(status_field(pid, "CapEff"), "0000000000603002");
        EXPECT_EQ(status_field(pid, "CapPrm"), "0000000000603002");
        EXPECT_EQ(status_field(pid, "CapInh"), "0000000000000000");
    } else {
        EXPECT_EQ(uid.substr(0, uid.find_first_of(" \t")), std::to_string(getuid()));
        EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk);  // runs on with its own identity
    }
}

}  // namespace
