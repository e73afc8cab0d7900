// The object-exchange relay against the real daemon: the DUXEL switch, the
// waking and stopping of the companion server, raw bytes both ways, and every
// way a relay ends. A stand-in server (a child of the test, named as the
// companion server) hands its connection to the test, which then plays the
// server's side byte by byte.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/apps.h"
#include "support/phone.h"

using namespace varn_test;

#ifdef VARN_RELAY_TEST_NO_SPLICE
// This build of the tests runs every relay on the receive-and-send path.
[[maybe_unused]] static const bool kNoSplice = setenv("VARN_RELAY_NO_SPLICE", "1", 1) == 0;
#endif

namespace {

constexpr char kDuxelStart[] = "AT+SYNCML=DUXELSTART\r\n";
constexpr char kOk[] = "\r\nOK\r\n";
const std::string kObexDisconnect("\x81\x00\x03", 3);
const std::string kObexSuccess("\xA0\x00\x03", 3);

int connect_unix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A process named like the companion server. On SIGUSR1 it connects to the
// relay socket (unless told not to) and passes the connection to the test;
// every SIGUSR1 and SIGUSR2 is reported.
class StandInServer {
public:
    StandInServer(PhoneRoot& root, const char* name = "lqrduxel", bool connects = true) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
        sigset_t usr, old;
        sigemptyset(&usr);
        sigaddset(&usr, SIGUSR1);
        sigaddset(&usr, SIGUSR2);
        sigprocmask(SIG_BLOCK, &usr, &old);
        std::string socket_path = root.at(varn_paths::rel::kRelaySocket);
        pid_ = fork();
        if (pid_ == 0) {
            close(sv[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            prctl(PR_SET_NAME, name);
            if (running_as_root() && (setgid(kSystemUid) != 0 || setuid(kSystemUid) != 0)) _exit(3);
            send_tag(sv[1], 'R', -1);  // named and ready for signals
            for (;;) {
                int sig = 0;
                sigwait(&usr, &sig);
                char tag = sig == SIGUSR1 ? '1' : '2';
                int fd = (sig == SIGUSR1 && connects) ? connect_unix(socket_path) : -1;
                send_tag(sv[1], tag, fd);
                if (fd >= 0) close(fd);
            }
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        close(sv[1]);
        ctl_ = sv[0];
        if (!pump_until([&] { return ready_; }, 10000ms)) throw std::runtime_error("stand-in server did not start");
        root.list_process(pid_);
    }
    ~StandInServer() {
        for (int fd : conns_) close(fd);
        close(ctl_);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

    // The connection made on the next SIGUSR1 (owned by this object); -1 on time-out.
    int wait_connection(Millis timeout = 5000ms) {
        size_t want = usr1_ + 1;
        if (!pump_until([&] { return usr1_ >= want; }, timeout)) return -1;
        return conns_.empty() ? -1 : conns_.back();
    }
    bool wait_usr1(size_t count, Millis timeout = 5000ms) {
        return pump_until([&] { return usr1_ >= count; }, timeout);
    }
    bool wait_usr2(size_t count, Millis timeout = 8000ms) {
        return pump_until([&] { return usr2_ >= count; }, timeout);
    }
    size_t usr1() {
        pump_until([] { return false; }, 0ms);
        return usr1_;
    }
    size_t usr2() {
        pump_until([] { return false; }, 0ms);
        return usr2_;
    }

private:
    static void send_tag(int ctl, char tag, int fd) {
        char buf[CMSG_SPACE(sizeof(int))] = {};
        iovec iov{&tag, 1};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (fd >= 0) {
            msg.msg_control = buf;
            msg.msg_controllen = sizeof buf;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(c), &fd, sizeof fd);
        }
        sendmsg(ctl, &msg, MSG_NOSIGNAL);
    }
    template <class Cond>
    bool pump_until(Cond cond, Millis timeout) {
        auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
        for (;;) {
            if (cond()) return true;
            auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
            pollfd pfd{ctl_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return cond();
            char tag = 0;
            char buf[CMSG_SPACE(sizeof(int))] = {};
            iovec iov{&tag, 1};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = buf;
            msg.msg_controllen = sizeof buf;
            if (recvmsg(ctl_, &msg, MSG_CMSG_CLOEXEC) <= 0) return cond();
            if (tag == 'R') {
                ready_ = true;
            } else if (tag == '1') {
                ++usr1_;
                if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS) {
                    int fd;
                    memcpy(&fd, CMSG_DATA(c), sizeof fd);
                    conns_.push_back(fd);
                }
            } else {
                ++usr2_;
            }
        }
    }

    pid_t pid_ = -1;
    int ctl_ = -1;
    bool ready_ = false;
    size_t usr1_ = 0, usr2_ = 0;
    std::vector<int> conns_;
};

void send_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        done += static_cast<size_t>(n);
    }
}

std::string recv_some(int fd, Millis timeout = 3000ms) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(scaled(timeout).count())) <= 0) return "";
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string recv_n(int fd, size_t n, Millis timeout = 10000ms) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        std::string chunk = recv_some(fd, 500ms);
        out += chunk;
    }
    return out;
}

