// The simulated phone (varn-sim) and the PC client (varn-pc) together: the
// real programs, started as a user would, talking over the pseudo-terminal
// or the TCP port of the simulated data-router peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "sample_phone.h"
#include "support/isolate.h"
#include "support/phone.h"
#include "support/programs.h"
#include "platform/paths.h"

using namespace varn_test;
namespace fs = std::filesystem;

namespace {

// A running varn-sim in a fresh phone root of the test's own, or in the
// folder of an earlier one (`reuse`, which keeps the folder).
// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = slurp("/proc/" + name + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            out.push_back(static_cast<pid_t>(atol(name.c_str())));
    }
    return out;
}

// Whether `pid` still runs (a zombie does not).
bool running(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class SimPhone {
public:
    // `launcher`: words put in front of the emulator's (a program found in PATH).
    explicit SimPhone(const std::string& reuse = "", const std::string& launcher = "",
                      std::vector<std::string> options = {})
        : owner_(reuse.empty()) {
        char tmpl[] = "/tmp/vs.XXXXXX";
        if (owner_ && !mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir_ = owner_ ? std::string(tmpl) : reuse;
        chmod(dir_.c_str(), 0755);
        root_ = dir_ + "/p";
        fs::create_directories(dir_ + "/cfg");
        // openobex keeps a few bytes of a request that gets no answer (the
        // phone's relay keeps the answer to Disconnect from the PC) until exit.
        std::ofstream(dir_ + "/lsan.supp") << "leak:libopenobex.so\n";
        unlink((dir_ + "/sim.out").c_str());
        pid_ = start_sim({.root = root_, .log = dir_ + "/sim.out", .options = std::move(options), .launcher = launcher,
                          .merge_err = true});
        // Ready once it says so (a killed phone of the same root may have left its sim.device).
        if (!wait_until([&] { return slurp(dir_ + "/sim.out").find("varn-sim: ready\n") != std::string::npos || !alive(); },
                        15000ms) ||
            !alive())
            throw std::runtime_error("varn-sim did not start:\n" + slurp(dir_ + "/sim.out"));
        device_ = slurp(root_ + "/sim.device");
        device_.pop_back();
        port_ = atoi(slurp(root_ + "/sim.tcp").c_str());
        tcp_ = ":" + std::to_string(port_);
    }
    ~SimPhone() {
        if (alive()) stop();
        std::error_code ec;
        if (owner_) fs::remove_all(dir_, ec);
    }
    // Kills varn-sim outright, as the OOM killer or `kill -9` would;
    // `with_watchdog`: its watchdog first, so that the phone's processes are left.
    void kill_hard(bool with_watchdog = false) {
        if (pid_ <= 0) return;
        if (with_watchdog) {
            std::string status = ctl("status").out;
            for (pid_t child : children_of(pid_)) {
                if (status.find("=" + std::to_string(child) + " ") == std::string::npos &&
                    status.find("=" + std::to_string(child) + "\n") == std::string::npos)
                    kill(child, SIGKILL);
            }
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    const std::string& out() const { return out_ = slurp(dir_ + "/sim.out"); }

    bool alive() {
        if (pid_ <= 0) return false;
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = st;
            pid_ = -1;
        }
        return pid_ > 0;
    }
    // SIGTERM; returns the exit status (-1 when it did not end in time).
    int stop() {
        if (pid_ > 0) kill(pid_, SIGTERM);
        if (!wait_until([&] { return !alive(); }, 10000ms)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    // A shell command line run with the phone's folders at hand.
    Outcome sh(const std::string& cmd) const {
        return run_shell(dir_, "XDG_CONFIG_HOME=" + dir_ + "/cfg LSAN_OPTIONS=suppressions=" + dir_ + "/lsan.supp " + cmd);
    }
    Outcome pc(const std::string& args, bool tcp = false) const {
        return sh(bin_path("varn-pc") + (tcp ? " --tcp " + tcp_ : " --device " + device_) + " " + args);
    }
    Outcome ctl(const std::string& command) const { return sh(bin_path("varn-sim") + " ctl " + root_ + " " + command); }

    const std::string& root() const { return root_; }
    std::string serial() const { return root_serial(root_); }
    std::string root_file(const std::string& rel) const { return slurp(root_ + "/" + rel); }
    const std::string& dir() const { return dir_; }
    const std::string& device() const { return device_; }
    int port() const { return port_; }

private:
    bool owner_;
    std::string dir_, root_, device_, tcp_;
    mutable std::string out_;
    int port_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
};

class Sim : public testing::Test {
protected:
    SimPhone phone;
};

std::string battery_reply(const char* level, const char* mv) {
    return std::string("\r\nBATGETLEVEL=") + level + " VOLT=" + mv + "mV\r\n";
}

TEST_F(Sim, TerminalProgramGetsTheFramedBatteryReply) {
    ASSERT_EQ(access("/usr/bin/socat", X_OK), 0) << "socat is in the setup's package list";
    Outcome r = phone.sh("printf 'AT+BATGETLEVEL?\\r' | socat -t 2 - " + phone.device() + ",raw,echo=0");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(escape(r.out), escape("AT+BATGETLEVEL?\r" + battery_reply("5", "4020") + "\r\nOK\r\n"));
}

TEST_F(Sim, BatteryOverTcpFollowsThePhoneState) {
    Outcome r = phone.pc("battery", true);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "Battery level 5 of 6, 4020 mV\n");
    EXPECT_EQ(phone.ctl("battery 100").rc, 0);
    r = phone.pc("--json battery", true);
    EXPECT_EQ(r.out, "{\"level\":6,\"max_level\":6,\"millivolts\":4210}\n");
    EXPECT_NE(phone.ctl("battery 101").rc, 0);
}

TEST_F(Sim, RawRequestsAndTheirExitCodes) {
    Outcome r = phone.pc("raw 'AT*UNMOUNT*UMS\\r'");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "\\r\\nOK\\r\\n\n");
    r = phone.pc("raw 'HELLO\\r\\n'");
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.out, "NA\n");
    // The wireless link is up: ATZ fails.
    fs::create_directories(phone.root() + varn_paths::kWifiFolder);
    std::ofstream(phone.root() + varn_paths::kWifiStatusFile).close();
    r = phone.pc("--json raw 'atz\\r'");
    EXPECT_EQ(r.rc, 6);
    EXPECT_NE(r.out.find("\"reply\":{\"text\":\"atz\\\\r\\\\r\\\\nERROR\\\\r\\\\n\","), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"status\":\"error\""), std::string::npos) << r.out;
    EXPECT_EQ(phone.sh(bin_path("varn-pc") + " --device " + phone.dir() + "/nothing battery").rc, 3);
    EXPECT_EQ(phone.pc("frobnicate").rc, 2);
}

TEST_F(Sim, LinkDroppedAndRestoredMidSession) {
    ASSERT_EQ(phone.pc("battery").rc, 0);
    Outcome r = phone.ctl("drop");
    EXPECT_EQ(r.out, "OK link=down\n");
    r = phone.pc("--timeout 2 battery");
    EXPECT_EQ(r.rc, 4) << r.out << r.err;
    // Said as a time-out (a phone silent for long is also tried for an OBEX session left open).
    EXPECT_NE(r.err.find(" in time"), std::string::npos) << r.err;
    // The bound that ran out is the command's own, and said so.
    EXPECT_NE(r.err.find("the command's time-out of 2 s (--timeout) ran out"), std::string::npos) << r.err;
    EXPECT_EQ(phone.ctl("restore").out, "OK link=up\n");
    // The daemon reconnects within a second; the same device path serves again.
    EXPECT_TRUE(wait_until([&] { return phone.ctl("status").out.find("daemon=connected") != std::string::npos; },
                           5000ms));
    r = phone.pc("battery");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "Battery level 5 of 6, 4020 mV\n");
}

