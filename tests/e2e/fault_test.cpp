// Faults injected into the real daemon on the sample handset: the link closing
// mid-request and mid-reply, the object-exchange server killed or stalled
// mid-relay, companion apps that never answer, answer late or write garbage,
// damaged firmware, status, key and identity files, unset and longest
// properties, and chunks of 1 to 4096 random bytes in every path. After each
// the daemon still runs, the next request is answered exactly, every reply it
// sent was one of the framings a request may get, and the apps were asked only
// the contract's command lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sample_phone.h"
#include "support/apps.h"
#include "support/phone.h"
#include "platform/paths.h"

using namespace varn_test;

namespace {

const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
constexpr char kBattery[] = "AT+BATGETLEVEL?\r\n";
constexpr char kPassword[] = "AT+PASSWORDINPUT\r\n";
constexpr char kDuxelStart[] = "AT+SYNCML=DUXELSTART\r\n";
constexpr char kSyncMountLine[] =
    "start -a com.qel.android.tundlauncher.SyncUMSMount -c android.intent.category.DEFAULT "
    "-n com.qel.android.tundlauncher/.SyncUMSMount";

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Sends one request and reads until its reply is complete by its framing.
std::string exchange(DrPeer& peer, const std::string& req, Millis limit = 20000ms) {
    peer.send(req);
    return peer.reply(req, limit);
}

// One of the framings of a dispatched request (or "NA" for one that matched
// nothing, nothing at all for one dropped at End of Text or over 4094 bytes).
::testing::AssertionResult framed(const std::string& req, const std::string& reply) {
    if (reply == kOk || reply == req + kError || reply == "NA") return ::testing::AssertionSuccess();
    if (reply.empty() && (req.size() > 4094 || (!req.empty() && req.back() == '\x03')))
        return ::testing::AssertionSuccess();
    if (ends_with(reply, kOk) && reply.size() <= 4096 + kOk.size() + kError.size() &&
        (reply.compare(0, req.size(), req) == 0 || reply == "OK UMS : 0" + kOk))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "request " << escape(req.substr(0, 80)) << " answered "
                                         << escape(reply.substr(0, 200));
}

// The daemon runs and answers two fixed requests exactly.
void expect_serving(Phone& phone) {
    ASSERT_TRUE(phone.daemon.running()) << phone.daemon.log().substr(0, 2000);
    EXPECT_EQ(exchange(phone.peer, kPassword), std::string(kPassword) + "+PASSWORDINPUT:SUCCESS\r\n" + kOk);
    std::string bat = exchange(phone.peer, kBattery);
    ASSERT_EQ(bat.size(), strlen(kBattery) + 29 + kOk.size()) << escape(bat);
    EXPECT_EQ(bat.compare(0, strlen(kBattery) + 14, std::string(kBattery) + "\r\nBATGETLEVEL="), 0) << escape(bat);
    EXPECT_TRUE(ends_with(bat, "mV\r\n" + kOk)) << escape(bat);
}

// Only the contract's command lines reached the companion apps, as the system user.
void expect_contract_calls(const PhoneRoot& root) {
    static const std::vector<std::string> kLines = {kWsServiceStart, kAppStart,    kWsServiceStop, kAppStop,
                                                    kGetLockStatus,  kGetEasStatus, kSvcIfPgm,      kAuthKeyOk};
    uid_t uid = running_as_root() ? kSystemUid : getuid();
    for (const AmCall& call : read_am_journal(root)) {
        bool known = std::find(kLines.begin(), kLines.end(), call.args) != kLines.end() || call.args == kSyncMountLine;
        if (!known && call.args.rfind(std::string(kSyncMountLine) + " -e Mount ", 0) == 0) {
            std::string param = call.args.substr(strlen(kSyncMountLine) + 10);
            known = param.size() == 1 && isalnum(static_cast<unsigned char>(param[0]));
        }
        EXPECT_TRUE(known) << "am " << escape(call.args);
        EXPECT_EQ(call.uid, uid) << call.args;
    }
}

class Fault : public testing::Test {
protected:
    void SetUp() override {
        varn_sample::make_sample_phone(phone.root.path());
        phone.boot();
    }
    void TearDown() override {
        if (!HasFatalFailure()) {
            expect_serving(phone);
            expect_contract_calls(phone.root);
        }
    }
    // The link is closed by the peer; the daemon connects again at once.
    void reconnect() {
        phone.peer.drop();
        ASSERT_TRUE(phone.peer.accept(5000ms)) << "no reconnection";
    }
    Phone phone;
};

// ---- the link closing --------------------------------------------------------

struct Request {
    const char* name;
    const char* text;
    const char* setup_prop;  // a property that makes the request slow, or ""
    const char* setup_value;
};

void PrintTo(const Request& p, std::ostream* os) { *os << p.name; }

class LinkClosesMidRequest : public Fault, public testing::WithParamInterface<Request> {};

TEST_P(LinkClosesMidRequest, NextConnectionIsServedAndGetsNoStaleReply) {
    const Request& r = GetParam();
    if (*r.setup_prop) phone.root.set_prop(r.setup_prop, r.setup_value);
    phone.peer.send(r.text);
    reconnect();
    // Whatever the interrupted request wrote went to the closed link: the new
    // connection's first bytes are the answer to its own first request.
    expect_serving(phone);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LinkClosesMidRequest,
    testing::Values(Request{"DevConInfo", "AT+DEVCONINFO\r\n", "sim.app.delay_ms", "2500"},
                    Request{"ServiceData", "AT+SVCIFPGM=1,2\r\n", "sim.app.delay_ms", "3000"},
                    Request{"DevAuth", "AT+DEVAUTH\r\n", "", ""},
                    Request{"SizeCheck", "AT+SIZECHECK=\r\n", "", ""},
                    Request{"Catalogue", "AT+PROF=?\r\n", "", ""},
                    Request{"SyncMount", "AT*SYNC*UMS=1\r\n", "", ""}),
    [](const testing::TestParamInfo<Request>& i) { return std::string(i.param.name); });

TEST_F(Fault, LinkClosesMidReply) {
    // A profile chunk and the storage table are sent as text, then OK: take
    // the first bytes and close before the rest.
    ASSERT_TRUE(ends_with(exchange(phone.peer, "AT+PROF=\"Phonebook\"\r\n"), kOk));
    for (const char* req : {"AT+PROF=CONTINUE\r\n", "AT+SIZECHECK=\r\n", "AT+SVCIFPGM=1,1\r\n"}) {
        phone.peer.send(req);
        EXPECT_FALSE(phone.peer.recv(3000ms).empty()) << req;
        reconnect();
        expect_serving(phone);
    }
    // The transfer goes on where it was.
    std::string next = exchange(phone.peer, "AT+PROF=CONTINUE\r\n");
    EXPECT_EQ(next.compare(0, 28, "AT+PROF=CONTINUE\r\n+PROF:128,"), 0) << escape(next.substr(0, 40));
}

TEST_F(Fault, LinkClosedOverAndOverWhileRequestsAreInFlight) {
    for (int i = 0; i < 20; ++i) {
        phone.peer.send(i % 2 ? "AT+SIZECHECK=\r\n" : "AT+PROF=\"Phonebook\"\r\n");
        if (i % 3 == 0) phone.peer.recv(50ms);
        reconnect();
    }
    EXPECT_EQ(phone.daemon.log_count("connect error"), 0u);
}

// ---- the object-exchange server ------------------------------------------------

// A process named as the companion server: on SIGUSR1 it connects to the relay
// socket and then echoes, stalls (never reads) or is killed by the test.
class Server {
public:
    enum Mode { kEcho, kStall };
    Server(PhoneRoot& root, Mode mode) {
        std::string path = root.at(varn_paths::rel::kRelaySocket);
        sigset_t usr, old;
        sigemptyset(&usr);
        sigaddset(&usr, SIGUSR1);
        sigaddset(&usr, SIGUSR2);
        sigprocmask(SIG_BLOCK, &usr, &old);
        pid_ = fork();
        if (pid_ == 0) {
            close_range(3, ~0U, 0);  // no copy of the PC's link
            prctl(PR_SET_NAME, "lqrduxel");
            if (running_as_root() && (setgid(kSystemUid) != 0 || setuid(kSystemUid) != 0)) _exit(3);
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // after the change of user, which clears it
            for (;;) {
                int sig = 0;
                sigwait(&usr, &sig);
                if (sig != SIGUSR1) continue;
                int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
                if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
                char buf[4096];
                if (mode == kStall) pause();
                for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
                    if (write(fd, buf, static_cast<size_t>(n)) != n) break;
                close(fd);
            }
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        root.list_process(pid_);
        // Named (and of the system user) before the daemon may look for it:
        // a signal sent before its change of user would be refused.
        wait_until(
            [&] {
                struct stat st {};
                bool user_set = !running_as_root() ||
                                (stat(("/proc/" + std::to_string(pid_)).c_str(), &st) == 0 && st.st_uid == kSystemUid);
                return user_set && process_name() == "lqrduxel";
            },
            5000ms);
    }
    ~Server() { kill_now(); }
    void kill_now() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    std::string process_name() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/comm");
        std::string name;
        std::getline(in, name);
        return name;
    }
    pid_t pid_ = -1;
};

TEST_F(Fault, ServerKilledMidRelay) {
    Server server(phone.root, Server::kEcho);
    phone.peer.send(kDuxelStart);
    ASSERT_TRUE(phone.daemon.wait_log("establish DUXEL connection", 5000ms));
    phone.peer.send(std::string("\x80\x00\x07\x10\x00\x20\x00", 7));
    EXPECT_EQ(phone.peer.recv_n(7, 3000ms), std::string("\x80\x00\x07\x10\x00\x20\x00", 7));
    server.kill_now();
    ASSERT_TRUE(phone.daemon.wait_log("closed DUXEL Connection", 5000ms));
    // The link serves AT requests again once the close-down is over.
    ASSERT_TRUE(phone.daemon.wait_log("path changed to default", 15000ms));
    EXPECT_EQ(phone.peer.recv(300ms), "");  // nothing of the close-down reaches the PC
}

TEST_F(Fault, ServerStalledMidRelayThenKilled) {
    Server server(phone.root, Server::kStall);
    phone.peer.send(kDuxelStart);
    ASSERT_TRUE(phone.daemon.wait_log("establish DUXEL connection", 5000ms));
    // The server reads nothing: the PC's bytes pile up until every buffer on
    // the way is full.
    std::string chunk(4000, 'x');
    size_t sent = 0;
    for (int i = 0; i < 2000; ++i) {
        ssize_t n = ::send(phone.peer.conn_fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    EXPECT_GT(sent, 100000u);
    server.kill_now();
    ASSERT_TRUE(phone.daemon.wait_log("closed DUXEL Connection", 10000ms));
    ASSERT_TRUE(phone.daemon.wait_log("path changed to default", 15000ms));
    // What the link still held after the relay ended was refused chunk by
    // chunk: once the daemon has read it all, a request of its own is
    // answered after those refusals.
    ASSERT_TRUE(phone.peer.wait_taken(30000ms));
    phone.peer.send(kPassword);
    const std::string answer = std::string(kPassword) + "+PASSWORDINPUT:SUCCESS\r\n" + kOk;
    std::string rest;
    auto deadline = std::chrono::steady_clock::now() + scaled(30000ms);
    while (!ends_with(rest, answer) && std::chrono::steady_clock::now() < deadline) rest += phone.peer.recv(1000ms);
    ASSERT_TRUE(ends_with(rest, answer)) << escape(rest.substr(rest.size() > 200 ? rest.size() - 200 : 0));
    rest.resize(rest.size() - answer.size());
    for (size_t i = 0; i < rest.size(); i += 2) ASSERT_EQ(rest.substr(i, 2), "NA") << i;
}

// ---- companion apps ---------------------------------------------------------

struct AppFault {
    const char* name;
    const char* request;
    const char* app;    // the scenario property of the app asked
    const char* value;  // nullptr: the app never answers
    const char* delay_ms;
    const char* payload;  // the exact answer after the request and prefix, or nullptr: any framed reply
};

void PrintTo(const AppFault& p, std::ostream* os) { *os << p.name; }

class CompanionApp : public Fault, public testing::WithParamInterface<AppFault> {};

TEST_P(CompanionApp, AnswerIsFramedAndTheDaemonGoesOn) {
    const AppFault& f = GetParam();
    for (const char* file : {varn_paths::file_name(varn_paths::kLockStatusFile), varn_paths::file_name(varn_paths::kLimitStatusFile), varn_paths::file_name(varn_paths::kSvcStatusFile)})
        phone.root.remove(std::string(kAppFolder) + "/" + file);
    phone.root.write(varn_paths::rel::kGestureKeyFile, "\x01\x02\x03");  // the lock probe asks the app
    phone.root.set_prop(f.app, f.value ? f.value : "");
    if (!f.value) {
        // An unset scenario property: the app does not answer.
        std::string store = phone.root.read(varn_paths::rel::kPropertyStore), kept;
        for (size_t at = 0; at < store.size();) {
            size_t end = store.find('\n', at);
            std::string line = store.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
            if (line.rfind(std::string(f.app) + "=", 0) != 0) kept += line;
            at = end == std::string::npos ? store.size() : end + 1;
        }
        phone.root.write(varn_paths::rel::kPropertyStore, kept);
    }
    phone.root.set_prop("sim.app.delay_ms", f.delay_ms);
    std::string reply = exchange(phone.peer, f.request, 30000ms);
    EXPECT_TRUE(framed(f.request, reply));
    if (f.payload) {
        EXPECT_EQ(reply.substr(std::min(reply.size(), strlen(f.request))), std::string(f.payload) + kOk);
    }
}

const char kGarbage[] = "Fal\x01se\xff,-1,,OK#;=x";

INSTANTIATE_TEST_SUITE_P(
    Apps, CompanionApp,
    testing::Values(
        AppFault{"LockNeverAnswers", "AT+DEVAUTH\r\n", "sim.app.lock", nullptr, "0", "+DEVAUTH:WAIT\r\n"},
        AppFault{"LockLate", "AT+DEVAUTH\r\n", "sim.app.lock", "False", "3500", "+DEVAUTH:WAIT\r\n"},
        AppFault{"LockGarbage", "AT+DEVAUTH\r\n", "sim.app.lock", kGarbage, "0", "+DEVAUTH:WAIT\r\n"},
        AppFault{"LockEmpty", "AT+DEVAUTH\r\n", "sim.app.lock", "<empty>", "0", "+DEVAUTH:WAIT\r\n"},
        AppFault{"ReportLockNeverAnswers", "AT+DEVCONINFO\r\n", "sim.app.lock", nullptr, "0",
                 "+DEVCONINFO: BUSY"},
        AppFault{"ReportLockGarbage", "AT+DEVCONINFO\r\n", "sim.app.lock", kGarbage, "0", "+DEVCONINFO: BUSY"},
        AppFault{"ReportLimitGarbage", "AT+DEVCONINFO\r\n", "sim.app.limit", kGarbage, "0", "+DEVCONINFO: BUSY"},
        AppFault{"ReportAppsLate", "AT+DEVCONINFO\r\n", "sim.app.limit", "True", "4500", nullptr},
        AppFault{"ServiceDataNeverAnswers", "AT+SVCIFPGM=1,2\r\n", "sim.app.svcifpgm", nullptr, "0",
                 "\r\n+CME ERROR:NG"},
        AppFault{"ServiceDataGarbage", "AT+SVCIFPGM=1,2\r\n", "sim.app.svcifpgm", kGarbage, "0",
                 "\r\n+CME ERROR:NG"},
        AppFault{"ServiceDataEmpty", "AT+SVCIFPGM=1,2\r\n", "sim.app.svcifpgm", "<empty>", "0",
                 "\r\n+CME ERROR:NG"},
        AppFault{"ServiceDataLate", "AT+SVCIFPGM=1,2\r\n", "sim.app.svcifpgm", "a,b,c,d,e,f,OK", "7000",
                 "+SVCIFPGM:1,2,a,b,c,d,e,f,OK\r\n"}),
    [](const testing::TestParamInfo<AppFault>& i) { return std::string(i.param.name); });

// ---- damaged files ------------------------------------------------------------

struct FileFault {
    const char* name;
    const char* file;
    const char* request;
};

void PrintTo(const FileFault& p, std::ostream* os) { *os << p.name; }

class DamagedFile : public Fault, public testing::WithParamInterface<FileFault> {};

// Missing, empty, cut to half, and 1 MiB of random bytes.
TEST_P(DamagedFile, EveryDamageIsAnsweredFramed) {
    const FileFault& f = GetParam();
    std::string original = phone.root.read(f.file);
    std::mt19937 rng(static_cast<unsigned>(original.size()) * 7919u + 17u);
    std::string big(1 << 20, '\0');
    for (char& c : big) c = static_cast<char>(rng());
    const std::string damages[] = {"", original.substr(0, original.size() / 2), big};
    for (int d = -1; d < 3; ++d) {
        if (d < 0) phone.root.remove(f.file);
        else phone.root.write(f.file, damages[d]);
        std::string reply = exchange(phone.peer, f.request, 30000ms);
        EXPECT_TRUE(framed(f.request, reply)) << "damage " << d;
        // A transfer that started goes on chunk by chunk to its end.
        if (std::string(f.request).rfind("AT+PROF=\"", 0) == 0)
            for (int i = 0; i < 10000; ++i) {
                std::string chunk = exchange(phone.peer, "AT+PROF=CONTINUE\r\n");
                ASSERT_TRUE(framed("AT+PROF=CONTINUE\r\n", chunk));
                if (!ends_with(chunk, "#OK#\r\n" + kOk)) break;
            }
        ASSERT_TRUE(phone.daemon.running()) << "damage " << d;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedFile,
    testing::Values(FileFault{"Customer", varn_paths::rel::kCustomerFile, "AT+SVCIFPGM=1,1\r\n"},
                    FileFault{"HardwareVersion", varn_paths::rel::kHwVersionFile, "AT+SVCIFPGM=1,1\r\n"},
                    FileFault{"StorageVersion", varn_paths::rel::kSdVersionFile, "AT+SVCIFPGM=1,1\r\n"},
                    FileFault{"Contents", varn_paths::rel::kContentsFile, "AT+DEVCONINFO\r\n"},
                    FileFault{"Cid", varn_paths::rel::kStorageCidFile, "AT+DEVCONINFO\r\n"},
                    FileFault{"Mounts", varn_paths::rel::kMountsFile, "AT+DEVCONINFO\r\n"},
                    FileFault{"Capacity", varn_paths::rel::kBatteryCapacityFile, "AT+BATGETLEVEL?\r\n"},
                    FileFault{"AesKey", varn_paths::rel::kRadioKeyFile, "AT*GET*ESN\r\n"},
                    FileFault{"AesVector", varn_paths::rel::kRadioVectorFile, "AT#PBDYN?\r\n"},
                    FileFault{"Esn", varn_paths::rel::kEsnFile, "AT*GET*ESN\r\n"},
                    FileFault{"PhoneNumber", varn_paths::rel::kMdnFile, "AT*MOUNT*UMS\r\n"},
                    FileFault{"RealKey", varn_paths::rel::kRealKeyFile,
                              "AT+AUTHKEY=x0123456789abcdefghij\r\n"},
                    FileFault{"LockStatus", varn_paths::rel::kLockStatusFile, "AT+DEVAUTH\r\n"},
                    FileFault{"Profile", "system/etc/varn/Calendar.xml", "AT+PROF=\"Calendar\"\r\n"},
                    FileFault{"Feature", varn_paths::rel::kFeatureFile, "AT+PROF=?\r\n"}),
    [](const testing::TestParamInfo<FileFault>& i) { return std::string(i.param.name); });

// ---- properties ---------------------------------------------------------------

const char* const kReadProperties[] = {
    "ro.product.model",   "ro.build.PDA",      "ro.serialno",          "ro.csc.sales_code",    "ril.sw_ver",
    "ril.official_cscver", "ril.hw_ver",       "ril.actdate",          "ril.manufacturedate",  "ril.barcode",
    "ril.serialnumber",   "ril.product_code",  "ril.servicestate",     "gsm.operator.numeric", "ril.approved_codever",
    "ril.approved_modemver", "ril.approved_cscver"};

const char* const kReports[] = {"AT+DEVCONINFO\r\n", "AT+SVCIFPGM=1,1\r\n", "AT*MOUNT*UMS\r\n", "AT+CERTKEY\r\n",
                                "AT+PROF=?\r\n"};

TEST_F(Fault, EveryPropertyUnset) {
    std::string keep;
    for (const char* p : {"sys.boot_completed", "sim.app.lock", "sim.app.limit", "sim.app.svcifpgm"})
        keep += std::string(p) + "=" + phone.root.prop(p) + "\n";
    phone.root.write(varn_paths::rel::kPropertyStore, keep);
    for (const char* req : kReports) EXPECT_TRUE(framed(req, exchange(phone.peer, req, 30000ms)));
}

TEST_F(Fault, EveryPropertyAtItsLongest) {
    // 91 characters, the longest value a property holds, with the characters
    // the reports use as separators.
    std::string longest;
    for (int i = 0; longest.size() < 91; ++i) longest += "0123456789/;:,()LA.S: "[i % 22];
    for (const char* p : kReadProperties) phone.root.set_prop(p, longest);
    phone.root.write(varn_paths::rel::kCustomerFile, "<Region>LA</Region>\n<SalesCode>KOR</SalesCode>\n");
    for (const char* req : kReports) EXPECT_TRUE(framed(req, exchange(phone.peer, req, 30000ms)));
    phone.root.write(varn_paths::rel::kCustomerFile, "<SalesCode>VZW</SalesCode>\n");
    EXPECT_TRUE(framed("AT+DEVCONINFO\r\n", exchange(phone.peer, "AT+DEVCONINFO\r\n", 30000ms)));
}

// ---- random chunks --------------------------------------------------------------

struct Path {
    const char* name;
    const char* prefix;  // the chunk starts with this; "" for the default path
    int rounds;
};

void PrintTo(const Path& p, std::ostream* os) { *os << p.name; }

class RandomChunks : public Fault, public testing::WithParamInterface<Path> {};

std::string random_chunk(std::mt19937& rng, const std::string& prefix, size_t n) {
    std::string c = prefix;
    while (c.size() < n) c += static_cast<char>(rng());
    return c.substr(0, std::max(n, prefix.size()));
}

size_t random_length(std::mt19937& rng, int round) {
    static const size_t kEdges[] = {1, 2, 3, 4094, 4095, 4096};
    if (round < 6) return kEdges[round];
    return 1 + rng() % 4096;
}

TEST_P(RandomChunks, EveryChunkAnsweredByItsFraming) {
    const Path& p = GetParam();
    std::mt19937 rng(static_cast<unsigned>(strlen(p.prefix)) * 104729u + 3u);
    for (int round = 0; round < p.rounds; ++round) {
        std::string chunk = random_chunk(rng, p.prefix, random_length(rng, round));
        if (!*p.prefix && chunk.size() >= 2) chunk[0] = static_cast<char>(0x80 | chunk[0]);  // never a command
        std::string reply;
        bool dropped = *p.prefix && (chunk.size() > 4094 || chunk.back() == '\x03');
        bool disconnect = !*p.prefix && chunk.size() >= 3 && chunk.compare(0, 3, "\x81\x00\x03") == 0;
        if (dropped || disconnect) {
            reply = phone.peer.request(chunk);  // read by the daemon on its own, then nothing comes
        } else {
            reply = exchange(phone.peer, chunk, 30000ms);
        }
        bool is_short = chunk.size() == 1 || (chunk.size() == 2 && chunk[1] == '\r');
        if (!*p.prefix || is_short) {
            EXPECT_EQ(reply, disconnect && !is_short ? "" : "NA") << round << " " << escape(chunk.substr(0, 40));
        } else {
            EXPECT_TRUE(framed(chunk, reply)) << round;
        }
        ASSERT_TRUE(phone.daemon.running()) << round;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RandomChunks,
    testing::Values(Path{"Default", "", 120}, Path{"Battery", "AT+BATGETLEVEL?", 60}, Path{"Atz", "ATZ", 60},
                    Path{"Password", "AT+PASSWORDINPUT", 60}, Path{"SecuKey", "AT+SECUKEY", 60},
                    Path{"AuthKey", "AT+AUTHKEY=", 60}, Path{"SizeCheck", "AT+SIZECHECK=", 40},
                    Path{"Profile", "AT+PROF=", 60}, Path{"ProfileSize", "AT+PROF=\"", 60},
                    Path{"ServiceInfo", "AT+SVCIFPGM=", 60}, Path{"Esn", "AT*GET*ESN", 60},
                    Path{"PhoneNumber", "AT#PBDYN?", 60}, Path{"Mount", "AT*MOUNT*UMS", 40},
                    Path{"Unmount", "AT*UNMOUNT*UMS", 60}, Path{"SyncMount", "AT*SYNC*UMS", 10},
                    Path{"DevAuth", "AT+DEVAUTH", 6}, Path{"CertKey", "AT+CERTKEY", 40}),
    [](const testing::TestParamInfo<Path>& i) { return std::string(i.param.name); });

TEST_F(Fault, RandomChunksInTheRelayReachTheServerUnchanged) {
    Server server(phone.root, Server::kEcho);
    phone.peer.send(kDuxelStart);
    ASSERT_TRUE(phone.daemon.wait_log("establish DUXEL connection", 5000ms)) << phone.daemon.log();
    std::mt19937 rng(4242);
    for (int round = 0; round < 80; ++round) {
        std::string chunk = random_chunk(rng, "", random_length(rng, round));
        // Not a closing packet: the echoing server would answer it as one.
        if (chunk[0] == '\x81' || chunk[0] == '\x7e' || chunk[0] == 'A') chunk[0] = 'z';
        phone.peer.send(chunk);
        EXPECT_EQ(phone.peer.recv_n(chunk.size(), 5000ms), chunk) << round;
    }
    server.kill_now();
    ASSERT_TRUE(phone.daemon.wait_log("closed DUXEL Connection", 5000ms));
    ASSERT_TRUE(phone.daemon.wait_log("path changed to default", 15000ms));  // AT requests are served again
}

}  // namespace