bool closed_by_peer(int fd, Millis timeout = 5000ms) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(scaled(timeout).count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// A phone whose daemon is connected, with a stand-in server listed in its /proc.
class Relay : public testing::Test {
protected:
    void SetUp() override { phone.boot(); }
    // Switches the link and takes the server's connection.
    int open_relay() {
        phone.peer.send(kDuxelStart);
        int fd = server.wait_connection();
        if (fd < 0 || !phone.daemon.wait_log("establish DUXEL connection")) {
            ADD_FAILURE() << "no relay (server woken " << server.usr1() << " times):\n" << phone.daemon.log();
            return -1;
        }
        return fd;
    }
    void expect_closed_down(size_t stops = 1) {
        EXPECT_TRUE(phone.daemon.wait_log("path changed to default\n", 8000ms, stops)) << phone.daemon.log();
        EXPECT_TRUE(server.wait_usr2(stops));
        EXPECT_EQ(phone.root.prop("dev.varnenable"), "FALSE");
        EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk);
    }
    Phone phone;
    StandInServer server{phone.root};
};

TEST_F(Relay, DuxelStartWakesTheServerAndBytesFlowBothWays) {
    phone.peer.send(kDuxelStart);
    int fd = server.wait_connection();
    ASSERT_GE(fd, 0) << phone.daemon.log();
    EXPECT_EQ(phone.root.prop("dev.varnenable"), "TRUE");
    EXPECT_TRUE(phone.daemon.wait_log("PID is " + std::to_string(server.pid()) + "\n"));
    ASSERT_TRUE(phone.daemon.wait_log("establish DUXEL connection"));
    EXPECT_EQ(phone.peer.recv(300ms), "");  // the daemon itself answers nothing

    send_all(fd, "hello from the server");
    EXPECT_EQ(phone.peer.recv_n(21), "hello from the server");
    phone.peer.send("X");  // short input goes to the relay too
    EXPECT_EQ(recv_some(fd), "X");
    phone.peer.send(kObexDisconnect.substr(0, 2) + "\x04");
    EXPECT_EQ(recv_some(fd), std::string("\x81\x00\x04", 3));
    phone.peer.send("AT*UNMOUNT*UMS\r");  // AT text is data now
    EXPECT_EQ(recv_some(fd), "AT*UNMOUNT*UMS\r");
    EXPECT_EQ(server.usr2(), 0u);
}

class Closing : public Relay, public testing::WithParamInterface<std::string> {};

// A closing packet forwarded, then the server's three-byte success: the relay
// ends and the PC never sees those three bytes.
TEST_P(Closing, PacketThenServerSuccessEndsTheRelay) {
    int fd = open_relay();
    ASSERT_GE(fd, 0) << phone.daemon.log();
    phone.peer.send(GetParam());
    EXPECT_EQ(recv_some(fd), GetParam());
    send_all(fd, kObexSuccess);
    EXPECT_TRUE(closed_by_peer(fd));
    EXPECT_TRUE(phone.daemon.wait_log("DUXEL socket closeing and path changed to\tdefault"));
    EXPECT_EQ(phone.peer.recv(300ms), "");
    expect_closed_down();
}

