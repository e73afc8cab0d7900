// The relay socket handed over by init (the handset build with
// VARN_ANDROID_INIT_SOCKET, varnd-init-socket here): what the backend
// refuses to take, and the daemon relaying through the socket that
// varn-isolate --socket made the way init does.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/relay_socket.h"
#include "support/isolate.h"
#include "support/phone.h"
#include "platform/paths.h"

namespace varn_test {
namespace {

constexpr char kVariable[] = "ANDROID_SOCKET_pcsync_stream";

int bound_stream_socket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0) << path;
    return fd;
}

// A number in the variable that names no socket init made for the relay:
// refused, whatever it names.
struct RefusedCase {
    const char* name;
    std::function<std::string(const std::string& dir)> value;  // nullptr result: unset
};

TEST(TakeRelaySocket, RefusesWhatIsNotInitsSocket) {
    char dir[] = "/tmp/vs.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(mkdir((std::string(dir) + "/dev").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((std::string(dir) + "/dev/socket").c_str(), 0755), 0);
    const RefusedCase cases[] = {
        {"Unset", nullptr},
        {"Empty", [](const std::string&) { return std::string(); }},
        {"NotANumber", [](const std::string&) { return std::string("three"); }},
        {"TrailingText", [](const std::string&) { return std::string("3x"); }},
        {"Negative", [](const std::string&) { return std::string("-1"); }},
        {"ClosedDescriptor", [](const std::string&) { return std::string("999"); }},
        {"AFile", [](const std::string&) { return std::to_string(open("/dev/null", O_RDONLY)); }},
        {"ADatagramSocket", [](const std::string&) { return std::to_string(socket(AF_UNIX, SOCK_DGRAM, 0)); }},
        {"AnUnboundStreamSocket", [](const std::string&) { return std::to_string(socket(AF_UNIX, SOCK_STREAM, 0)); }},
        {"AnInternetSocket", [](const std::string&) { return std::to_string(socket(AF_INET, SOCK_STREAM, 0)); }},
        {"BoundElsewhere",
         [](const std::string& d) { return std::to_string(bound_stream_socket(d + "/dev/socket/pcsync_stream")); }},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value) setenv(kVariable, c.value(dir).c_str(), 1);
        else unsetenv(kVariable);
        EXPECT_EQ(take_relay_socket(), -1);
    }
    unsetenv(kVariable);
    std::string leftover = std::string(dir) + "/dev/socket/pcsync_stream";
    unlink(leftover.c_str());
    rmdir((std::string(dir) + "/dev/socket").c_str());
    rmdir((std::string(dir) + "/dev").c_str());
    rmdir(dir);
}

// A process named like the companion server, listed in the root's /proc:
// the daemon wakes it (SIGUSR1, ignored here) and the test connects in its
// place.
class NamedServer {
public:
    explicit NamedServer(PhoneRoot& root) {
        pid_ = fork();
        if (pid_ == 0) {
            signal(SIGUSR1, SIG_IGN);
            signal(SIGUSR2, SIG_IGN);
            prctl(PR_SET_NAME, "lqrduxel", 0, 0, 0);
            if (setuid(1000) != 0) _exit(1);  // the daemon, as the system user, signals only its own
            for (;;) pause();
        }
        root.list_process(pid_);
    }
    ~NamedServer() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    NamedServer(const NamedServer&) = delete;
    NamedServer& operator=(const NamedServer&) = delete;

private:
    pid_t pid_ = -1;
};

