// The broadcast launcher against the real daemon, and the simulated companion
// apps (`am`) that answer it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/isolate.h"
#include "support/apps.h"
#include "support/phone.h"
#include "platform/paths.h"

using namespace varn_test;

namespace {

const std::string kObexDisconnect("\x81\x00\x03", 3);
constexpr char kOk[] = "\r\nOK\r\n";

uid_t expected_app_uid() { return running_as_root() ? kSystemUid : getuid(); }

// The daemon's launcher children are all collected: none is left, not even as a zombie.
void expect_children_reaped(Daemon& daemon) {
    std::vector<pid_t> kids = intent_children(daemon.log());
    for (pid_t kid : kids) {
        EXPECT_EQ(process_state(kid), 0) << "child " << kid << " is still there";
        EXPECT_EQ(daemon.log_count("dr_Sigchld_handler spid : " + std::to_string(kid)), 1u) << kid;
    }
    EXPECT_TRUE(children_of(daemon.pid()).empty());
}

class BootedPhone : public testing::Test {
protected:
    void SetUp() override {
        phone.root.set_prop("sys.boot_completed", "1");
        phone.boot();
    }
    // Sends the OBEX disconnect in the default path and waits for the two stop broadcasts.
    void stop_apps() {
        phone.peer.send(kObexDisconnect);
        ASSERT_TRUE(phone.daemon.wait_log("VARN_APP_STOP sending intent result = 1.", 8000ms)) << phone.daemon.log();
    }
    Phone phone;
};

TEST_F(BootedPhone, ObexDisconnectInTheDefaultPathStopsTheAppsTwoSecondsApart) {
    phone.peer.send(kObexDisconnect);
    EXPECT_EQ(phone.peer.recv(1000ms), "");  // nothing goes to the PC
    ASSERT_TRUE(phone.daemon.wait_log("VARN_APP_STOP sending intent result = 1.", 8000ms)) << phone.daemon.log();

    std::vector<AmCall> calls = read_am_journal(phone.root);
    ASSERT_EQ(am_args(calls), (std::vector<std::string>{kWsServiceStop, kAppStop})) << phone.daemon.log();
    for (const AmCall& c : calls) EXPECT_EQ(c.uid, expected_app_uid());
    long long gap = calls[1].ms - calls[0].ms;
    EXPECT_GE(gap, 1500);  // two seconds, less the start-up of the first `am`
    EXPECT_LT(gap, scaled(4000ms).count());
    EXPECT_EQ(phone.daemon.log_count("VARN_WSSERVICE_STOP sending intent result = 1."), 1u);
    EXPECT_EQ(intent_children(phone.daemon.log()).size(), 2u);

    EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk);
    EXPECT_TRUE(wait_until([&] { return children_of(phone.daemon.pid()).empty(); }, 2000ms));
    expect_children_reaped(phone.daemon);
}

// The shell's command outlives the two seconds: the launcher kills it, and
// the SIGCHLD handler collects it.
TEST_F(BootedPhone, CommandThatNeverEndsIsKilledAndReaped) {
    phone.root.set_prop("sim.app.run_ms", "600000");
    stop_apps();
    EXPECT_EQ(phone.daemon.log_count("sending intent finished."), 2u);
    ASSERT_TRUE(wait_until([&] { return children_of(phone.daemon.pid()).empty(); }, 2000ms));
    ASSERT_EQ(intent_children(phone.daemon.log()).size(), 2u);
    expect_children_reaped(phone.daemon);
    EXPECT_EQ(am_args(read_am_journal(phone.root)), (std::vector<std::string>{kWsServiceStop, kAppStop}));
}

TEST_F(BootedPhone, MissingShellEndsTheChildAndLeavesOneDaemon) {
    phone.root.remove(varn_paths::rel::kShell);
    stop_apps();
    std::string log = phone.daemon.log();
    EXPECT_EQ(phone.daemon.log_count("execl fail -1"), 2u) << log;
    EXPECT_TRUE(read_am_journal(phone.root).empty());
    ASSERT_TRUE(wait_until([&] { return children_of(phone.daemon.pid()).empty(); }, 2000ms));
    expect_children_reaped(phone.daemon);
    // A child that ran on in the daemon's code would read the link too.
    EXPECT_EQ(phone.daemon.log_count("connect_dr_socket"), 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk);
}

