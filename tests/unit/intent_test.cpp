// dr_process_varn_app called directly, in a child process set up as the
// daemon is (working directory and VARN_ROOT the phone root, the SIGCHLD
// handler installed), with the simulated apps answering its broadcasts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/intent.h"
#include "core/startup.h"
#include "platform/log.h"
#include "platform/phone_root.h"
#include "support/apps.h"
#include "support/phone.h"

using namespace varn_test;

namespace {

// Runs dr_process_varn_app(start) in a child; returns its result (-1 when the child failed).
int process_varn_app_in(PhoneRoot& root, int start) {
    // The exit status carries the result back, so it has room only for small values; 120 is kept
    // for a failed set-up. Working in a child keeps the directory, environment, stderr and signal
    // handler of the test process as they were.
    pid_t pid = fork();
    if (pid == 0) {
        // The log is opened by its full path and put on stderr before the rest of the set-up, so
        // messages from there on land in varnd.log. The copy made by dup2 lacks close-on-exec, so
        // programs the child starts still inherit it.
        int log_fd = open(root.at("varnd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        dup2(log_fd, STDERR_FILENO);
        setenv("VARN_ROOT", root.path().c_str(), 1);
        // The phone's own system/bin comes first, so a lookup through PATH finds the installed
        // `am` before one of the host.
        setenv("PATH", (root.at("system/bin") + ":/usr/bin:/bin").c_str(), 1);
        if (chdir(root.path().c_str()) != 0 || phone_root_init(true) != 0) _exit(120);
        log_init();
        struct sigaction sa {};
        sa.sa_handler = dr_Sigchld_handler;
        // SA_RESTART lets restartable calls resume when a finished child raises SIGCHLD, instead
        // of failing with EINTR.
        sa.sa_flags = SA_RESTART;
        sigaction(SIGCHLD, &sa, nullptr);
        // _exit leaves out the exit handlers and static destructors copied from the test process
        // by fork.
        _exit(dr_process_varn_app(start));
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // Death by a signal and status 120 both give -1, which matches no expected result in the cases
    // below.
    return WIFEXITED(st) && WEXITSTATUS(st) != 120 ? WEXITSTATUS(st) : -1;
}

struct VarnAppCase {
    const char* name;
    const char* boot_completed;  // nullptr: unset
    int start;
    int result;
    std::vector<std::string> broadcasts;
    const char* line;
};

class ProcessVarnApp : public testing::TestWithParam<VarnAppCase> {};

TEST_P(ProcessVarnApp, SendsThePairInOrderTwoSecondsApartOnceBooted) {
    const VarnAppCase& c = GetParam();
    PhoneRoot root;
    root.install_tool("am");
    if (c.boot_completed) root.set_prop("sys.boot_completed", c.boot_completed);
    EXPECT_EQ(process_varn_app_in(root, c.start), c.result);

    std::string log = root.read("varnd.log");
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // The log must name as many intent children as there are broadcasts: two once booted, none
    // otherwise. A child that started but never reached the simulated `am` would show here.
    EXPECT_EQ(intent_children(log).size(), c.broadcasts.size()) << log;
    std::vector<AmCall> calls = wait_am_calls(root, c.broadcasts.size(), 2000ms);
    // A fatal check, since the timing below means something only for the expected pair.
    ASSERT_EQ(am_args(calls), c.broadcasts);
    if (calls.size() == 2) {
        // The gap is taken between the arrival times the calls recorded, not the moments of
        // sending. If the first `am` takes 300 ms to start and the second 50 ms, a two-second
        // pause shows as 1750 ms, hence the margin under 2000.
        EXPECT_GE(calls[1].ms - calls[0].ms, 1500);  // two seconds, less the first `am` start-up
        EXPECT_LT(calls[1].ms - calls[0].ms, scaled(4000ms).count());  // not a longer pause
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessVarnApp,
    testing::Values(
        VarnAppCase{"StartBooted", "1", 1, 1, {kWsServiceStart, kAppStart}, "VARN_APP_START sending intent result = 1."},
        VarnAppCase{"StopBooted", "1", 0, 1, {kWsServiceStop, kAppStop}, "VARN_APP_STOP sending intent result = 1."},
        VarnAppCase{"AnyOtherValueStops", "1", 7, 1, {kWsServiceStop, kAppStop}, "VARN_WSSERVICE_STOP sending"},
        VarnAppCase{"StartUnset", nullptr, 1, 0, {}, "fail to get sys.boot_completed "},
        VarnAppCase{"StartNotBooted", "0", 1, 0, {}, "boot not completed"},
        VarnAppCase{"StopNotBooted", "0", 0, 0, {}, "boot not completed"}),
    [](const testing::TestParamInfo<VarnAppCase>& info) { return std::string(info.param.name); });

}  // namespace