// A closing packet forwarded in a relay the server then ends by closing:
// the next relay's first bare success is the server's answer, not its end.
TEST_P(Closing, PacketOfAnEndedRelayDoesNotEndTheNext) {
    int fd = open_relay();
    ASSERT_GE(fd, 0);
    phone.peer.send(GetParam());
    EXPECT_EQ(recv_some(fd), GetParam());
    shutdown(fd, SHUT_RDWR);
    expect_closed_down();
    int again = open_relay();
    ASSERT_GE(again, 0);
    send_all(again, kObexSuccess);
    EXPECT_EQ(phone.peer.recv_n(3), kObexSuccess) << phone.daemon.log();
    send_all(again, "still relaying");
    EXPECT_EQ(phone.peer.recv_n(14), "still relaying");
}

INSTANTIATE_TEST_SUITE_P(Packets, Closing,
                         testing::Values(kObexDisconnect, std::string("\x7E\x01\x02\x03\x04\x05", 6), std::string("ABCD")));

TEST_F(Relay, ServerSuccessWithoutForwardedClosingPacketIsRelayed) {
    int fd = open_relay();
    ASSERT_GE(fd, 0);
    send_all(fd, kObexSuccess);
    EXPECT_EQ(phone.peer.recv_n(3), kObexSuccess);
    // With more bytes in the same read it is not the answer either.
    phone.peer.send(kObexDisconnect);
    EXPECT_EQ(recv_some(fd), kObexDisconnect);
    send_all(fd, kObexSuccess + "Z");
    EXPECT_EQ(phone.peer.recv_n(4), kObexSuccess + "Z");
    // The flag stays set: the next bare success ends the relay.
    send_all(fd, kObexSuccess);
    EXPECT_TRUE(closed_by_peer(fd));
    EXPECT_EQ(phone.peer.recv(300ms), "");
    expect_closed_down();
}

TEST_F(Relay, ServerClosingEndsTheRelay) {
    int fd = open_relay();
    ASSERT_GE(fd, 0);
    shutdown(fd, SHUT_RDWR);
    EXPECT_TRUE(phone.daemon.wait_log("closed DUXEL Connection"));
    expect_closed_down();
    // The next DUXEL start wakes the server again.
    int again = open_relay();
    ASSERT_GE(again, 0);
    send_all(again, "second");
    EXPECT_EQ(phone.peer.recv_n(6), "second");
}

// The PC asks for the next relay while the last one is closing down, from
// just before the monitor thread sees the server's answer to well after:
// whatever the moment, the server is stopped, woken again, and relays.
TEST_F(Relay, DuxelStartDuringTheCloseDownWakesTheServer) {
    const int delays_us[] = {0, 0, 20, 50, 100, 150, 200, 250, 300, 350, 400, 500, 700, 1000, 2000, 5000};
    int fd = open_relay();
    ASSERT_GE(fd, 0);
    size_t round = 0;
    for (int delay : delays_us) {
        ++round;
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(delay) + " us");
        phone.peer.send(kObexDisconnect);
        ASSERT_EQ(recv_some(fd), kObexDisconnect);
        send_all(fd, kObexSuccess);
        if (delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
        phone.peer.send(kDuxelStart);
        fd = server.wait_connection();
        ASSERT_GE(fd, 0) << phone.daemon.log();
        // The old server stopped before the new one was woken (the stop sets
        // the property to FALSE, the wake-up then to TRUE).
        EXPECT_TRUE(server.wait_usr2(round));
        EXPECT_EQ(phone.root.prop("dev.varnenable"), "TRUE");
        ASSERT_TRUE(phone.daemon.wait_log("establish DUXEL connection", 5000ms, round + 1)) << phone.daemon.log();
        phone.peer.send("ping");
        ASSERT_EQ(recv_n(fd, 4), "ping");
        send_all(fd, "pong");
        ASSERT_EQ(phone.peer.recv_n(4), "pong");
    }
}

