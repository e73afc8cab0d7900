// What another program may leave at a path the daemon reads or writes where
// others can write (the companion apps' folders, the SD card, the phone
// root): a FIFO, a symbolic or a hard link to a root-only secret, a
// directory. For every such path and each of the four, the daemon answers exactly as it does when
// the file is missing, never stalls, and no byte of the secret reaches the
// reply or the log; the secret itself is left as it was.
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>

#include "sample_phone.h"
#include "support/apps.h"
#include "support/identity.h"
#include "support/phone.h"
#include "platform/paths.h"

using namespace varn_test;

namespace {

const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
constexpr char kSecret[] = "root-only/secret";

// Sends a request and reads until its framing is complete; returns what
// followed the echo (or the whole reply when it does not start with it).
std::string converse(DrPeer& peer, const std::string& req, Millis limit = 30000ms) {
    peer.send(req);
    std::string got = peer.reply(req, limit);
    return got.compare(0, req.size(), req) == 0 ? got.substr(req.size()) : got;
}

struct Target {
    const char* name;
    const char* path;  // relative to the phone root
    // What the root-only secret holds: what would change the answer if the
    // daemon read it through a link.
    std::function<std::string(Phone&)> secret;
    // Text that must never appear in the log ("" when the file's bytes are never logged).
    const char* leak;
    std::function<void(Phone&)> setup;
    std::function<std::string(Phone&)> ask;
    // The daemon removes this file before the companion app writes it: the
    // app itself leaves the node, through this answer property.
    const char* app_property = nullptr;
};

enum class Kind { kFifo, kLinkToSecret, kHardLinkToSecret, kDirectory };

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }
void PrintTo(Kind k, std::ostream* os) {
    *os << (k == Kind::kFifo                ? "FIFO"
            : k == Kind::kDirectory         ? "directory"
            : k == Kind::kHardLinkToSecret ? "hard link to the secret"
                                            : "link to the secret");
}

std::string text(const char* s) { return s; }
auto fixed(const char* s) {
    return [s](Phone&) { return text(s); };
}
auto request(const char* req) {
    return [req](Phone& p) { return converse(p.peer, req); };
}
void no_setup(Phone&) {}

const Target kTargets[] = {
    {"RealKey", varn_paths::rel::kRealKeyFile, fixed("a-pairing-key-of-20b"), "", no_setup,
     // An auth key made from the secret would pass if the secret were taken for the real key.
     [](Phone& p) {
         std::string secu = "AT+SECUKEY\r\n";
         std::string reply = converse(p.peer, secu);
         std::string challenge = reply.size() >= 26 ? reply.substr(10, 16) : "";
         return converse(p.peer, "AT+AUTHKEY=\x01" + sha1("a-pairing-key-of-20b" + challenge) + "\r\n");
     }},
    {"LockStatus", varn_paths::rel::kLockStatusFile, fixed("False"), "False read OK",
     [](Phone& p) { p.root.set_prop("sim.app.lock", ""); }, request("AT+DEVAUTH\r\n")},
    {"LimitStatus", varn_paths::rel::kLimitStatusFile, fixed("True"), "True read OK",
     [](Phone& p) { p.root.set_prop("sim.app.limit", ""); }, request("AT+DEVCONINFO\r\n")},
    {"ServiceData", varn_paths::rel::kSvcStatusFile, fixed("1,2,3,4,5,6,OK"), "1,2,3,4,5,6",
     [](Phone& p) { p.root.set_prop("sim.app.svcifpgm", ""); }, request("AT+SVCIFPGM=1,2\r\n"),
     "sim.app.svcifpgm"},
    {"WirelessMarker", varn_paths::rel::kWifiStatusFile, fixed("connected"), "", no_setup,
     request("ATZ\r\n")},
    {"StorageVersion", varn_paths::rel::kSdVersionFile, fixed("SECR"), "SECR", no_setup, request("AT+SVCIFPGM=1,1\r\n")},
    {"ScreenLockKey", varn_paths::rel::kGestureKeyFile, fixed("a gesture"), "", [](Phone& p) { p.root.set_prop("sim.app.lock", "True"); },
     request("AT+DEVCONINFO\r\n")},
    {"Esn", kEsnFile, [](Phone&) { return encipher_identity("SECRETESN"); }, "SECRETESN",
     [](Phone& p) {
         RadioIdentity ids;
         ids.esn = "80C3E1F2";
         write_radio_identity(p.root, ids);
     },
     request("AT*GET*ESN\r\n")},
    // The right key through a link would decipher the ESN.
    {"IdentityKey", kIdentityKeyFile, [](Phone&) { return kIdentityKey; }, "80C3E1F2",
     [](Phone& p) {
         RadioIdentity ids;
         ids.esn = "80C3E1F2";
         write_radio_identity(p.root, ids);
     },
     request("AT*GET*ESN\r\n")},
    // The store of a host build: a copy of it would make the phone look booted.
    {"PropertyStore", varn_paths::rel::kPropertyStore, [](Phone& p) { return p.root.read(varn_paths::rel::kPropertyStore); }, "", no_setup,
     request("AT+DEVCONINFO\r\n")},
    {"DeviceInfoFile", varn_paths::rel::kDeviceDescriptionFile, fixed("kept as it is"), "", no_setup, request("AT*MOUNT*UMS\r\n")},
};

