// varn-pc never leaves the phone stuck: a sync cut by a signal or a time-out
// closes its OBEX session before the program ends, a session left by a
// crashed client is closed by the next request, and a reply that comes late
// is skipped by the next request instead of spoiling it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "pc_phone.h"

namespace {

using namespace pc_test;

// What varn-pc says when it had to bring the link back itself.
bool recovered(const Outcome& r) {
    return r.err.find("closing that session") != std::string::npos ||
           r.err.find("does not answer") != std::string::npos;
}

// The next request is served, and finds the link as it should be: nothing to close.
void expect_link_serves(const SimPhone& phone, Via via = Via::Pty) {
    Outcome r = phone.pc("battery", via);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "Battery level 5 of 6, 4020 mV\n");
    EXPECT_FALSE(recovered(r)) << r.err;
}

// How often the daemon has handed the link back to AT requests.
size_t relay_ends(const SimPhone& phone) {
    std::string log = phone.root_file("varnd.log");
    size_t n = 0;
    for (size_t at = log.find("path changed to"); at != std::string::npos; at = log.find("path changed to", at + 1)) ++n;
    return n;
}

// A server that held still is going on again: once it has answered what
// was queued for it and closed the session, the daemon hands the link back.
void expect_relay_ends(const SimPhone& phone, size_t ends_before) {
    EXPECT_TRUE(wait_until([&] { return relay_ends(phone) > ends_before; }, 20000ms)) << phone.root_file("varnd.log");
}

struct Cut {
    const char* name;
    int signo;
    int after_ms;  // from the start of varn-pc
};

class PcSignal : public testing::TestWithParam<Cut> {};

// The phone's OBEX server, 0 when the phone does not name one.
pid_t server_pid(const SimPhone& phone) {
    Outcome st = phone.ctl("status");
    size_t at = st.out.find("lqrduxel=");
    return at == std::string::npos ? 0 : static_cast<pid_t>(atoi(st.out.c_str() + at + 9));
}

// A stopped process goes on again at the end of the scope.
struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
};

// Before Connect, during Connect, in the middle of the put, late in it.
const Cut kCuts[] = {
    {"sigint_at_once", SIGINT, 0},
    {"sigint_before_connect", SIGINT, 300},
    {"sigint_early_in_put", SIGINT, 900},
    {"sigint_late_in_put", SIGINT, 1800},
    {"sigterm_in_put", SIGTERM, 1200},
    {"sighup_in_put", SIGHUP, 1200},
};

TEST_P(PcSignal, SyncClosesItsSessionAndTheNextRequestSucceeds) {
    const Cut& cut = GetParam();
    SimPhone phone;
    phone.write_file("big.bin", pattern(160 << 20));  // long enough to be cut at any of the times
    Running run = phone.start_pc({"-v", "sync", "--put", "big.bin", "--list"});
    std::this_thread::sleep_for(std::chrono::milliseconds(cut.after_ms));
    kill(run.pid, cut.signo);
    Outcome r = SimPhone::finish(run);
    // Once the link has changed hands the program ends by itself after
    // the signal, having closed the session; before, the signal ends it.
    if (r.rc != 0) {
        EXPECT_EQ(r.rc, 128 + cut.signo) << r.err;
    }
    if (r.rc != 0 && r.err.find("PC -> AT+SYNCML=DUXELSTART") != std::string::npos) {
        EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    }
    expect_link_serves(phone);
}

INSTANTIATE_TEST_SUITE_P(Cases, PcSignal, testing::ValuesIn(kCuts),
                         [](const testing::TestParamInfo<Cut>& i) { return std::string(i.param.name); });