TEST_F(Relay, PeerReconnectingMidRelayKeepsTheRelay) {
    int fd = open_relay();
    ASSERT_GE(fd, 0);
    phone.peer.drop();
    ASSERT_TRUE(phone.peer.accept(3000ms));
    ASSERT_TRUE(phone.daemon.wait_log("close DR connection"));
    phone.peer.send("after reconnect");
    EXPECT_EQ(recv_n(fd, 15), "after reconnect");
    send_all(fd, "back to the PC");
    EXPECT_EQ(phone.peer.recv_n(14), "back to the PC");
}

TEST_F(Relay, ServerConnectingInTheDefaultPathIsRefused) {
    int fd = connect_unix(phone.root.at(varn_paths::rel::kRelaySocket));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closed_by_peer(fd));
    close(fd);
    EXPECT_TRUE(phone.daemon.wait_log("connection established when duxelstar is not recieved !"));
    EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk);
    EXPECT_EQ(server.usr1(), 0u);
}

// A relay opened without looking at the daemon's debug lines (they may be
// filtered): the server's first byte through tells that it is relaying.
int open_quiet_relay(Phone& phone, StandInServer& server) {
    phone.peer.send(kDuxelStart);
    int fd = server.wait_connection();
    if (fd < 0) return -1;
    send_all(fd, "R");
    return phone.peer.recv_n(1) == "R" ? fd : -1;
}

// Every relay path: debug lines written (each chunk's bytes seen) or
// filtered (the chunks pass through the kernel where nothing needs them).
class Paths : public testing::Test {
protected:
    void boot(bool debug) {
        if (!debug) phone.root.set_prop("log.tag.Varn", "E");
        phone.boot();
    }
    Phone phone;
    StandInServer server{phone.root};
};

struct PayloadCase {
    size_t size;
    bool debug;
};

class Payload : public Paths, public testing::WithParamInterface<PayloadCase> {};

// Sizes around the 4096-byte chunks and the closing packets' lengths, and several MiB.
TEST_P(Payload, RelayedByteExactBothWays) {
    boot(GetParam().debug);
    int fd = open_quiet_relay(phone, server);
    ASSERT_GE(fd, 0) << phone.daemon.log();
    const std::string up = random_bytes(GetParam().size, 1);
    const std::string down = random_bytes(GetParam().size, 2);
    std::string got_up;
    std::thread reader([&] { got_up = recv_n(fd, up.size(), 60000ms); });
    phone.peer.send(up);
    reader.join();
    EXPECT_TRUE(got_up == up) << "PC to server: " << got_up.size() << " of " << up.size() << " bytes";

    std::string got_down;
    std::thread writer([&] { send_all(fd, down); });
    got_down = phone.peer.recv_n(down.size(), 60000ms);
    writer.join();
    EXPECT_TRUE(got_down == down) << "server to PC: " << got_down.size() << " of " << down.size() << " bytes";
}

std::vector<PayloadCase> payload_cases() {
    std::vector<PayloadCase> cases;
    for (bool debug : {true, false})
        for (size_t size : {1, 2, 3, 4, 5, 6, 7, 4095, 4096, 4097, 65536 + 17, 3 * 1024 * 1024 + 5})
            cases.push_back({size, debug});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, Payload, testing::ValuesIn(payload_cases()),
                         [](const testing::TestParamInfo<PayloadCase>& info) {
                             return std::to_string(info.param.size) + (info.param.debug ? "_debug" : "_filtered");
                         });

// Each PC chunk of a closing packet's length, and its near misses: forwarded
// as it is; the server's bare success then ends the relay only after a
// closing packet, and is relayed to the PC otherwise.
struct ChunkCase {
    const char* name;
    std::string bytes;
    bool closing;
};