using Param = std::tuple<Target, Kind>;

class Planted : public testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        varn_sample::make_sample_phone(phone.root.path());
        phone.boot();
    }
    void plant(const Target& t, Kind kind) {
        std::string at = phone.root.at(t.path);
        std::string secret = phone.root.at(kSecret);
        if (t.app_property) {
            const char* answer = kind == Kind::kFifo ? "<fifo>" : kind == Kind::kDirectory ? "<dir>" : nullptr;
            const char* link = kind == Kind::kHardLinkToSecret ? "<hardlink:" : "<symlink:";
            phone.root.set_prop(t.app_property, answer ? answer : link + secret + ">");
            return;
        }
        phone.root.remove(t.path);
        std::string rel = t.path;
        if (size_t slash = rel.rfind('/'); slash != std::string::npos) phone.root.mkdirs(rel.substr(0, slash));
        switch (kind) {
        case Kind::kFifo: ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); break;
        case Kind::kLinkToSecret: phone.root.symlink(secret, t.path); break;
        case Kind::kHardLinkToSecret: ASSERT_EQ(link(secret.c_str(), at.c_str()), 0) << strerror(errno); break;
        case Kind::kDirectory: phone.root.mkdirs(t.path); break;
        }
    }
    Phone phone;
};

TEST_P(Planted, IsAnsweredAsAMissingFile) {
    const auto& [t, kind] = GetParam();
    t.setup(phone);
    std::string secret = t.secret(phone);
    phone.root.write(kSecret, secret, 0600);
    phone.root.remove(t.path);
    std::string missing = t.ask(phone);
    ASSERT_FALSE(missing.empty()) << "no answer with the file missing";

    plant(t, kind);
    std::string planted = t.ask(phone);
    EXPECT_EQ(escape(planted), escape(missing));
    if (*t.leak) {
        EXPECT_EQ(planted.find(t.leak), std::string::npos);
        EXPECT_EQ(phone.daemon.log().find(t.leak), std::string::npos) << t.leak;
    }
    EXPECT_TRUE(phone.root.read(kSecret) == secret) << "the secret was written";
    // The next request is served at once.
    std::string pw = "AT+PASSWORDINPUT\r\n";
    EXPECT_EQ(converse(phone.peer, pw, 5000ms), "+PASSWORDINPUT:SUCCESS\r\n" + kOk);
}