// The daemon started by `varn-isolate [--socket pcsync_stream]
// varnd-init-socket` in the phone root, its log in the root's varnd.log.
class InitLaunched {
public:
    InitLaunched(PhoneRoot& root, bool with_socket) : root_(root) {
        // Under an emulator (a cross build) both programs run through it.
        std::vector<std::string> emulator;
        if (const char* emu = getenv("VARN_TEST_EMULATOR"); emu && *emu) {
            std::istringstream words(emu);
            for (std::string w; words >> w;) emulator.push_back(w);
        }
        std::vector<std::string> argv = emulator;
        argv.push_back(isolated_launcher_path());
        if (with_socket) argv.insert(argv.end(), {"--socket", "pcsync_stream"});
        argv.insert(argv.end(), emulator.begin(), emulator.end());
        argv.push_back(std::string(VARN_BIN_DIR) + "/varnd-init-socket");
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::string log = root.at("varnd.log");
        std::string path = root.at("system/bin") + ":/usr/bin:/bin";
        pid_ = fork();
        if (pid_ == 0) {
            int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            dup2(log_fd, STDERR_FILENO);
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, STDIN_FILENO);
            dup2(null_fd, STDOUT_FILENO);
            if (chdir(root.path().c_str()) != 0) _exit(127);
            setenv("VARN_ROOT", root.path().c_str(), 1);
            setenv("PATH", path.c_str(), 1);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~InitLaunched() {
        if (pid_ > 0 && status_ == -1) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    InitLaunched(const InitLaunched&) = delete;
    InitLaunched& operator=(const InitLaunched&) = delete;

    std::string log() const { return root_.exists("varnd.log") ? root_.read("varnd.log") : ""; }
    bool wait_log(const std::string& text, Millis timeout = 10000ms) const {
        return wait_until([&] { return log().find(text) != std::string::npos; }, timeout);
    }
    // The wait status once the daemon ended, -1 when it still runs after `timeout`.
    int wait_exit(Millis timeout) {
        wait_until([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, timeout);
        return status_;
    }

private:
    PhoneRoot& root_;
    pid_t pid_ = -1;
    int status_ = -1;
};

int connect_to(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string recv_some(int fd, Millis bound) {
    const Millis timeout = scaled(bound);
    struct timeval tv = {static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(InitSocket, DaemonRelaysThroughTheSocketInitHandedOver) {
    PhoneRoot root;
    root.set_prop("sys.boot_completed", "0");  // no companion apps to stop after the session
    DrPeer peer(root);
    NamedServer named(root);
    InitLaunched daemon(root, true);
    ASSERT_TRUE(peer.accept(10000ms)) << daemon.log();
    ASSERT_TRUE(daemon.wait_log("Waiting for DUXEL connection")) << daemon.log();

    // init's socket, owned by the system user, mode 0660; none on /data.
    struct stat st {};
    ASSERT_EQ(lstat(root.at("dev/socket/pcsync_stream").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_FALSE(root.exists(varn_paths::rel::kRelaySocket));

    // A connection before any DUXEL start is accepted there, then refused.
    int early = connect_to(root.at("dev/socket/pcsync_stream"));
    ASSERT_GE(early, 0);
    EXPECT_TRUE(daemon.wait_log("connection established when duxelstar is not recieved !")) << daemon.log();
    close(early);

    // A DUXEL start, then the server's connection: bytes both ways.
    peer.send("AT+SYNCML=DUXELSTART\r\n");
    ASSERT_TRUE(daemon.wait_log("Sending Notification to pc-sync")) << daemon.log();
    int server = connect_to(root.at("dev/socket/pcsync_stream"));
    ASSERT_GE(server, 0);
    ASSERT_TRUE(daemon.wait_log("establish DUXEL connection")) << daemon.log();
    ASSERT_EQ(send(server, "to the PC", 9, 0), 9);
    EXPECT_EQ(peer.recv_n(9), "to the PC");
    peer.send("to the server");
    EXPECT_EQ(recv_some(server, 5000ms), "to the server");
    close(server);
    EXPECT_TRUE(daemon.wait_log("closed DUXEL Connection")) << daemon.log();
    // The link serves AT requests again.
    EXPECT_EQ(peer.request("AT*UNMOUNT*UMS\r"), "\r\nOK\r\n");
}

TEST(InitSocket, WithoutInitsSocketTheDaemonEndsAsWithNoRelay) {
    PhoneRoot root;
    DrPeer peer(root);
    InitLaunched daemon(root, false);
    int st = daemon.wait_exit(10000ms);
    ASSERT_TRUE(WIFEXITED(st)) << st << "\n" << daemon.log();
    EXPECT_EQ(WEXITSTATUS(st), 255);
    EXPECT_NE(daemon.log().find("ANDROID_SOCKET_pcsync_stream is not set: no relay socket from init"), std::string::npos)
        << daemon.log();
    EXPECT_NE(daemon.log().find("sock create error"), std::string::npos);
    EXPECT_FALSE(root.exists(varn_paths::rel::kRelaySocket));
}

}  // namespace
}  // namespace varn_test