TEST_F(Sim, InfoWaitsOutABusyPhone) {
    ASSERT_EQ(phone.ctl("setprop sys.boot_completed 0").rc, 0);
    // The phone is ready once it has answered BUSY at least once.
    auto later = std::async(std::launch::async, [&] {
        wait_until([&] { return phone.root_file("varnd.log").find("+DEVCONINFO: BUSY") != std::string::npos; }, 60000ms);
        return phone.ctl("setprop sys.boot_completed 1").rc;
    });
    Outcome r = phone.pc("info");
    EXPECT_EQ(later.get(), 0);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("phone busy; asking again in 1 s"), std::string::npos) << r.err;
    const auto& h = varn_sample::sample_handset();
    EXPECT_NE(r.out.find("Model               " + h.model + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Serial number       " + phone.serial() + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Device identity     " + h.imei + "\n"), std::string::npos) << r.out;
}

TEST_F(Sim, ATimeOutNamesTheBoundThatRanOut) {
    // The report takes the phone two seconds (it asks its apps first).
    Outcome r = phone.pc("--timeout 1 info");
    EXPECT_EQ(r.rc, 4) << r.err;
    EXPECT_NE(r.err.find("no complete answer in time (the command's time-out of 1 s (--timeout) ran out)"),
              std::string::npos)
        << r.err;
    // The same while the phone may still be busy with that report.
    r = phone.pc("--timeout 0.5 raw 'AT+DEVCONINFO\r'");
    EXPECT_EQ(r.rc, 4) << r.err;
    EXPECT_NE(r.err.find("the command's time-out of 0.5 s (--timeout) ran out"), std::string::npos) << r.err;
}