INSTANTIATE_TEST_SUITE_P(Paths, Planted,
                         testing::Combine(testing::ValuesIn(kTargets),
                                          testing::Values(Kind::kFifo, Kind::kLinkToSecret, Kind::kHardLinkToSecret,
                                                          Kind::kDirectory)),
                         [](const testing::TestParamInfo<Param>& info) {
                             Kind k = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) +
                                    (k == Kind::kFifo               ? "Fifo"
                                     : k == Kind::kDirectory        ? "Directory"
                                     : k == Kind::kHardLinkToSecret ? "HardLinkToSecret"
                                                                    : "LinkToSecret");
                         });

// The daemon's first property write runs before it drops its privileges:
// a link at the store or at its lock leads it nowhere, and nothing of what it
// leads to is copied into the phone root.
class PlantedAtStart : public testing::TestWithParam<const char*> {};

TEST_P(PlantedAtStart, LinkIsNeitherFollowedNorReplaced) {
    const std::string at = GetParam();
    Phone phone;
    phone.root.write(kSecret, "root.only=secret\n", 0600);
    phone.root.mkdirs("etc");
    phone.root.remove(at);
    phone.root.symlink(at == varn_paths::rel::kPropertyStore ? phone.root.at(kSecret) : phone.root.at("etc/created-by-the-daemon"), at);
    phone.boot();
    std::string pw = "AT+PASSWORDINPUT\r\n";
    EXPECT_EQ(converse(phone.peer, pw, 5000ms), "+PASSWORDINPUT:SUCCESS\r\n" + kOk);

    struct stat st {};
    ASSERT_EQ(lstat(phone.root.at(at).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    ASSERT_EQ(lstat(phone.root.at(kSecret).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(phone.root.read(kSecret), "root.only=secret\n");
    EXPECT_FALSE(phone.root.exists("etc/created-by-the-daemon"));
    EXPECT_FALSE(phone.root.exists(".properties.tmp"));
    EXPECT_EQ(phone.daemon.log().find("root.only=secret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Names, PlantedAtStart, testing::Values(varn_paths::rel::kPropertyStore, varn_paths::rel::kPropertyLock),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param[0] == '.' ? "Lock" : "Store");
                         });

// A property store made sparse (a 1 GiB hole) by whoever can write the phone
// root: the daemon starts, takes the link and answers at once, and the store
// is neither copied out densely nor replaced.
TEST(PlantedSparseStore, NeitherStallsStartUpNorIsCopied) {
    Phone phone;
    const std::string store = phone.root.at(varn_paths::rel::kPropertyStore);
    ASSERT_EQ(truncate(store.c_str(), off_t{1} << 30), 0);
    struct stat before {};
    ASSERT_EQ(stat(store.c_str(), &before), 0);
    phone.boot();
    std::string pw = "AT+PASSWORDINPUT\r\n";
    EXPECT_EQ(converse(phone.peer, pw, 5000ms), "+PASSWORDINPUT:SUCCESS\r\n" + kOk);
    struct stat after {};
    ASSERT_EQ(stat(store.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_blocks, before.st_blocks);
}

// An activity manager gone bad: it floods its output and the daemon's log
// would take it all, and it leaves a process of its own session behind,
// which the kill of its process group does not reach. The daemon's log stays
// its own, the broadcast still ends after its two seconds with everything
// the command started, and the daemon goes on.
TEST(PlantedActivityManager, FloodAndEscapeEndWithTheBroadcast) {
    // The daemon's broadcasts reach an escaped process as a sub-reaper; an
    // emulator that runs the daemon without sub-reapers (qemu-user refuses
    // the call) cannot show it. The daemon's own process asks the same.
    int reaper = 0;
    if (prctl(PR_GET_CHILD_SUBREAPER, &reaper, 0, 0, 0) != 0)
        GTEST_SKIP() << "no sub-reapers for processes run here: " << strerror(errno);
#ifdef VARN_TEST_ISOLATED_DAEMON
    // The isolated daemon's /proc is the phone root's folder: it cannot list
    // the children of its broadcasts there, only end their process group.
    GTEST_SKIP() << "the isolated daemon's /proc lists no children";
#endif
    Phone phone;
    phone.root.mkdirs("escape", 0777);
    chmod(phone.root.at("escape").c_str(), 0777);  // the shell runs as the system user
    phone.root.remove("system/bin/am");
    phone.root.write("system/bin/am",
                     "#!/bin/sh\n"
                     "setsid sh -c 'echo $$ > escape/pid; exec sleep 120' </dev/null >/dev/null 2>&1 &\n"
                     "yes 'a flood on standard error' >&2 &\n"
                     "exec yes 'a flood on standard output'\n",
                     0755);
    phone.boot();
    const std::string req = "AT+DEVAUTH\r\n";
    EXPECT_EQ(converse(phone.peer, req), "+DEVAUTH:WAIT\r\n" + kOk);
    ASSERT_TRUE(wait_until([&] { return phone.root.read("escape/pid").size() > 1; }, 5000ms));
    const pid_t escaped = static_cast<pid_t>(atol(phone.root.read("escape/pid").c_str()));
    ASSERT_GT(escaped, 0);
    auto gone = [&] {
        std::ifstream in("/proc/" + std::to_string(escaped) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return kill(escaped, 0) != 0 || stat.find(") Z") != std::string::npos;
    };
    EXPECT_TRUE(wait_until(gone, 5000ms)) << "the process of its own session outlived the broadcast";
    if (!gone()) kill(escaped, SIGKILL);
    EXPECT_EQ(phone.daemon.log().find("a flood"), std::string::npos) << "the command's output reached the log";
    EXPECT_LT(phone.daemon.log().size(), 1u << 20);
    std::string pw = "AT+PASSWORDINPUT\r\n";
    EXPECT_EQ(converse(phone.peer, pw, 5000ms), "+PASSWORDINPUT:SUCCESS\r\n" + kOk);
}

// The restart writes "on" to the power state file before it restarts: never
// into what a link there leads to, never waiting on a FIFO.
class PlantedPowerState : public testing::TestWithParam<Kind> {};

TEST_P(PlantedPowerState, RestartGoesAheadWithoutIt) {
    Phone phone;
    phone.boot();
    phone.root.write(kSecret, "root only", 0600);
    std::string at = phone.root.at(varn_paths::rel::kPowerStateFile);
    phone.root.mkdirs("sys/power");
    switch (GetParam()) {
    case Kind::kFifo: ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); break;
    case Kind::kLinkToSecret: phone.root.symlink(phone.root.at(kSecret), varn_paths::rel::kPowerStateFile); break;
    case Kind::kHardLinkToSecret: ASSERT_EQ(link(phone.root.at(kSecret).c_str(), at.c_str()), 0); break;
    case Kind::kDirectory: phone.root.mkdirs(varn_paths::rel::kPowerStateFile); break;
    }
    phone.peer.send("AT+QRD?\r\n");
    ASSERT_TRUE(phone.daemon.wait_log("Error opening file /sys/power/state", 10000ms)) << phone.daemon.log();
    EXPECT_EQ(phone.daemon.wait_exit(10000ms), 0) << "the restart was made";
    EXPECT_EQ(phone.root.read(kSecret), "root only");
    EXPECT_EQ(phone.root.read(varn_paths::rel::kRebootRecord), "0xfee1dead 0x28121969 0xa1b2c3d4 download\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedPowerState,
                         testing::Values(Kind::kFifo, Kind::kLinkToSecret, Kind::kHardLinkToSecret, Kind::kDirectory),
                         [](const testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param == Kind::kFifo                ? "Fifo"
                                                : info.param == Kind::kDirectory        ? "Directory"
                                                : info.param == Kind::kHardLinkToSecret ? "HardLinkToSecret"
                                                                                         : "LinkToSecret");
                         });

}  // namespace
