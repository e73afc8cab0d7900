// Security properties of the real daemon that the feature tests leave open:
// every byte that is not a letter or digit kept from the shell as a sync-mount
// parameter, the real key written 0600 by the system user and never through a
// planted link, the shell children without any capability, and the refusal to
// start without a usable phone root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "sample_phone.h"
#include "support/apps.h"
#include "support/isolate.h"
#include "support/phone.h"
#include "platform/paths.h"

using namespace varn_test;

namespace {

const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
constexpr const char* kRealKey = varn_paths::rel::kRealKeyFile;
constexpr char kSyncMount[] =
    "start -a com.qel.android.tundlauncher.SyncUMSMount -c android.intent.category.DEFAULT "
    "-n com.qel.android.tundlauncher/.SyncUMSMount";

class Security : public testing::Test {
protected:
    void SetUp() override {
        varn_sample::make_sample_phone(phone.root.path());
        phone.root.set_prop("sim.app.run_ms", "0");
        phone.boot();
    }
    Phone phone;
};

std::string status_line(const std::string& status, const std::string& name) {
    size_t at = status.find("\n" + name + ":");
    if (at == std::string::npos) return "";
    size_t start = status.find_first_not_of(" \t", at + name.size() + 2);
    return status.substr(start, status.find('\n', start) - start);
}

TEST_F(Security, NoByteButALetterOrDigitReachesTheShellAsSyncMountParameter) {
    for (int c = 0; c < 256; ++c) {
        if (c < 0x80 && isalnum(c)) continue;
        // The line end keeps the request from ending in End of Text (0x03).
        std::string req = std::string("AT*SYNC*UMS=") + static_cast<char>(c) + "\r";
        phone.peer.send(req);
        EXPECT_EQ(phone.peer.recv_n(req.size() + kError.size() + kOk.size(), 5000ms), req + kError + kOk) << "byte " << c;
    }
    EXPECT_TRUE(read_am_journal(phone.root).empty());
    // Only the one character after '=' is taken: what follows never reaches the line.
    const std::string req = "AT*SYNC*UMS=1;reboot `id` $(id)\r";
    phone.peer.send(req);
    EXPECT_EQ(phone.peer.recv_n(10 + kOk.size(), 10000ms), "OK UMS : 0" + kOk);
    EXPECT_EQ(am_args(wait_am_calls(phone.root, 1)), std::vector<std::string>{std::string(kSyncMount) + " -e Mount 1"});
}

// The handshake up to the stored real key.
void pair(Phone& phone) {
    const std::string passed = "AT+DEVAUTH\r\n+DEVAUTH:SUCCESS\r\n" + kOk;
    phone.peer.send("AT+DEVAUTH\r\n");
    ASSERT_EQ(phone.peer.recv_n(passed.size(), 8000ms), passed);
    std::string cert = phone.peer.request("AT+CERTKEY\r\n");
    ASSERT_EQ(cert.size(), strlen("AT+CERTKEY\r\n+CERTKEY:") + 20 + kOk.size()) << escape(cert);
}

TEST_F(Security, RealKeyIsWrittenOwnerOnlyBySystemUser) {
    pair(phone);
    struct stat st {};
    ASSERT_EQ(lstat(phone.root.at(kRealKey).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 20);
    EXPECT_EQ(st.st_uid, running_as_root() ? kSystemUid : getuid());
}

TEST_F(Security, RealKeyNeverWrittenThroughAPlantedLink) {
    phone.root.write("data/data/com.qel.android.Varn/elsewhere", "keep me");
    phone.root.own_by_system("data/data/com.qel.android.Varn/elsewhere");
    phone.root.symlink(phone.root.at("data/data/com.qel.android.Varn/elsewhere"), kRealKey);
    pair(phone);
    EXPECT_EQ(phone.root.read("data/data/com.qel.android.Varn/elsewhere"), "keep me");
    struct stat st {};
    ASSERT_EQ(lstat(phone.root.at(kRealKey).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was kept or followed";
    EXPECT_EQ(st.st_size, 20);
}

TEST_F(Security, ShellChildrenRunWithoutAnyCapability) {
    // df, as the daemon starts it, reports the identity it runs with.
    const std::string report = "data/data/com.qel.android.Varn/df.status";
    phone.root.write("system/bin/df", "#!/bin/sh\ncat /proc/self/status > " + report + "\necho Filesystem\n", 0755);
    std::string reply = phone.peer.request("AT+SIZECHECK=\r\n");
    ASSERT_EQ(reply, "AT+SIZECHECK=\r\nFilesystem" + kOk);
    std::string status = "\n" + phone.root.read(report);
    const std::string none = "0000000000000000";
    for (const char* cap : {"CapEff", "CapPrm", "CapInh", "CapAmb"}) EXPECT_EQ(status_line(status, cap), none) << cap;
    std::string uid = status_line(status, "Uid");
    EXPECT_EQ(uid.substr(0, uid.find_first_of(" \t")), std::to_string(running_as_root() ? kSystemUid : getuid()));
    // And the daemon itself holds no ambient capability to hand on.
    std::ifstream in("/proc/" + std::to_string(phone.daemon.pid()) + "/status");
    std::string daemon_status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status_line("\n" + daemon_status, "CapAmb"), none);
    EXPECT_EQ(status_line("\n" + daemon_status, "CapInh"), none);
}

// ---- start-up without a usable phone root --------------------------------------

struct BadRoot {
    const char* name;
    const char* root;  // "" : unset; "@" : the temporary root itself; "@file": a file in it
    bool cwd_elsewhere;
};

void PrintTo(const BadRoot& b, std::ostream* os) { *os << b.name; }

class Refusal : public testing::TestWithParam<BadRoot> {};

TEST_P(Refusal, DaemonEndsBeforeTouchingAnything) {
    if (isolated_launch()) GTEST_SKIP() << "the handset's daemon has no phone root: it uses the real paths";
    const BadRoot& b = GetParam();
    PhoneRoot root;
    DrPeer peer(root);
    root.write("file", "not a folder");
    std::string value = b.root;
    if (value == "@") value = root.path();
    else if (value == "@file") value = root.at("file");
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        if (chdir(b.cwd_elsewhere ? "/" : root.path().c_str()) != 0) _exit(126);
        if (b.root[0]) setenv("VARN_ROOT", value.c_str(), 1);
        else unsetenv("VARN_ROOT");
        exec_daemon();  // through the emulator when the daemon is foreign
        _exit(127);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_NE(WEXITSTATUS(st), 0);
    EXPECT_NE(WEXITSTATUS(st), 127);
    EXPECT_FALSE(peer.accept(300ms));
    EXPECT_FALSE(root.exists(varn_paths::rel::kRelaySocket));
    EXPECT_EQ(root.prop("dev.varnsupport"), "");
}

INSTANTIATE_TEST_SUITE_P(Roots, Refusal,
                         testing::Values(BadRoot{"Unset", "", false}, BadRoot{"Relative", "tmp/phone", false},
                                         BadRoot{"Missing", "/nonexistent/varn-phone-root", false},
                                         BadRoot{"AFile", "@file", false},
                                         BadRoot{"WorkingDirectoryElsewhere", "@", true}),
                         [](const testing::TestParamInfo<BadRoot>& i) { return std::string(i.param.name); });

}  // namespace