TEST_F(Sim, InfoShowsTheSdCardAndLockState) {
    EXPECT_EQ(phone.ctl("sdcard unmounted").rc, 0);
    Outcome r = phone.pc("--json info");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("\"connection_modes\":[\"AT\",\"MTP\"],"), std::string::npos) << r.out;
    EXPECT_EQ(phone.ctl("sdcard mounted").rc, 0);
    // A screen lock that the companion app reports as on.
    std::ofstream(phone.root() + varn_paths::kPasswordKeyFile) << "0123456789abcdef";
    EXPECT_EQ(phone.ctl("lock locked").rc, 0);
    r = phone.pc("--json info");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("\"connection_modes\":[\"AT\",\"MTP\",\"MTP\"],"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"locked\":true,"), std::string::npos) << r.out;
}

TEST_F(Sim, StorageTable) {
    Outcome r = phone.pc("storage");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Filesystem", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n/data "), std::string::npos) << r.out;
}

TEST_F(Sim, ServiceInformationBothForms) {
    Outcome r = phone.pc("service");
    EXPECT_EQ(r.rc, 0) << r.err;
    const auto& h = varn_sample::sample_handset();
    EXPECT_NE(r.out.find("  Model             " + h.model + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Service information 1,2\n  Value 1  2048\n"), std::string::npos) << r.out;
    EXPECT_EQ(phone.ctl("setprop sim.app.svcifpgm 1,-1,3,4,5,6,OK").rc, 0);
    r = phone.pc("service 1,2");
    EXPECT_EQ(r.rc, 7) << r.out;
}

TEST_F(Sim, ProfileCatalogueAndPull) {
    Outcome r = phone.pc("profiles");
    EXPECT_EQ(r.rc, 0) << r.err;
    std::string expected = varn_sample::sample_handset().support_categories;
    std::replace(expected.begin(), expected.end(), ',', '\n');
    EXPECT_EQ(r.out, expected + "\n");

    r = phone.pc("--json pull Device");
    EXPECT_EQ(r.rc, 0) << r.err;
    std::string original = slurp(phone.root() + "/system/etc/varn/Device.xml");
    ASSERT_FALSE(original.empty());
    EXPECT_EQ(r.out, "{\"profile\":\"Device\",\"size\":" + std::to_string(original.size()) +
                         ",\"file\":\"Device.xml\"}\n");
    EXPECT_EQ(slurp(phone.dir() + "/Device.xml"), original);

    r = phone.pc("pull Nothing");
    EXPECT_EQ(r.rc, 7);
    EXPECT_FALSE(fs::exists(phone.dir() + "/Nothing.xml"));
    EXPECT_EQ(phone.pc("pull ../x").rc, 2);
}

TEST_F(Sim, PullStartsOverWhenTheLinkDropsMidTransfer) {
    // Every byte value, in a file long enough to be dropped in the middle of.
    std::string big;
    for (size_t i = 0; i < 400000; ++i) big += static_cast<char>((i * 7) % 256);
    {
        std::ofstream(phone.root() + "/system/etc/varn/Big.xml", std::ios::binary) << big;
    }
    // The link drops once the transfer is under way.
    auto cut = std::async(std::launch::async, [&] {
        wait_until([&] { return phone.root_file("varnd.log").find("cmd:CONTINUE") != std::string::npos; }, 60000ms);
        std::string down = phone.ctl("drop").out;
        std::this_thread::sleep_for(500ms);
        return down + phone.ctl("restore").out;
    });
    Outcome r = phone.pc("--timeout " + std::to_string(30 * slowdown()) + " pull Big -o big.out");
    EXPECT_EQ(cut.get(), "OK link=down\nOK link=up\n");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("starting the transfer over"), std::string::npos) << r.err;
    EXPECT_TRUE(slurp(phone.dir() + "/big.out") == big);
}

std::string hex(const std::string& bytes) {
    std::string out;
    char h[3];
    for (unsigned char c : bytes) {
        snprintf(h, sizeof h, "%02x", c);
        out += h;
    }
    return out;
}

TEST_F(Sim, PairKeepsTheKeyThePhoneStoredAndAuthenticatesWithIt) {
    EXPECT_EQ(phone.pc("auth").rc, 7);  // not paired yet
    Outcome r = phone.pc("pair");
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    std::string key_file = phone.dir() + "/cfg/varn-pc/" + phone.serial() + ".key";
    EXPECT_NE(r.out.find(key_file), std::string::npos) << r.out;
    struct stat st {};
    ASSERT_EQ(stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string phone_key = slurp(phone.root() + varn_paths::kRealKeyFile);
    ASSERT_EQ(phone_key.size(), 20u);
    EXPECT_EQ(slurp(key_file), hex(phone_key) + "\n");

    r = phone.pc("--json auth");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "{\"authenticated\":true,\"key_file\":\"" + key_file + "\"}\n");
    std::ofstream(key_file) << std::string(40, '0') << "\n";
    r = phone.pc("auth");
    EXPECT_EQ(r.rc, 7);
    EXPECT_NE(r.err.find("pair again"), std::string::npos) << r.err;
}

// The phone's radio component may leave bytes after the identity's zero byte
// in its block: the key is made from the identity text all the same, so the
// PC, which knows only the text, pairs.
TEST_F(Sim, PairsWhenTheIdentityBlockHoldsBytesAfterItsText) {
    const varn_sample::Handset& h = varn_sample::sample_handset();
    varn_sample::RadioIdentity ids;
    // Thirteen digits: the zero byte and one byte of junk fall within the key's fifteen.
    ids.imei = h.imei.substr(0, 13) + std::string("\0\x7f\x01junk-after-zero", 17);
    ids.meid = h.meid;
    ids.esn = h.esn;
    ids.mdn = h.phone_number;
    varn_sample::write_identity_store(phone.root(), std::string(16, 'k'), std::string(16, 'v'), ids);
    Outcome r = phone.pc("pair");
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(phone.pc("auth").rc, 0);
}

TEST_F(Sim, PairWaitsUntilThePhoneIsUnlocked) {
    ASSERT_EQ(phone.ctl("lock locked").rc, 0);
    // Unlocked once the phone has answered WAIT.
    auto later = std::async(std::launch::async, [&] {
        wait_until([&] { return phone.root_file("varnd.log").find("+DEVAUTH:WAIT") != std::string::npos; }, 60000ms);
        return phone.ctl("lock unlocked").rc;
    });
    Outcome r = phone.pc("pair");
    EXPECT_EQ(later.get(), 0);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("unlock the phone to pair with this PC; waiting"), std::string::npos) << r.err;
}