// An activity manager that is itself a program starting another (as the
// phone's is): the kill after two seconds takes the whole command, nothing is
// left running, and what the shell runs starts with default signal handling.
TEST(BroadcastGroup, KillReachesWhatTheShellStarted) {
    if (isolated_launch())
        GTEST_SKIP() << "the broadcast's script reads /proc/$$, which the isolated root's /proc (the phone root's own) "
                        "does not list";
    Phone phone;
    phone.root.set_prop("sys.boot_completed", "1");
    const std::string dir = phone.root.at("spawned");
    phone.root.mkdirs("spawned", 0777);
    phone.root.write("system/bin/am",
                     // The shell's own reading first: a shell blocks signals while it waits.
                     "#!/bin/sh\nwhile read -r k v; do case $k in SigBlk:|SigIgn:) echo \"$k $v\";; esac; done"
                     " < /proc/$$/status > " + dir + "/signals.$$\n"
                     "sleep 600 &\necho $! > " + dir + "/$!\nwait\n",
                     0755);
    phone.boot();
    phone.peer.send(std::string("\x81\x00\x03", 3));
    ASSERT_TRUE(phone.daemon.wait_log("VARN_APP_STOP sending intent result = 1.", 8000ms)) << phone.daemon.log();
    std::vector<pid_t> spawned;
    std::vector<std::string> signals;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("signals.", 0) == 0) signals.push_back(phone.root.read("spawned/" + name));
        else spawned.push_back(static_cast<pid_t>(std::stol(name)));
    }
    ASSERT_EQ(spawned.size(), 2u);
    for (pid_t p : spawned) {
        EXPECT_TRUE(wait_until([&] { char s = process_state(p); return s == 0 || s == 'Z'; }, 5000ms))
            << "process " << p << " outlived its broadcast";
        kill(p, SIGKILL);
    }
    ASSERT_EQ(signals.size(), 2u);
    for (const std::string& s : signals) EXPECT_EQ(s, "SigBlk: 0000000000000000\nSigIgn: 0000000000000000\n");
    // A child's lines carry its own ids, not the daemon's it was forked from.
    std::vector<pid_t> kids = intent_children(phone.daemon.log());
    ASSERT_EQ(kids.size(), 2u);
    for (pid_t kid : kids) {
        char ids[64];
        snprintf(ids, sizeof ids, " %5d %5d D Varn    : execute sh.\n", kid, kid);
        EXPECT_NE(phone.daemon.log().find(ids), std::string::npos) << ids;
    }
    EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk);
}

struct BootCase {
    const char* name;
    const char* value;  // nullptr: the property is unset
    const char* line;
};

class BootNotCompleted : public testing::TestWithParam<BootCase> {};

TEST_P(BootNotCompleted, NothingIsSent) {
    Phone phone;
    if (GetParam().value) phone.root.set_prop("sys.boot_completed", GetParam().value);
    phone.boot();
    phone.peer.send(kObexDisconnect);
    ASSERT_TRUE(phone.daemon.wait_log(GetParam().line));
    EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk);
    EXPECT_EQ(phone.daemon.log_count("child pid ="), 0u);
    EXPECT_TRUE(read_am_journal(phone.root).empty());
}

INSTANTIATE_TEST_SUITE_P(Values, BootNotCompleted,
                         testing::Values(BootCase{"Unset", nullptr, "fail to get sys.boot_completed "},
                                         BootCase{"Zero", "0", "boot not completed"},
                                         BootCase{"True", "true", "boot not completed"}),
                         [](const testing::TestParamInfo<BootCase>& info) { return std::string(info.param.name); });

// ---- the simulated apps on their own ------------------------------------------

