// AT+QRD?, ATZ, AT*MOUNT*UMS, AT*SYNC*UMS and AT*UNMOUNT*UMS against the real daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/apps.h"
#include "support/identity.h"
#include "support/phone.h"
#include "platform/paths.h"

using namespace varn_test;

namespace {

// Where a request is accepted with a plain OK, this is the whole reply. A refusal instead repeats
// the request bytes as sent and then kError, so the expectations below differ in shape as well as
// in text.
constexpr char kOk[] = "\r\nOK\r\n";
constexpr char kError[] = "\r\nERROR\r\n";
constexpr const char* kWifiMarker = varn_paths::rel::kWifiStatusFile;
constexpr const char* kDeviceInfo = varn_paths::rel::kDeviceDescriptionFile;
// The argument line expected in the journal when the request carries no parameter; a parameter
// adds " -e Mount " and one character after it.
constexpr char kSyncMount[] =
    "start -a com.qel.android.tundlauncher.SyncUMSMount -c android.intent.category.DEFAULT "
    "-n com.qel.android.tundlauncher/.SyncUMSMount";

// Lines are separated by CR LF and the last one has no line end. The fixed text is 125 bytes, so
// the file size is 125 plus the lengths of the two values; the byte counts checked below depend on
// this.
std::string device_info(const std::string& model, const std::string& number) {
    return "[HandsetWarden Info]\r\nDeviceModelName = " + model + "\r\nphoneNumber = " + number +
           "\r\nMemoryType = External\r\nDRMRootPath = Music/DRM\r\nMP3FilePath = Music";
}

// Reads the whole journal afresh. Calls add up over the life of the phone, so tests compare totals
// or take a count beforehand.
std::vector<std::string> am_calls(const PhoneRoot& root) { return am_args(read_am_journal(root)); }

// Uses lstat so that a link left at the name shows up as a link and not as its target. The result
// includes the file type bits, hence the comparisons with S_IFREG | 0644; 0 means the path could
// not be examined.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

class DeviceControl : public testing::Test {
protected:
    void SetUp() override {
        // Eight characters long, which the logged size of 133 bytes in the mount test relies on.
        phone.root.set_prop("ro.product.model", "QRT-A520");
        phone.boot();
    }
    Phone phone;
};

TEST_F(DeviceControl, AtzAnswersByTheWirelessMarker) {
    EXPECT_EQ(phone.peer.request("ATZ\r"), kOk);
    EXPECT_TRUE(phone.daemon.wait_log("Error opening file data/data/com.qel.android.app.varnwifi/varnwifi.dat"));
    phone.root.write(kWifiMarker, "anything");
    // The lower-case command is recognised too, and the refusal echoes it in the case and with the
    // line end it was sent with.
    EXPECT_EQ(phone.peer.request("atz\r\n"), std::string("atz\r\n") + kError);
    EXPECT_TRUE(phone.daemon.wait_log("VARNWIFI is connected"));
    phone.root.remove(kWifiMarker);
    EXPECT_EQ(phone.peer.request("ATZ0\r"), kOk);
}

// The lock-status query of AT+DEVAUTH is sent again only after an ATZ that
// found no wireless marker.
TEST_F(DeviceControl, AtzWithoutTheMarkerReArmsTheLockQuery) {
    // Returns the total of lock queries since boot, not those caused by this one request. An
    // unchanged total therefore means that nothing was asked.
    auto devauth = [&] {
        const std::string req = "AT+DEVAUTH\r";
        const std::string reply = req + "+DEVAUTH:WAIT\r\n" + kOk;  // the app does not answer
        phone.peer.send(req);
        EXPECT_EQ(escape(phone.peer.recv_n(reply.size(), 10000ms)), escape(reply));
        size_t queries = 0;
        for (const std::string& call : am_calls(phone.root)) queries += call == kGetLockStatus;
        return queries;
    };
    EXPECT_EQ(devauth(), 1u);
    EXPECT_EQ(devauth(), 1u);  // still outstanding: not asked again
    // An empty file is enough: the marker's presence decides, not its content.
    phone.root.write(kWifiMarker, "");
    EXPECT_EQ(phone.peer.request("ATZ\r"), std::string("ATZ\r") + kError);
    // The refused ATZ left the first query outstanding, so the total stays at 1.
    EXPECT_EQ(devauth(), 1u);
    phone.root.remove(kWifiMarker);
    EXPECT_EQ(phone.peer.request("ATZ\r"), kOk);
    EXPECT_EQ(devauth(), 2u);
}

TEST_F(DeviceControl, UnmountIsAcceptedWithAnythingAfterIt) {
    EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS=1,2\r"), kOk);
}

TEST_F(DeviceControl, MountWritesTheDeviceDescriptionTwiceInARow) {
    // The first mount must find no file, or the "is not existed" line awaited below would not be
    // logged.
    ASSERT_FALSE(phone.root.exists(kDeviceInfo));
    EXPECT_EQ(phone.peer.request("AT*MOUNT*UMS\r"), kOk);
    EXPECT_TRUE(phone.daemon.wait_log("device info file /sdcard/property.ini is not existed"));
    // No phone number in the identity store: the line ends at once.
    EXPECT_EQ(escape(phone.root.read(kDeviceInfo)), escape(device_info("QRT-A520", "")));
    EXPECT_EQ(mode_of(phone.root.at(kDeviceInfo)), S_IFREG | 0644);
    // 125 bytes of fixed text, 8 of model name and an empty phone number make 133.
    EXPECT_TRUE(phone.daemon.wait_log("write device info file [133]"));

    phone.root.set_prop("ro.product.model", "QRT-A520S");
    EXPECT_EQ(phone.peer.request("AT*MOUNT*UMS\r\n"), kOk);
    EXPECT_EQ(escape(phone.root.read(kDeviceInfo)), escape(device_info("QRT-A520S", "")));
    // The count covers the whole log: still 1 after two mounts means that the second one found the
    // file and replaced it.
    EXPECT_EQ(phone.daemon.log_count("is not existed"), 1u);
    EXPECT_EQ(phone.daemon.log_count("fail to delete"), 0u);
}

TEST_F(DeviceControl, MountNeverFollowsALinkAtTheName) {
    phone.root.write("data/victim", "keep");
    phone.root.symlink(phone.root.at("data/victim"), kDeviceInfo);
    EXPECT_EQ(phone.peer.request("AT*MOUNT*UMS\r"), kOk);
    EXPECT_EQ(phone.root.read("data/victim"), "keep");
    // A regular file now stands at the name: the link itself was replaced, not written through.
    EXPECT_EQ(mode_of(phone.root.at(kDeviceInfo)), S_IFREG | 0644);
    EXPECT_EQ(escape(phone.root.read(kDeviceInfo)), escape(device_info("QRT-A520", "")));

    // A dangling link does not create its target either.
    phone.root.symlink(phone.root.at("data/planted"), kDeviceInfo);
    EXPECT_EQ(phone.peer.request("AT*MOUNT*UMS\r"), kOk);
    EXPECT_FALSE(phone.root.exists("data/planted"));
    EXPECT_EQ(escape(phone.root.read(kDeviceInfo)), escape(device_info("QRT-A520", "")));
}

TEST_F(DeviceControl, MountCarriesThePhoneNumberOfTheIdentityStore) {
    RadioIdentity ids;
    ids.mdn2 = "01099998888";
    write_radio_identity(phone.root, ids);
    EXPECT_EQ(phone.peer.request("AT*MOUNT*UMS\r"), kOk);
    EXPECT_EQ(escape(phone.root.read(kDeviceInfo)), escape(device_info("QRT-A520", "01099998888")));
    // ids still holds mdn2, so both numbers are supplied for this mount.
    ids.mdn = "01051234567";  // the first of the two files wins
    write_radio_identity(phone.root, ids);
    EXPECT_EQ(phone.peer.request("AT*MOUNT*UMS\r"), kOk);
    EXPECT_EQ(escape(phone.root.read(kDeviceInfo)), escape(device_info("QRT-A520", "01051234567")));
}

// Values too long for the 50-byte value buffer or the 200-byte content are cut
// to fit, and every line is still written.
TEST_F(DeviceControl, MountCutsValuesTooLongForTheirBuffers) {
    // The 50-byte buffer keeps 49 of these 91 characters and the terminating NUL.
    phone.root.set_prop("ro.product.model", std::string(91, 'M'));
    RadioIdentity ids;
    // 32 digits fit the value buffer but not the content: 199 usable bytes less 125 fixed and 49
    // of model name leave 25.
    ids.mdn = std::string(32, '9');
    write_radio_identity(phone.root, ids);
    EXPECT_EQ(phone.peer.request("AT*MOUNT*UMS\r"), kOk);
    std::string content = phone.root.read(kDeviceInfo);
    EXPECT_EQ(escape(content), escape(device_info(std::string(49, 'M'), std::string(25, '9'))));
    EXPECT_EQ(content.size(), 199u);
}

TEST(DeviceControlMask, MountFileIsMode0644WhateverTheCreationMask) {
    Phone phone;
    // The daemon inherits the mask at boot, so it is set just before and restored just after. That
    // is why this test does not use DeviceControl, whose SetUp has already booted. A file merely
    // created with 0644 under 077 would end up 0600.
    mode_t old = umask(077);
    phone.boot();
    umask(old);
    EXPECT_EQ(phone.peer.request("AT*MOUNT*UMS\r"), kOk);
    EXPECT_EQ(mode_of(phone.root.at(kDeviceInfo)), S_IFREG | 0644);
}

// The activity manager ends at once here; SyncMountActivityManagerTakingItsTime
// keeps its usual run time.
class SyncMount : public DeviceControl {
protected:
    void SetUp() override {
        // Set before the base SetUp, because that boots the phone.
        phone.root.set_prop("sim.app.run_ms", "0");
        DeviceControl::SetUp();
    }
    // Sends one request and checks both the exact reply, which has no echo, and that the journal
    // grew by exactly one call with the expected arguments.
    void expect_started(const std::string& request, const std::string& extra) {
        size_t before = am_calls(phone.root).size();
        const std::string reply = std::string("OK UMS : 0") + kOk;
        phone.peer.send(request);
        std::string got = phone.peer.recv_n(reply.size(), 10000ms);
        // Reads on briefly so that surplus bytes after the expected reply fail the comparison.
        got += phone.peer.recv_all(100ms);
        EXPECT_EQ(got, reply) << escape(request);
        std::vector<std::string> calls = am_calls(phone.root);
        // Must hold before back() is used. A failure here leaves this helper, not the calling
        // test.
        ASSERT_EQ(calls.size(), before + 1) << escape(request);
        EXPECT_EQ(calls.back(), kSyncMount + extra) << escape(request);
    }
};

TEST_F(SyncMount, StartsTheActivityWithOneParameterCharacter) {
    expect_started("AT*SYNC*UMS\r", "");
    expect_started("at*sync*ums\r\n", "");
    expect_started("AT*SYNC*UMS?\r", "");
    expect_started("AT*SYNC*UMS=1\r", " -e Mount 1");
    // The first character after the equals sign is passed on and the rest is dropped: 12 becomes
    // 1.
    expect_started("AT*SYNC*UMS=12\r", " -e Mount 1");
    expect_started("AT*SYNC*UMS=z\r", " -e Mount z");
}

TEST_F(SyncMount, RefusesAMissingOrOddParameterWithoutRunningAnything) {
    // In "= 1" the space is the character judged, so the 1 behind it does not help. The
    // "$(reboot)" case checks that shell syntax is refused before a command is run.
    for (const std::string request : {"AT*SYNC*UMS=", "AT*SYNC*UMS=;", "AT*SYNC*UMS=;\r", "AT*SYNC*UMS= 1\r",
                                      "AT*SYNC*UMS=\r", "AT*SYNC*UMS=$(reboot)\r"}) {
        // A refusal here is the echo and ERROR followed by OK, unlike ATZ, which ends at ERROR.
        EXPECT_EQ(phone.peer.request(request), request + kError + kOk) << escape(request);
    }
    EXPECT_EQ(am_calls(phone.root).size(), 0u);
    EXPECT_EQ(phone.daemon.log_count("am start"), 0u);
}

TEST_F(DeviceControl, SyncMountRepliesWhenTheActivityManagerHasEnded) {
    const std::string reply = std::string("OK UMS : 0") + kOk;
    phone.peer.send("AT*SYNC*UMS=0\r");
    EXPECT_EQ(phone.peer.recv_n(reply.size(), 10000ms), reply);
    // The journal is read straight after the reply, without waiting, so the call must already be
    // recorded by then.
    EXPECT_EQ(am_calls(phone.root), std::vector<std::string>{std::string(kSyncMount) + " -e Mount 0"});
}

TEST(Reboot, RestartsIntoDownloadModeWithoutAReply) {
    Phone phone;
    // The file has to exist for the write to succeed; the two bytes of "on" are the [2] in both
    // log lines below.
    phone.root.write(varn_paths::rel::kPowerStateFile, "");
    phone.boot();
    phone.peer.send("AT+QRD?\r");
    EXPECT_EQ(phone.peer.recv_all(300ms, 6000ms), "");  // then the link closes with the daemon
    int st = phone.daemon.wait_exit(5000ms);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(phone.root.read(varn_paths::rel::kRebootRecord), "0xfee1dead 0x28121969 0xa1b2c3d4 download\n");
    EXPECT_EQ(phone.root.read(varn_paths::rel::kPowerStateFile), "on");
    EXPECT_NE(phone.daemon.log().find("Wakeup devices [2]"), std::string::npos);
    EXPECT_NE(phone.daemon.log().find("Number of bytes written = [2]"), std::string::npos);
}

// The activity manager taking its time over the sync-mount activity: it
// notes its process id, then sleeps (as itself) until the test kills it.
void install_slow_am(const PhoneRoot& root) {
    root.mkdirs("slow", 0777);  // the daemon's children run as the system user
    const std::string pid_file = root.at("slow/am.pid");
    // The process id is written to a temporary name and then renamed, so once am.pid exists it is
    // complete. exec keeps the same process id for sleep, so killing that id ends the sleep
    // itself.
    root.write("system/bin/am", "#!/bin/sh\necho $$ > " + pid_file + ".tmp\nmv " + pid_file + ".tmp " + pid_file +
                                    "\nexec sleep 120\n",
               0755);
}

// The parameter is the number of the signal sent to the daemon.
class SyncMountSignal : public testing::TestWithParam<int> {};

// The daemon waits for the command with its own signal handling in force: a
// termination signal meanwhile ends it, as at any other time.
TEST_P(SyncMountSignal, EndsTheDaemonWhileTheCommandRuns) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer holds a signal that lands in waitpid back until
    // the call returns: under it the daemon ends only with the command.
    GTEST_SKIP() << "signals are deferred during waitpid under the thread sanitizer";
#endif
    Phone phone;
    // Replaces the am command before boot, so the daemon cannot run the usual one.
    install_slow_am(phone.root);
    phone.boot();
    phone.peer.send("AT*SYNC*UMS=1\r");
    // Once the file exists the command is running, so the signal arrives during the daemon's wait
    // and not before it.
    ASSERT_TRUE(wait_until([&] { return phone.root.exists("slow/am.pid"); }, 10000ms));
    pid_t am = static_cast<pid_t>(std::stol(phone.root.read("slow/am.pid")));
    kill(phone.daemon.pid(), GetParam());
    int st = phone.daemon.wait_exit(10000ms);
    // Comes before the assertion, which may leave the test, so that the sleep does not linger for
    // up to 120 seconds.
    kill(am, SIGKILL);
    // A normal exit with status 0 shows that the daemon handled the signal; its default action
    // would make WIFEXITED false.
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_NE(phone.daemon.log().find("Term signal received"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, SyncMountSignal, testing::Values(SIGINT, SIGQUIT),
                         [](const testing::TestParamInfo<int>& info) {
                             // Any value other than SIGINT is named Quit, so a third signal needs
                             // a name of its own here, as test names must be unique.
                             return std::string(info.param == SIGINT ? "Interrupt" : "Quit");
                         });

TEST(Reboot, AFailedRestartIsRetriedEveryTwoSeconds) {
    Phone phone;
    phone.root.set_prop("sim.reboot", "fail");
    phone.boot();
    phone.peer.send("AT+QRD?\r");
    ASSERT_TRUE(phone.daemon.wait_log("system(reboot) returned [-1]", 4000ms));
    auto first = std::chrono::steady_clock::now();
    // Waits for three occurrences in all, the first included.
    ASSERT_TRUE(phone.daemon.wait_log("system(reboot) returned [-1]", 6000ms, 3));
    auto third = std::chrono::steady_clock::now();
    // From the first to the third attempt are two pauses of two seconds, about 4000 ms; the lower
    // bound leaves 500 ms for delays in noticing the log lines.
    EXPECT_GE(third - first, 3500ms);
    // The power state file is missing: logged, and the restart went ahead.
    EXPECT_NE(phone.daemon.log().find("Error opening file /sys/power/state"), std::string::npos);
    EXPECT_NE(phone.daemon.log().find("Number of bytes written = [0]"), std::string::npos);
    EXPECT_TRUE(phone.daemon.running());
    EXPECT_FALSE(phone.root.exists(varn_paths::rel::kRebootRecord));
    EXPECT_EQ(phone.peer.recv(100ms), "");  // never a reply
}

}  // namespace