TEST_F(Sim, SyncPushesAndPullsAFileThenTheLinkServesAtCommandsAgain) {
    ASSERT_EQ(access(bin_path("lqrduxel").c_str(), X_OK), 0) << "the OBEX server is built";
    std::string body;
    for (size_t i = 0; i < 100000; ++i) body += static_cast<char>((i * 31) % 256);
    {
        std::ofstream(phone.dir() + "/photo.bin", std::ios::binary) << body;
    }
    Outcome r = phone.pc("sync --put photo.bin --get photo.bin -o back.bin");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Put photo.bin (100000 bytes)"), std::string::npos) << r.out;
    EXPECT_TRUE(phone.root_file("sdcard/photo.bin") == body);
    EXPECT_TRUE(slurp(phone.dir() + "/back.bin") == body);
    r = phone.pc("battery");
    EXPECT_EQ(r.rc, 0) << r.err;

    r = phone.pc("--json sync --get missing.txt");
    EXPECT_NE(r.rc, 0);
    EXPECT_FALSE(fs::exists(phone.dir() + "/missing.txt"));
    r = phone.pc("--json sync");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("{\"name\":\"photo.bin\",\"folder\":false,\"size\":100000}"), std::string::npos) << r.out;
}

TEST_F(Sim, APhoneRestartStartsTheDaemonAgain) {
    std::string before = phone.ctl("status").out;
    phone.pc("--timeout 2 raw 'AT+QRD?\\r'");
    EXPECT_TRUE(wait_until([&] { return phone.root_file(varn_paths::rel::kRebootRecord).find("download") != std::string::npos; }, 5000ms));
    // The daemon ends as a restarting phone would; the phone starts it again.
    EXPECT_TRUE(wait_until(
        [&] {
            std::string now = phone.ctl("status").out;
            return now.find("daemon=connected") != std::string::npos &&
                   now.substr(now.find("varnd=")) != before.substr(before.find("varnd="));
        },
        10000ms));
    Outcome r = phone.pc("battery");
    EXPECT_EQ(r.rc, 0) << r.err;
}