const ChunkCase kChunkCases[] = {
    {"disconnect", kObexDisconnect, true},
    {"disconnect_other_length", std::string("\x81\x00\x04", 3), false},
    {"three_bytes_other_first", std::string("\x80\x00\x03", 3), false},
    {"four_bytes_A", "ABCD", true},
    {"four_bytes_B", "BBCD", false},
    {"five_bytes_A", "ABCDE", false},
    {"six_bytes_7E", std::string("\x7E\x01\x02\x03\x04\x05", 6), true},
    {"six_bytes_7F", std::string("\x7F\x01\x02\x03\x04\x05", 6), false},
    {"seven_bytes_7E", std::string("\x7E\x01\x02\x03\x04\x05\x06", 7), false},
    {"twenty_two_bytes_A", std::string("A") + std::string(21, 'x'), false},
};

class Chunk : public Paths, public testing::WithParamInterface<std::tuple<ChunkCase, bool>> {};

TEST_P(Chunk, ClosingPacketsEndTheRelayOthersPass) {
    const auto& [chunk, debug] = GetParam();
    boot(debug);
    int fd = open_quiet_relay(phone, server);
    ASSERT_GE(fd, 0) << phone.daemon.log();
    phone.peer.send(chunk.bytes);
    ASSERT_EQ(recv_n(fd, chunk.bytes.size()), chunk.bytes);
    send_all(fd, kObexSuccess);
    if (chunk.closing) {
        EXPECT_TRUE(closed_by_peer(fd));
        EXPECT_TRUE(server.wait_usr2(1));
        EXPECT_EQ(phone.peer.recv(300ms), "");
        EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk);
    } else {
        EXPECT_EQ(phone.peer.recv_n(3), kObexSuccess);
        // Three bytes from the server that are not the bare success never end it either.
        phone.peer.send(kObexDisconnect);
        ASSERT_EQ(recv_n(fd, 3), kObexDisconnect);
        for (const char* other : {"\xA0\x00\x04", "\xA1\x00\x03", "\xB0\x00\x03"}) {
            send_all(fd, std::string(other, 3));
            EXPECT_EQ(phone.peer.recv_n(3), std::string(other, 3));
        }
        EXPECT_EQ(server.usr2(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Chunks, Chunk, testing::Combine(testing::ValuesIn(kChunkCases), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<ChunkCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_debug" : "_filtered");
                         });

// A DUXEL start that reached the server as the session's data, or that the
// session lost while it went on, starts nothing once that session ends: for
// seven seconds after the close-down no server is woken, the property stays
// FALSE and AT requests are the daemon's.
struct AfterStartCase {
    const char* name;
    // Plays the session up to the server's close; fd: the server's end.
    void (*session)(Phone& phone, int fd);
};

const AfterStartCase kAfterStartCases[] = {
    {"refused_disconnect",
     [](Phone& phone, int fd) {
         phone.peer.send(kObexDisconnect);
         ASSERT_EQ(recv_n(fd, 3), kObexDisconnect);
         const std::string refused("\xC3\x00\x03", 3);  // Forbidden: the server goes on
         send_all(fd, refused);
         ASSERT_EQ(phone.peer.recv_n(3), refused);
         phone.peer.send(kDuxelStart);
         ASSERT_EQ(recv_n(fd, strlen(kDuxelStart)), kDuxelStart);
     }},
    {"start_as_data",
     [](Phone& phone, int fd) {
         phone.peer.send(kDuxelStart);
         ASSERT_EQ(recv_n(fd, strlen(kDuxelStart)), kDuxelStart);
     }},
    {"failed_send",
     [](Phone& phone, int fd) {
         shutdown(fd, SHUT_RD);  // the daemon's sends to the server fail from now on
         phone.peer.send(kDuxelStart);
         ASSERT_TRUE(phone.daemon.wait_log("send to pcsync failed")) << phone.daemon.log();
         send_all(fd, "still in session");
         ASSERT_EQ(phone.peer.recv_n(16), "still in session");
     }},
};

class AfterStart : public Paths, public testing::WithParamInterface<std::tuple<AfterStartCase, bool>> {};

TEST_P(AfterStart, WakesNoServerAfterTheSessionEnds) {
    const auto& [c, debug] = GetParam();
    boot(debug);
    int fd = open_quiet_relay(phone, server);
    ASSERT_GE(fd, 0) << phone.daemon.log();
    c.session(phone, fd);
    if (HasFatalFailure()) return;
    shutdown(fd, SHUT_RDWR);
    ASSERT_TRUE(server.wait_usr2(1)) << phone.daemon.log();
    EXPECT_FALSE(server.wait_usr1(2, 7000ms)) << "a server was woken again:\n" << phone.daemon.log();
    EXPECT_EQ(phone.root.prop("dev.varnenable"), "FALSE");
    EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk);
}

INSTANTIATE_TEST_SUITE_P(Sessions, AfterStart, testing::Combine(testing::ValuesIn(kAfterStartCases), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<AfterStartCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_debug" : "_filtered");
                         });

TEST(RelayNoServer, DuxelStartWithoutAServerGoesBackToAtRequests) {
    Phone phone;
    phone.root.set_prop("dev.varnenable", "untouched");
    phone.boot();
    phone.peer.send(kDuxelStart);
    EXPECT_TRUE(phone.daemon.wait_log("PID is minus 1 \n"));
    EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk);
    EXPECT_EQ(phone.root.prop("dev.varnenable"), "untouched");
}