// A server that never answers Connect: a signal ends the tries at once.
TEST(PcRecovery, ASignalEndsAConnectThatIsNotAnswered) {
    SimPhone phone;
    pid_t server = server_pid(phone);
    ASSERT_GT(server, 0);
    size_t ends = relay_ends(phone);
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    Resume resume{server};
    Running run = phone.start_pc({"-v", "sync", "--list"});
    int status = 0;
    bool gone = false;
    bool connecting = wait_until(
        [&] {
            gone = waitpid(run.pid, &status, WNOHANG) == run.pid;
            return gone || slurp(run.err).find("OBEX: Connect") != std::string::npos;
        },
        10000ms);
    if (!gone && !connecting) {
        kill(run.pid, SIGKILL);
        waitpid(run.pid, &status, 0);
    }
    ASSERT_TRUE(connecting && !gone) << "varn-pc " << (gone ? "ended" : "never came to the OBEX Connect") << ":\n"
                                     << slurp(run.err) << "\nvarnd.log:\n"
                                     << phone.root_file("varnd.log") << "\nlqrduxel.log:\n"
                                     << phone.obex_log();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    kill(run.pid, SIGINT);
    bool ended = wait_until([&] { return waitpid(run.pid, &status, WNOHANG) == run.pid; }, 20000ms);
    if (!ended) {
        kill(run.pid, SIGKILL);
        waitpid(run.pid, &status, 0);
    }
    ASSERT_TRUE(ended) << slurp(run.err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << slurp(run.err);
    EXPECT_NE(slurp(run.err).find("interrupted"), std::string::npos) << slurp(run.err);
    kill(server, SIGCONT);
    expect_relay_ends(phone, ends);
    expect_link_serves(phone);
}

class PcVia : public testing::TestWithParam<Via> {};

TEST_P(PcVia, TimeOutDuringALargePutHandsTheLinkBack) {
    SimPhone phone;
    phone.write_file("big.bin", pattern(40 << 20));
    pid_t server = server_pid(phone);
    ASSERT_GT(server, 0);
    // The server stops answering once the session is open: the put then
    // waits out its whole time-out, however fast the link and the machine.
    Running run = phone.start_pc({"--timeout", std::to_string(3 * slowdown()), "sync", "--put", "big.bin"}, GetParam());
    ASSERT_TRUE(wait_until([&] { return slurp(run.err).find("OBEX session open") != std::string::npos; }, 20000ms, 1ms))
        << slurp(run.err);
    size_t ends = relay_ends(phone);
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    Outcome r;
    {
        Resume resume{server};
        r = SimPhone::finish(run);
    }
    EXPECT_EQ(r.rc, 4) << r.err;
    EXPECT_NE(r.err.find("put big.bin: no answer"), std::string::npos) << r.err;
    expect_relay_ends(phone, ends);
    expect_link_serves(phone, GetParam());
    // The cut object is not left on the phone as if it were whole.
    EXPECT_NE(phone.root_file("sdcard/big.bin").size(), size_t{160} << 20);
}

TEST_P(PcVia, ALateReplyIsSkippedByTheNextRequest) {
    SimPhone phone;
    // The device report takes the phone seconds (it asks its apps); its
    // reply comes while the next program already waits for its own.
    Outcome r = phone.pc("--timeout 1 info", GetParam());
    EXPECT_EQ(r.rc, 4) << r.err;
    r = phone.pc("-v storage", GetParam());
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Filesystem", 0), 0u) << r.out;
    EXPECT_NE(r.err.find("skipped a late reply: AT+DEVCONINFO\\r+DEVCONINFO: "), std::string::npos) << r.err;
    expect_link_serves(phone, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Links, PcVia, testing::Values(Via::Pty, Via::Tcp),
                         [](const testing::TestParamInfo<Via>& i) { return i.param == Via::Tcp ? "tcp" : "pty"; });

TEST(PcRecovery, ASessionLeftOpenIsClosedByTheNextRequest) {
    SimPhone phone;
    // A client that switched the link and died before its Disconnect.
    Outcome r = phone.pc("--timeout 1 raw 'AT+SYNCML=DUXELSTART\\r'");
    EXPECT_EQ(r.rc, 4) << r.err;
    EXPECT_TRUE(wait_until([&] { return phone.obex_log().find("connected") != std::string::npos; }, 5000ms));
    // Driven by hand, the session stays: raw --as-is speaks OBEX to the server.
    r = phone.pc("--json raw --as-is '\\x80\\x00\\x07\\x10\\x00\\x20\\x00'");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(json_of(r)["status"], "obex") << r.out;
    EXPECT_EQ(json_of(r)["reply"]["text"].get<std::string>().substr(0, 4), "\\xa0") << r.out;
    r = phone.pc("battery");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("the phone still relays the link to its OBEX server"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the link serves AT requests again"), std::string::npos) << r.err;
    expect_link_serves(phone);
}

class PcCrash : public testing::TestWithParam<const char*> {};

// A client killed outright in the middle of a transfer: the next program
// finds the phone relaying, or its server holding half a packet.
TEST_P(PcCrash, TheNextRequestClosesTheSessionItLeft) {
    SimPhone phone;
    phone.write_file("big.bin", pattern(60 << 20));
    fs::copy_file(phone.dir() + "/big.bin", phone.root() + "/sdcard/big.bin");
    std::string step = GetParam();
    pid_t server = server_pid(phone);
    ASSERT_GT(server, 0);
    Running run = step == "put" ? phone.start_pc({"sync", "--put", "big.bin"})
                                : phone.start_pc({"sync", "--get", "big.bin", "-o", "got.bin"});
    ASSERT_TRUE(wait_until([&] { return slurp(run.err).find("OBEX session open") != std::string::npos; }, 20000ms, 1ms))
        << slurp(run.err);
    // The server holds still once the session is open, so the transfer is
    // under way when the client dies, however fast the link moves it.
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    {
        Resume resume{server};
        kill(run.pid, SIGKILL);
        SimPhone::finish(run);
    }
    Outcome r = phone.pc("battery");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("the link serves AT requests again"), std::string::npos) << r.err;
    expect_link_serves(phone);
}

INSTANTIATE_TEST_SUITE_P(Steps, PcCrash, testing::Values("put", "get"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

TEST(PcRecovery, ResetFillsAPacketBegunByAStrayRequest) {
    SimPhone phone;
    ASSERT_EQ(phone.pc("--timeout 1 raw 'AT+SYNCML=DUXELSTART\\r'").rc, 4);
    ASSERT_TRUE(wait_until([&] { return phone.obex_log().find("connected") != std::string::npos; }, 5000ms));
    // A terminal program's request went into the relay: the server takes it
    // for the start of a packet thousands of bytes long.
    ASSERT_EQ(phone.sh("printf 'AT+BATGETLEVEL?\\r' >" + phone.device()).rc, 0);
    Outcome r = phone.pc("--json reset");
    EXPECT_EQ(r.rc, 0) << r.err;
    Json j = json_of(r);
    EXPECT_EQ(j["link"], "at") << r.out;
    EXPECT_EQ(j["recovered"], true) << r.out;
    expect_link_serves(phone);
    // Nothing to do on a link that serves.
    r = phone.pc("--json reset");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(json_of(r)["recovered"], false) << r.out;
}

}  // namespace