TEST_F(Sim, StopsCleanlyOnSigtermLeavingNoProcess) {
    std::string status = phone.ctl("status").out;
    ASSERT_NE(status.find("daemon=connected"), std::string::npos) << status;
    // A request that makes the daemon run the companion apps, so that shells
    // and app writers are about when the phone stops.
    EXPECT_EQ(phone.pc("--timeout 1 info").rc, 4);
    EXPECT_EQ(phone.stop(), 0);
    std::string root = phone.root();
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        fs::path cwd = fs::read_symlink(e.path() / "cwd", ec);
        if (!ec && cwd.string() == root) left.push_back(e.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << "processes left in the phone root: " << left.size();
    EXPECT_FALSE(fs::exists(root + "/sim.ctl"));
    EXPECT_FALSE(fs::exists(root + varn_paths::kDataRouterSocket));
}

// The PC's end over the TCP port, spoken to byte for byte.
class TcpPc {
public:
    explicit TcpPc(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot connect to the phone's TCP port");
    }
    ~TcpPc() { close(fd_); }
    void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Reads until `done` holds for what arrived, or the time is up.
    std::string read_until(const std::function<bool(const std::string&)>& done, Millis limit) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + scaled(limit);
        while (!done(got) && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    std::string request(const std::string& at, Millis limit = 15000ms) {
        send(at);
        return read_until([&](const std::string& g) { return varn_peer::reply_length(at, g) != 0; }, limit);
    }

private:
    int fd_ = -1;
};

// "name=123" out of a status line.
pid_t status_pid(const std::string& status, const std::string& name) {
    size_t at = status.find(" " + name + "=");
    return at == std::string::npos ? -1 : static_cast<pid_t>(atol(status.c_str() + at + name.size() + 2));
}

// The processes whose working directory is `root` and that run `program`
// (a word of their command line, so that a daemon under an emulator counts).
std::vector<pid_t> processes_in(const std::string& root, const std::string& program) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::error_code ec2;
        if (fs::read_symlink(e.path() / "cwd", ec2).string() != root || ec2) continue;
        std::string cmdline = slurp((e.path() / "cmdline").string());
        std::istringstream words(cmdline);
        for (std::string w; std::getline(words, w, '\0');)
            if (fs::path(w).filename() == program) {
                out.push_back(static_cast<pid_t>(atol(e.path().filename().c_str())));
                break;
            }
    }
    return out;
}