// Names that are not exactly the server's are passed over.
class NotTheServer : public testing::TestWithParam<const char*> {};

TEST_P(NotTheServer, IsNeverSignalled) {
    Phone phone;
    StandInServer other(phone.root, GetParam());
    phone.boot();
    phone.peer.send(kDuxelStart);
    EXPECT_TRUE(phone.daemon.wait_log("PID is minus 1 \n"));
    EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk);
    EXPECT_EQ(other.usr1(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Names, NotTheServer, testing::Values("lqrduxel2", "xlqrduxel", "LQRDUXEL", "lqrduxe"));

TEST(RelayTwoServers, OnlyTheFirstListedIsSignalled) {
    Phone phone;
    StandInServer a(phone.root, "lqrduxel", false);
    StandInServer b(phone.root, "lqrduxel", false);
    // The order the daemon will see: the order of the root's /proc listing.
    pid_t first = 0;
    DIR* dir = opendir(phone.root.at("proc").c_str());
    while (dirent* e = readdir(dir)) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid == a.pid() || pid == b.pid()) {
            first = pid;
            break;
        }
    }
    closedir(dir);
    phone.boot();
    phone.peer.send(kDuxelStart);
    StandInServer& signalled = first == a.pid() ? a : b;
    StandInServer& passed_over = first == a.pid() ? b : a;
    EXPECT_TRUE(signalled.wait_usr1(1));
    EXPECT_EQ(passed_over.usr1(), 0u);
}

// The server was woken but does not connect: PC bytes are dropped, and after
// ten seconds the link serves AT requests again and the server is stopped.
TEST(RelaySilentServer, PcBytesDroppedThenTheWaitEndsAfterTenSeconds) {
    Phone phone;
    StandInServer server(phone.root, "lqrduxel", false);
    phone.boot();
    phone.peer.send(kDuxelStart);
    ASSERT_TRUE(server.wait_usr1(1));
    phone.peer.send("early bytes");
    EXPECT_TRUE(phone.daemon.wait_log("unexpect command"));
    EXPECT_EQ(phone.peer.recv(500ms), "");
    EXPECT_TRUE(phone.daemon.wait_log("DUXEL server did not connect within 10 seconds", 12000ms));
    EXPECT_TRUE(server.wait_usr2(1));
    EXPECT_EQ(phone.root.prop("dev.varnenable"), "FALSE");
    EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk);
}

// A repeated DUXEL start before the server connects wakes it again.
TEST(RelaySilentServer, RepeatedDuxelStartWakesAgain) {
    Phone phone;
    StandInServer server(phone.root, "lqrduxel", false);
    phone.boot();
    phone.peer.send(kDuxelStart);
    ASSERT_TRUE(server.wait_usr1(1));
    phone.peer.send(kDuxelStart);
    EXPECT_TRUE(server.wait_usr1(2));
}