// Runs "system/bin/am ARGS" in the root as the daemon's shell would; with a
// `kill_after`, kills the shell then, as the daemon does at two seconds.
int run_am(PhoneRoot& root, const std::string& args, Millis kill_after = Millis(-1)) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(root.path().c_str()) != 0) _exit(126);
        setenv("VARN_ROOT", root.path().c_str(), 1);
        setenv("PATH", (root.at("system/bin") + ":/usr/bin:/bin").c_str(), 1);
        std::string line = "am " + args + " >/dev/null";
        execl(varn_paths::rel::kShell, varn_paths::rel::kShell, "-c", line.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (kill_after.count() >= 0) {
        std::this_thread::sleep_for(kill_after);
        kill(pid, SIGKILL);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
}

class Apps : public testing::Test {
protected:
    void SetUp() override { root.set_prop("sim.app.run_ms", "0"); }
    PhoneRoot root;
};

struct Answer {
    const char* action;
    const char* property;
    const char* file;
};

class AppAnswers : public Apps, public testing::WithParamInterface<Answer> {
protected:
    std::string file() const { return std::string(kAppFolder) + "/" + GetParam().file; }
    std::string broadcast() const { return std::string("broadcast -a com.intent.action.") + GetParam().action; }
};

TEST_P(AppAnswers, WritesTheScenarioValueWithoutLineEnd) {
    root.set_prop(GetParam().property, "True");
    EXPECT_EQ(run_am(root, broadcast()), 0);
    EXPECT_EQ(root.read(file()), "True");
    root.set_prop(GetParam().property, "<empty>");
    run_am(root, broadcast());
    EXPECT_TRUE(root.exists(file()));
    EXPECT_EQ(root.read(file()), "");
}

TEST_P(AppAnswers, UnsetPropertyMeansNoAnswer) {
    EXPECT_EQ(run_am(root, broadcast()), 0);
    EXPECT_FALSE(root.exists(file()));
    std::vector<AmCall> calls = read_am_journal(root);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, broadcast());
    EXPECT_EQ(calls[0].uid, getuid());
}

// The answer comes after the delay, from a writer that outlives the kill of
// the command; nothing is seen before.
TEST_P(AppAnswers, DelayedAnswerOutlivesTheKilledCommand) {
    root.set_prop(GetParam().property, "1,2,3,4,5,6,OK");
    root.set_prop("sim.app.delay_ms", "1200");
    root.set_prop("sim.app.run_ms", "600000");
    int st = run_am(root, broadcast(), 300ms);
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_FALSE(root.exists(file()));
    ASSERT_TRUE(wait_until([&] { return root.exists(file()); }, 5000ms));
    EXPECT_EQ(root.read(file()), "1,2,3,4,5,6,OK");
}

INSTANTIATE_TEST_SUITE_P(Status, AppAnswers,
                         testing::Values(Answer{"VARN_GET_LOCK_STATUS", "sim.app.lock", varn_paths::file_name(varn_paths::kLockStatusFile)},
                                         Answer{"VARN_GET_EAS_STATUS", "sim.app.limit", varn_paths::file_name(varn_paths::kLimitStatusFile)},
                                         Answer{"SVC_IF_PGM", "sim.app.svcifpgm", varn_paths::file_name(varn_paths::kSvcStatusFile)}),
                         [](const testing::TestParamInfo<Answer>& info) { return std::string(info.param.property).substr(8); });

TEST_F(Apps, EveryCallIsJournalledInOrderAndOnlyStatusBroadcastsAreAnswered) {
    root.set_prop("sim.app.lock", "True");
    const std::vector<std::string> calls = {kWsServiceStart, kAppStart, kAuthKeyOk,
                                            "start -a android.intent.action.MAIN -n com.qel.android.launcher/.SyncUMSMount",
                                            kAppStop};
    for (const std::string& c : calls) EXPECT_EQ(run_am(root, c), 0) << c;
    EXPECT_EQ(am_args(read_am_journal(root)), calls);
    EXPECT_FALSE(root.exists(varn_paths::rel::kLockStatusFile));
}

TEST_F(Apps, TakesItsTimeUntilKilledLikeThePhonesActivityManager) {
    root.set_prop("sim.app.run_ms", "600000");
    auto t0 = std::chrono::steady_clock::now();
    int st = run_am(root, kAppStart, 500ms);
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(5000ms));
    // The command dies with the shell that ran it: no `am` is left behind.
    EXPECT_EQ(am_args(wait_am_calls(root, 1)), (std::vector<std::string>{kAppStart}));
    EXPECT_TRUE(wait_until([&] { return processes_in(root.path()).empty(); }, 3000ms));
}

}  // namespace