TEST(SimRestart, AKilledPhoneLeavesNoDaemonToTheNextOne) {
    // Declared first, so its folder goes only after the second phone has stopped.
    auto first = std::make_unique<SimPhone>();
    std::string root = first->root(), dir = first->dir();
    std::string before = first->ctl("status").out;
    pid_t old_daemon = status_pid(before, "varnd"), old_server = status_pid(before, "lqrduxel");
    ASSERT_GT(old_daemon, 0) << before;
    first->kill_hard(true);

    SimPhone second(dir);
    EXPECT_NE(second.out().find("left in " + root + " by an earlier run"), std::string::npos) << second.out();
    std::string now = second.ctl("status").out;
    EXPECT_NE(now.find(" link=up daemon=connected "), std::string::npos) << now;
    pid_t daemon = status_pid(now, "varnd");
    EXPECT_NE(daemon, old_daemon);
    // One daemon and one server in the root: the new phone's.
    EXPECT_EQ(processes_in(root, "varnd"), std::vector<pid_t>{daemon});
    if (old_server > 0) {
        EXPECT_EQ(processes_in(root, "lqrduxel"), std::vector<pid_t>{status_pid(now, "lqrduxel")});
    }
    TcpPc pc(second.port());
    EXPECT_EQ(escape(pc.request("AT+BATGETLEVEL?\r")),
              escape("AT+BATGETLEVEL?\r" + battery_reply("5", "4020") + "\r\nOK\r\n"));
}

// Killed outright, varn-sim takes its phone with it: the daemon (whose
// privilege drop clears any parent-death signal), the server and the peer end.
TEST(SimKilled, ItsProcessesEndWithIt) {
    SimPhone phone;
    std::string status = phone.ctl("status").out;
    std::vector<pid_t> pids;
    for (const char* name : {"varnd", "lqrduxel", "peer"})
        if (pid_t pid = status_pid(status, name); pid > 0) pids.push_back(pid);
    ASSERT_GT(status_pid(status, "varnd"), 0) << status;
    phone.kill_hard();
    for (pid_t pid : pids)
        EXPECT_TRUE(wait_until([&] { return !running(pid); }, 15000ms)) << "pid " << pid << " outlived varn-sim\n" << status;
}

TEST(SimLogs, ALogPastItsLimitIsRotatedAndWrittenOnFromItsStart) {
    SimPhone phone("", "", {"--log-limit", "64"});
    const std::string log = phone.root() + "/varnd.log", old = log + ".1";
    TcpPc pc(phone.port());
    std::string reply = battery_reply("5", "4020");
    // Requests until the daemon's log has been rotated once.
    ASSERT_TRUE(wait_until([&] { return pc.request("AT+BATGETLEVEL?\r").find(reply) != std::string::npos && fs::exists(old); },
                           60000ms));
    // Kept to the limit: the rotation comes round within a moment of the log passing it.
    EXPECT_TRUE(wait_until([&] { return fs::file_size(log) <= 64 * 1024; }, 10000ms)) << fs::file_size(log);
    EXPECT_GT(fs::file_size(old), 64u * 1024);
    // Written on from its start (its writers append), with no hole before.
    pc.request("AT+BATGETLEVEL?\r");
    EXPECT_TRUE(wait_until([&] { return phone.root_file("varnd.log").find("BATGETLEVEL") != std::string::npos; }, 10000ms));
    EXPECT_EQ(phone.root_file("varnd.log").find('\0'), std::string::npos);
}