// Only the daemon's own user (or root) is taken as the server.
TEST(RelayStranger, ConnectionOfAnotherUserIsRefused) {
    if (!running_as_root()) GTEST_SKIP() << "needs a second user id";
    Phone phone;
    StandInServer server(phone.root, "lqrduxel", false);
    phone.boot();
    phone.peer.send(kDuxelStart);
    ASSERT_TRUE(server.wait_usr1(1));
    chmod(phone.root.at(varn_paths::rel::kRelaySocket).c_str(), 0777);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(2000) != 0 || setuid(2000) != 0) _exit(3);
        int fd = connect_unix(phone.root.at(varn_paths::rel::kRelaySocket));
        if (fd < 0) _exit(4);
        _exit(closed_by_peer(fd) ? 0 : 5);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_TRUE(phone.daemon.wait_log("connection refused: uid 2000"));
    phone.peer.send("for the server only");
    EXPECT_TRUE(phone.daemon.wait_log("unexpect command"));
}

}  // namespace

#ifdef VARN_HAVE_OBEXCLIENT
#include "obex_client.h"
#include "platform/paths.h"

namespace {

// The phone's real OBEX server, run as a child in the root and listed in its /proc.
class Lqrduxel {
public:
    explicit Lqrduxel(PhoneRoot& root, const std::string& folder = "/sdcard/sync") : root_(root) {
        root.mkdirs(folder, 0755);
        root.own_by_system(folder);
        pid_ = fork();
        if (pid_ == 0) {
            int log_fd = open(root.at("lqrduxel.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            dup2(log_fd, STDERR_FILENO);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (chdir(root.path().c_str()) != 0) _exit(126);
            setenv("VARN_ROOT", root.path().c_str(), 1);
            std::string program = bin_path("lqrduxel");
            execl(program.c_str(), "lqrduxel", folder.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (!wait_log("waiting for SIGUSR1")) throw std::runtime_error("lqrduxel did not start: " + log());
        root.list_process(pid_);
    }
    ~Lqrduxel() { kill_now(); }
    void kill_now() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    std::string log() const { return root_.read("lqrduxel.log"); }
    size_t count(std::string_view text) const {
        std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
        return n;
    }
    bool wait_log(std::string_view text, Millis timeout = 5000ms, size_t times = 1) const {
        return wait_until([&] { return count(text) >= times; }, timeout);
    }

private:
    PhoneRoot& root_;
    pid_t pid_ = -1;
};

// The server on its own: the test plays the daemon's side of the relay socket.
TEST(LqrDuxel, ServesObexAndAnswersDisconnectWithThreeBytesInOneWrite) {
    PhoneRoot root;
    std::string path = root.at(varn_paths::rel::kRelaySocket);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    chmod(path.c_str(), 0777);
    ASSERT_EQ(listen(listener, 1), 0);
    Lqrduxel server(root);

    for (int round = 0; round < 2; ++round) {
        kill(server.pid(), SIGUSR1);
        pollfd pfd{listener, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1) << server.log();
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        {
            varn_obex::Client client(fd);
            ASSERT_TRUE(client.connect()) << client.error() << server.log();
            ASSERT_TRUE(client.put("a.txt", "alpha")) << client.error();
            std::string body;
            ASSERT_TRUE(client.get("a.txt", body)) << client.error();
            EXPECT_EQ(body, "alpha") << server.log();
            EXPECT_FALSE(client.get("missing.txt", body));
            EXPECT_EQ(client.response(), 0x44);
        }
        send_all(fd, kObexDisconnect);
        EXPECT_EQ(recv_some(fd), kObexSuccess);  // one read: the three bytes, alone
        kill(server.pid(), SIGUSR2);
        EXPECT_TRUE(closed_by_peer(fd));
        EXPECT_TRUE(server.wait_log("waiting for SIGUSR1", 5000ms, static_cast<size_t>(round) + 2));
        close(fd);
    }
    EXPECT_EQ(root.read("sdcard/sync/a.txt"), "alpha");
    close(listener);
}

class FullSync : public testing::Test {
protected:
    void SetUp() override {
        phone.root.set_prop("sys.boot_completed", "1");
        phone.root.set_prop("sim.app.run_ms", "0");
        phone.boot();
    }
    Phone phone;
    Lqrduxel server{phone.root};
};

TEST_F(FullSync, ConnectPutGetListSetPathDisconnectThroughTheRelay) {
    phone.peer.send(kDuxelStart);
    varn_obex::Client client(phone.peer.conn_fd());
    ASSERT_TRUE(client.connect()) << client.error() << phone.daemon.log();
    EXPECT_TRUE(server.wait_log("connected (dev.varnenable=TRUE)")) << server.log();
    EXPECT_EQ(phone.root.prop("dev.varnenable"), "TRUE");

    const std::string photo = random_bytes(300 * 1024 + 7, 3);
    ASSERT_TRUE(client.put("photo.jpg", photo)) << client.error();
    EXPECT_TRUE(phone.root.read("sdcard/sync/photo.jpg") == photo);
    phone.root.write("sdcard/sync/from-phone.vcf", "BEGIN:VCARD\r\nFN:Ann\r\nEND:VCARD\r\n");
    std::string body;
    ASSERT_TRUE(client.get("from-phone.vcf", body)) << client.error();
    EXPECT_EQ(body, "BEGIN:VCARD\r\nFN:Ann\r\nEND:VCARD\r\n");
    ASSERT_TRUE(client.get("photo.jpg", body)) << client.error();
    EXPECT_TRUE(body == photo) << body.size();

    ASSERT_TRUE(client.setpath("Contacts", true)) << client.error();
    ASSERT_TRUE(client.put("ann.vcf", "ann")) << client.error();
    std::vector<varn_obex::Entry> entries;
    ASSERT_TRUE(client.list_folder(entries)) << client.error();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "ann.vcf");
    ASSERT_TRUE(client.setpath_parent()) << client.error();
    EXPECT_FALSE(client.setpath_parent());  // never above the served folder
    ASSERT_TRUE(client.list_folder(entries)) << client.error();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[0].folder);
    EXPECT_EQ(entries[0].name, "Contacts");
    EXPECT_EQ(entries[2].name, "photo.jpg");
    EXPECT_EQ(entries[2].size, photo.size());
    EXPECT_FALSE(client.put("../escape.txt", "x"));
    EXPECT_FALSE(phone.root.exists("sdcard/escape.txt"));

    ASSERT_TRUE(client.disconnect());
    EXPECT_TRUE(phone.daemon.wait_log("DUXEL socket closeing and path changed to\tdefault")) << phone.daemon.log();
    EXPECT_EQ(phone.peer.recv(300ms), "");  // the server's answer never reaches the PC
    EXPECT_TRUE(server.wait_log("SIGUSR2", 8000ms)) << server.log();
    ASSERT_TRUE(phone.daemon.wait_log("path changed to default\n", 8000ms));
    EXPECT_EQ(phone.root.prop("dev.varnenable"), "FALSE");
    EXPECT_EQ(am_args(read_am_journal(phone.root)), (std::vector<std::string>{kWsServiceStop, kAppStop}));
    EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk);

    // A second sync on the same link.
    phone.peer.send(kDuxelStart);
    varn_obex::Client again(phone.peer.conn_fd());
    ASSERT_TRUE(again.connect()) << again.error() << server.log();
    ASSERT_TRUE(again.get("photo.jpg", body)) << again.error();
    EXPECT_TRUE(body == photo);
    ASSERT_TRUE(again.disconnect());
    EXPECT_TRUE(phone.daemon.wait_log("path changed to default\n", 10000ms, 2));
}

TEST_F(FullSync, ServerKilledMidRelayEndsItAndAtRequestsResume) {
    phone.peer.send(kDuxelStart);
    varn_obex::Client client(phone.peer.conn_fd());
    ASSERT_TRUE(client.connect()) << client.error();
    server.kill_now();
    EXPECT_TRUE(phone.daemon.wait_log("closed DUXEL Connection"));
    ASSERT_TRUE(phone.daemon.wait_log("path changed to default\n", 8000ms));
    EXPECT_EQ(phone.root.prop("dev.varnenable"), "FALSE");
    EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk);
}

}  // namespace
#endif
