// The android backend against real liblog and the test stand-ins for the
// handset's C library (tests/bionic_stub): properties, the log and its
// filter, the restart through init's power control, real paths.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <android/log.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/child_report.h"
#include "platform/device.h"
#include "platform/log.h"
#include "platform/phone_root.h"
#include "platform/properties.h"
#include "platform/paths.h"

namespace {

// The test's logger: "<priority> <tag>: <message>" per line into a pipe, with
// one write(2), so lines of a forked child arrive too.
int g_log_pipe = -1;

void pipe_logger(const struct __android_logger_data* data, const char* message) {
    char line[512];
    int n = snprintf(line, sizeof line, "%d %s: %s|", data->priority, data->tag, message);
    if (n > 0 && write(g_log_pipe, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1) < 0) {
    }
}

class AndroidPlatform : public testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        read_end_ = fds[0];
        g_log_pipe = fds[1];
        __android_log_set_logger(pipe_logger);
    }
    void TearDown() override {
        close(read_end_);
        close(g_log_pipe);
    }
    std::string logged() {
        std::string out;
        char buf[4096];
        for (;;) {
            pollfd p{read_end_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) break;
            ssize_t n = read(read_end_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // The root that main() made.
    std::string root_ = getenv("VARN_ROOT") ? getenv("VARN_ROOT") : "";
    int read_end_ = -1;
};

TEST_F(AndroidPlatform, PropertiesGoThroughTheSystemPropertyCalls) {
    ASSERT_FALSE(root_.empty());
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_set("dev.varnsupport", "TRUE"), 0);
    EXPECT_EQ(property_get("dev.varnsupport", value, "x"), 4);
    EXPECT_STREQ(value, "TRUE");
    EXPECT_EQ(property_get("no.such.key", value, "fallback"), 8);
    EXPECT_STREQ(value, "fallback");
    EXPECT_EQ(property_get("no.such.key", value, nullptr), 0);
    EXPECT_STREQ(value, "");

    // 91 bytes and the terminator fill a value; one more is refused and the
    // old value stays.
    std::string longest(PROPERTY_VALUE_MAX - 1, 'v');
    EXPECT_EQ(property_set("dev.varnenable", longest.c_str()), 0);
    EXPECT_EQ(property_set("dev.varnenable", (longest + "w").c_str()), -1);
    EXPECT_EQ(property_get("dev.varnenable", value, ""), PROPERTY_VALUE_MAX - 1);
    EXPECT_EQ(std::string(value), longest);
    EXPECT_EQ(property_set("", "x"), -1);
}

TEST_F(AndroidPlatform, LinesReachLiblogWithTagAndPriorityUnderItsFilter) {
    ASSERT_EQ(property_set("log.tag.Varn", ""), 0);
    LOGD("[%s]n=%d\n", "step", 7);
    LOGE("fail %s", "x");
    EXPECT_EQ(logged(), "3 Varn: [step]n=7\n|6 Varn: fail x|");

    ASSERT_EQ(property_set("log.tag.Varn", "E"), 0);
    EXPECT_FALSE(varn_log_enabled(VARN_LOG_DEBUG));
    EXPECT_TRUE(varn_log_enabled(VARN_LOG_ERROR));
    LOGD("dropped\n");
    LOGE("kept\n");
    ASSERT_EQ(property_set("log.tag.Varn", "S"), 0);
    LOGE("silenced\n");
    EXPECT_EQ(logged(), "6 Varn: kept\n|");
    ASSERT_EQ(property_set("log.tag.Varn", ""), 0);
}

// A forked child never calls liblog (whose lock the other thread may hold at
// the fork): its lines reach the log through the parent, once the child has
// exec'd or ended, while another thread logs all along.
TEST_F(AndroidPlatform, ForkedChildReportsThroughTheParentWhileAnotherThreadLogs) {
    ASSERT_EQ(property_set("log.tag.Varn", ""), 0);
    std::atomic<bool> stop{false};
    std::thread other([&] {
        // Fewer lines than the pipe holds: nothing reads it meanwhile.
        for (int i = 0; i < 1500 && !stop.load(); ++i) LOGD("other\n");
    });
    bool all_ended = true;
    for (int i = 0; i < 20; ++i) {
        // Every other child finds no program to run.
        const char* program = i % 2 ? "/nonexistent/sh" : "/bin/true";
        ChildReport report;
        pid_t pid = fork();
        if (pid == 0) {
            report.line(VARN_LOG_DEBUG, "execute sh.\n");
            int rc = execl(program, program, static_cast<char*>(nullptr));
            report.line(VARN_LOG_ERROR, "execl fail %d\n", rc);
            _exit(127);
        }
        report.collect(20000);
        int st = 0;
        all_ended = all_ended && waitpid(pid, &st, 0) == pid && WIFEXITED(st);
    }
    stop = true;
    other.join();
    EXPECT_TRUE(all_ended);
    std::string log = logged();
    auto count = [&](const std::string& line) {
        size_t n = 0;
        for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("3 Varn: execute sh.\n|"), 20u);
    EXPECT_EQ(count("6 Varn: execl fail -1\n|"), 10u);
}

std::string read_root_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<none>";
    char buf[256] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// The restart into download mode, with init's answers to "sys.powerctl"
// (the stub's "sim.powerctl") and the restart call's ("sim.reboot"). Each
// runs in a child of its own: the backend remembers an accepted request.
struct RestartCase {
    const char* name;
    const char* powerctl_answer;
    const char* reboot_mode;
    int exit_code;         // the child's: 0 the phone restarted; 3 the call failed with EPERM; 4 two calls returned 0
    const char* powerctl;  // the property afterwards
    const char* synced;    // sync.record afterwards
    const char* record;    // reboot.record afterwards
};

const RestartCase kRestartCases[] = {
    {"InitRestartsWithTheReason", "", "", 0, "reboot,download", "<none>",
     "0xfee1dead 0x28121969 0xa1b2c3d4 download\n"},
    {"InitRefusesSyncThenTheCall", "deny", "", 0, "", "sync\n", "0xfee1dead 0x28121969 0xa1b2c3d4 download\n"},
    {"NoRestartPossibleIsAFailure", "", "fail", 3, "", "sync\n", "<none>"},
    {"InitAcceptedIsGivenTime", "ignore", "", 4, "reboot,download", "<none>", "<none>"},
};

TEST_F(AndroidPlatform, RestartGoesThroughInitsPowerControl) {
    for (const RestartCase& c : kRestartCases) {
        SCOPED_TRACE(c.name);
        for (const char* file : {varn_paths::kRebootRecord, "/sync.record"}) unlink((root_ + file).c_str());
        ASSERT_EQ(property_set("sys.powerctl", ""), 0);
        ASSERT_EQ(property_set("sim.powerctl", c.powerctl_answer), 0);
        ASSERT_EQ(property_set("sim.reboot", c.reboot_mode), 0);
        EXPECT_EXIT(
            {
                errno = 0;
                long rc = device_reboot(0xfee1dead, 0x28121969, 0xa1b2c3d4, "download");
                if (rc == -1 && errno == EPERM) _exit(3);
                _exit(rc == 0 && device_reboot(0xfee1dead, 0x28121969, 0xa1b2c3d4, "download") == 0 ? 4 : 5);
            },
            testing::ExitedWithCode(c.exit_code), "");
        char value[PROPERTY_VALUE_MAX];
        property_get("sys.powerctl", value, "");
        EXPECT_STREQ(value, c.powerctl);
        EXPECT_EQ(read_root_file(root_ + "/sync.record"), c.synced);
        EXPECT_EQ(read_root_file(root_ + varn_paths::kRebootRecord), c.record);
    }
    for (const char* key : {"sys.powerctl", "sim.powerctl", "sim.reboot"}) ASSERT_EQ(property_set(key, ""), 0);
}

TEST(AndroidPaths, RealPathsAndTheRootAsWorkingDirectory) {
    EXPECT_STREQ(phone_path(varn_paths::kDataRouterSocket), varn_paths::kDataRouterSocket);
    EXPECT_STREQ(phone_path(varn_paths::rel::kShell), varn_paths::rel::kShell);
    EXPECT_EQ(phone_root_init(false), 0);
    for (const char* cwd : {"/", "/tmp"}) {
        pid_t pid = fork();
        if (pid == 0) {
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, STDERR_FILENO);
            _exit(chdir(cwd) == 0 && phone_root_init(true) == 0 ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_EQ(WEXITSTATUS(st), strcmp(cwd, "/") == 0 ? 0 : 1) << cwd;
    }
}

}  // namespace

// The stand-ins keep the properties in the root named by VARN_ROOT, read at
// their first call: a fresh one for this run.
int main(int argc, char** argv) {
    char root[] = "/tmp/vr.XXXXXX";
    if (!mkdtemp(root)) return 2;
    for (const char* file : {varn_paths::kPropertyStore, varn_paths::kPropertyLock})
        close(open((std::string(root) + file).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    setenv("VARN_ROOT", root, 1);
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    for (const char* file : {varn_paths::kPropertyStore, varn_paths::kPropertyLock, "/.properties.tmp", varn_paths::kRebootRecord, "/sync.record"})
        unlink((std::string(root) + file).c_str());
    rmdir(root);
    return rc;
}