TEST_F(Sim, StatusTellsWhenAnotherDaemonHasTheLink) {
    std::string status = phone.ctl("status").out;
    ASSERT_NE(status.find("daemon=connected"), std::string::npos) << status;
    // A daemon started in the root behind the phone's back.
    pid_t stray = fork();
    if (stray == 0) {
        if (chdir(phone.root().c_str()) != 0 || !freopen("/dev/null", "w", stderr)) _exit(127);
        setenv("VARN_ROOT", phone.root().c_str(), 1);
        exec_daemon();
        _exit(127);
    }
    bool seen = wait_until(
        [&] { return phone.ctl("status").out.find("daemon=foreign pid=" + std::to_string(stray)) != std::string::npos; },
        10000ms);
    kill(stray, SIGTERM);
    waitpid(stray, nullptr, 0);
    EXPECT_TRUE(seen);
    EXPECT_TRUE(wait_until([&] { return phone.ctl("status").out.find("daemon=connected") != std::string::npos; }, 5000ms));
}

TEST_F(Sim, ControlSetsTheLimitAnswerTheWirelessLinkAndAMissingCharge) {
    const std::string app = phone.root() + varn_paths::kLimitStatusFile;
    const std::string marker = phone.root() + varn_paths::kWifiStatusFile;
    const std::string charge = phone.root() + varn_paths::kBatteryCapacityFile;
    std::ofstream(app) << "False";
    struct Step {
        const char* command;
        const char* limit;  // sim.app.limit afterwards
        bool answer, wireless, charged;
    } steps[] = {{"limit on", "True", true, false, true},      {"limit invalid", "Invalid", true, false, true},
                 {"limit silent", "", false, false, true},     {"limit off", "False", false, false, true},
                 {"wireless up", "False", false, true, true},  {"battery missing", "False", false, true, false},
                 {"wireless down", "False", false, false, false}, {"battery 85", "False", false, false, true}};
    for (const Step& st : steps) {
        EXPECT_EQ(phone.ctl(st.command).rc, 0) << st.command;
        EXPECT_EQ(phone.ctl("getprop sim.app.limit").out, std::string("OK ") + st.limit + "\n") << st.command;
        EXPECT_EQ(fs::exists(app), st.answer) << st.command;
        EXPECT_EQ(fs::exists(marker), st.wireless) << st.command;
        EXPECT_EQ(fs::exists(charge), st.charged) << st.command;
    }
    EXPECT_EQ(slurp(charge), "85\n");
    EXPECT_EQ(phone.ctl("limit maybe").rc, 1);
}

TEST_F(Sim, ControlAnswersAreOneLineEach) {
    for (const char* command : {"help", "status", "getprop ro.product.model", "frobnicate", "battery 500"}) {
        Outcome r = phone.ctl(command);
        ASSERT_FALSE(r.out.empty()) << command;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << command << ": " << r.out;
        EXPECT_TRUE(r.out.rfind("OK", 0) == 0 || r.out.rfind("ERROR ", 0) == 0) << r.out;
        EXPECT_EQ(r.rc, r.out.rfind("OK", 0) == 0 ? 0 : 1) << command;
    }
    // What a PC tool finds: the device, a link to it, the registration.
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(phone.root() + "/sim.pty", ec).string(), phone.device());
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    std::string reg = std::string(runtime && *runtime ? runtime : "/tmp") + "/varn-sim-" + std::to_string(getuid()) + "/";
    bool registered = false;
    for (const auto& e : fs::directory_iterator(reg, ec))
        if (slurp(e.path().string()) == phone.root() + "\n") registered = true;
    EXPECT_TRUE(registered) << reg;
}

TEST_F(Sim, LockAndSdCardCommandsShowInTheReports) {
    TcpPc pc(phone.port());
    auto report = [&] { return pc.request("AT+DEVCONINFO\r", 20000ms); };
    EXPECT_EQ(phone.ctl("lock locked").out, "OK lock=locked\n");
    std::string r = report();
    EXPECT_NE(r.find(";LOCK(DEVICE);"), std::string::npos) << escape(r);
    // A silent app: its earlier answer is gone too, so the phone is busy.
    EXPECT_EQ(phone.ctl("lock silent").out, "OK lock=silent\n");
    r = report();
    EXPECT_NE(r.find("BUSY"), std::string::npos) << escape(r);
    EXPECT_EQ(r.find("LOCK("), std::string::npos) << escape(r);
    EXPECT_EQ(phone.ctl("lock none").out, "OK lock=none\n");
    r = report();
    EXPECT_NE(r.find(";LOCK(NONE);"), std::string::npos) << escape(r);

    EXPECT_NE(pc.request("AT+SIZECHECK=\r").find(";/storage/extSdCard:"), std::string::npos);
    EXPECT_EQ(phone.ctl("sdcard unmounted").out, "OK sdcard=unmounted\n");
    EXPECT_EQ(pc.request("AT+SIZECHECK=\r").find("extSdCard"), std::string::npos);
    r = report();
    EXPECT_NE(r.find(";CON(AT,MTP);"), std::string::npos) << escape(r);
    EXPECT_EQ(phone.ctl("sdcard mounted").out, "OK sdcard=mounted\n");
    EXPECT_NE(pc.request("AT+SIZECHECK=\r").find(";/storage/extSdCard:"), std::string::npos);
}

TEST_F(Sim, ADisconnectWithAHeaderHandsTheLinkBackToAtRequests) {
    ASSERT_EQ(access(bin_path("lqrduxel").c_str(), X_OK), 0) << "the OBEX server is built";
    TcpPc pc(phone.port());
    pc.send("AT+SYNCML=DUXELSTART\r");
    const std::string target("\x46\x00\x13\xF9\xEC\x7B\xC4\x95\x3C\x11\xD2\x98\x4E\x52\x54\x00\xDC\x9E\x09", 19);
    const std::string connect = std::string("\x80\x00\x1a\x10\x00\x20\x00", 7) + target;
    auto whole = [](const std::string& g) {
        return g.size() >= 3 && g.size() >= static_cast<size_t>(static_cast<uint8_t>(g[1]) << 8 | static_cast<uint8_t>(g[2]));
    };
    // The first Connect may leave before the server has connected.
    std::string answer;
    for (int i = 0; i < 20 && answer.empty(); ++i) {
        pc.send(connect);
        answer = pc.read_until(whole, 500ms);
    }
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(static_cast<uint8_t>(answer[0]), 0xA0) << escape(answer);
    size_t id_at = answer.find('\xCB');
    ASSERT_NE(id_at, std::string::npos) << escape(answer);
    // Disconnect carrying the Connection-Id, as file-transfer clients send it.
    pc.send(std::string("\x81\x00\x08", 3) + answer.substr(id_at, 5));
    std::string bye = pc.read_until(whole, 5000ms);
    ASSERT_FALSE(bye.empty());
    EXPECT_EQ(static_cast<uint8_t>(bye[0]), 0xA0) << escape(bye);
    // The server has closed: the relay ends and AT requests are answered again.
    std::string reply;
    EXPECT_TRUE(wait_until(
        [&] {
            reply = pc.request("AT+BATGETLEVEL?\r", 1000ms);
            return reply.find("BATGETLEVEL=5") != std::string::npos;
        },
        10000ms))
        << escape(reply);
}

TEST(SimEmulator, TheEmulatorIsFoundInPath) {
    // "env" stands for an emulator named without its folder, as "qemu-arm -L /" is.
    SimPhone phone("", "env");
    std::string status = phone.ctl("status").out;
    EXPECT_NE(status.find("daemon=connected"), std::string::npos) << status;
    TcpPc pc(phone.port());
    EXPECT_NE(pc.request("AT+BATGETLEVEL?\r").find("BATGETLEVEL=5"), std::string::npos);
}

}  // namespace
