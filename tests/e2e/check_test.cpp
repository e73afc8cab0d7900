// varn-pc check against the simulated phone (varn-sim, with this build's
// daemon) and against phones made wrong on purpose (FaultPhone in front of
// one): clean where the phone is right, exactly the matching checks failed
// where it is not, skips with their reason on a locked or busy phone.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/fault_phone.h"
#include "support/isolate.h"
#include "support/phone.h"
#include "support/programs.h"
#include "platform/paths.h"

using namespace varn_test;
namespace fs = std::filesystem;
using Ids = std::set<std::string>;

namespace {

// A shell command line run in `dir`, its output kept.
Outcome sh(const std::string& dir, const std::string& cmd) { return run_shell(dir, cmd); }

// A running varn-sim, this build's daemon inside, its PC end on a TCP port.
class SimPhone {
public:
    SimPhone() : root_(dir_.path() + "/p") {
        pid_ = start_sim({.root = root_, .log = dir_.path() + "/sim.out", .options = {"--quiet"}});
        if (!wait_until([&] { return fs::exists(root_ + "/sim.tcp") || waitpid(pid_, nullptr, WNOHANG) == pid_; },
                        20000ms) ||
            !fs::exists(root_ + "/sim.tcp"))
            throw std::runtime_error("varn-sim did not start:\n" + slurp(dir_.path() + "/sim.out"));
        port_ = std::stoi(slurp(root_ + "/sim.tcp"));
        device_ = slurp(root_ + "/sim.device");
        device_.pop_back();
    }
    ~SimPhone() {
        kill(pid_, SIGTERM);
        if (!wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10000ms)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    int port() const { return port_; }
    const std::string& device() const { return device_; }
    const std::string& root() const { return root_; }
    const std::string& dir() const { return dir_.path(); }
    Outcome ctl(const std::string& command) const { return sh(dir(), bin_path("varn-sim") + " ctl " + root_ + " " + command); }

private:
    TempDir dir_{"vc"};
    std::string root_, device_;
    pid_t pid_ = -1;
    int port_ = -1;
};

Outcome check(const std::string& dir, const std::string& link, const std::string& args) {
    return sh(dir, bin_path("varn-pc") + " " + link + " check " + args);
}

// The ids of the result lines that begin with `word`.
Ids ids_of(const std::string& out, const std::string& word) {
    Ids ids;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(word + "  ", 0) == 0) ids.insert(line.substr(6, line.find(' ', 6) - 6));
    return ids;
}

std::string line_of(const std::string& out, const std::string& id) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 6 && line.compare(6, id.size() + 1, id + " ") == 0) return line;
    return "";
}

// The JUnit file is what CI servers read: it must hold to the schema.
void expect_valid_junit(const std::string& dir, const std::string& file, size_t cases, size_t failures) {
    std::string schema = std::string(VARN_SOURCE_DIR) + "/tests/support/junit.xsd";
    Outcome v = sh(dir, "xmllint --noout --schema " + schema + " " + file);
    EXPECT_EQ(v.rc, 0) << v.err << slurp(dir + "/" + file);
    EXPECT_EQ(sh(dir, "xmllint --xpath 'count(//testcase)' " + file).out, std::to_string(cases) + "\n");
    EXPECT_EQ(sh(dir, "xmllint --xpath 'count(//testcase/failure)' " + file).out, std::to_string(failures) + "\n");
}

const Ids kChanging{"framing.error", "control.mount-ums", "control.sync-ums", "control.restart"};

// Heading anchors of a Markdown document, as its renderers make them.
std::set<std::string> anchors(const std::string& markdown) {
    std::set<std::string> out;
    std::istringstream lines(markdown);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("#", 0) != 0) continue;
        std::string title = line.substr(line.find_first_not_of('#')), slug;
        for (char c : title) {
            if (isalnum(static_cast<unsigned char>(c))) slug += static_cast<char>(tolower(static_cast<unsigned char>(c)));
            else if (c == ' ' || c == '-') slug += '-';
        }
        out.insert(slug.substr(slug.find_first_not_of('-')));
    }
    return out;
}

TEST(CheckCatalogue, EveryCheckNamesASectionOfTheProtocolDocument) {
    TempDir dir("vc");
    Outcome r = check(dir.path(), "", "--list --json");
    ASSERT_EQ(r.rc, 0) << r.err;
    nlohmann::json list = nlohmann::json::parse(r.out)["checks"];
    std::set<std::string> sections = anchors(slurp(std::string(VARN_SOURCE_DIR) + "/docs/PROTOCOL.md"));
    Ids ids, changing;
    for (const auto& c : list) {
        std::string id = c["id"];
        EXPECT_TRUE(ids.insert(id).second) << id;
        EXPECT_EQ(id.rfind(c["group"].get<std::string>() + ".", 0), 0u) << id;
        EXPECT_TRUE(sections.count(c["section"])) << id << " names #" << c["section"];
        if (c["changes"]) changing.insert(id);
    }
    EXPECT_EQ(changing, kChanging);
    EXPECT_GE(ids.size(), 30u);

    r = check(dir.path(), "", "--list --only relay,battery.range");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
    r = check(dir.path(), "--tcp :1", "--only nosuch");
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find("'nosuch'"), std::string::npos) << r.err;
    EXPECT_EQ(check(dir.path(), "--device " + dir.path() + "/none", "").rc, 3);
}

TEST(Check, CleanOnTheSimulatedPhone) {
    SimPhone phone;
    Outcome r = check(phone.dir(), "--tcp :" + std::to_string(phone.port()), "--json --junit check.xml");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("pair this PC again"), std::string::npos) << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out);
    size_t n = 0;
    for (const auto& res : doc["results"]) {
        ++n;
        std::string id = res["id"];
        if (kChanging.count(id)) {
            EXPECT_EQ(res["status"], "skip") << id;
            EXPECT_NE(res["detail"].get<std::string>().find("--allow-changes"), std::string::npos) << id;
        } else {
            EXPECT_EQ(res["status"], "pass") << id << ": " << res["detail"];
        }
    }
    EXPECT_EQ(doc["summary"]["total"], n);
    EXPECT_EQ(doc["summary"]["failed"], 0);
    EXPECT_EQ(doc["summary"]["skipped"], kChanging.size());
    EXPECT_FALSE(doc.contains("error"));
    expect_valid_junit(phone.dir(), "check.xml", n, 0);
}

TEST(Check, ChangesRunOnlyWhenAllowedAndPassOverTheSerialDevice) {
    SimPhone phone;
    // The wireless link is up: ATZ is refused, which shows the ERROR framing.
    fs::create_directories(phone.root() + varn_paths::kWifiFolder);
    std::ofstream(phone.root() + varn_paths::kWifiStatusFile).close();
    Outcome r = check(phone.dir(), "--device " + phone.device(), "--allow-changes --only framing,control");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(ids_of(r.out, "PASS"),
              (Ids{"framing.text", "framing.ok-alone", "framing.error", "control.sync-ums-refused", "control.mount-ums",
                   "control.sync-ums", "control.restart"}))
        << r.out;
    EXPECT_NE(r.out.find("7 checks: 7 passed, 0 failed, 0 skipped"), std::string::npos) << r.out;
    EXPECT_NE(line_of(r.out, "framing.error").find("echo and ERROR, nothing after it"), std::string::npos) << r.out;
    EXPECT_NE(slurp(phone.root() + varn_paths::kDeviceDescriptionFile).find("[HandsetWarden Info]"), std::string::npos);
    EXPECT_NE(slurp(phone.root() + varn_paths::kRebootRecord).find("download"), std::string::npos);
}

TEST(Check, ALockedBusyPhoneGivesSkipsWithTheirReason) {
    SimPhone phone;
    ASSERT_EQ(phone.ctl("setprop sys.boot_completed 0").rc, 0);
    ASSERT_EQ(phone.ctl("lock locked").rc, 0);
    Outcome r = check(phone.dir(), "--tcp :" + std::to_string(phone.port()), "--wait 3 --only report,pairing");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(ids_of(r.out, "SKIP"), (Ids{"report.busy", "report.order", "report.values", "pairing.devauth",
                                          "pairing.certkey", "pairing.auth-good", "pairing.auth-stale"}))
        << r.out;
    EXPECT_EQ(ids_of(r.out, "PASS"), Ids{"pairing.auth-wrong"}) << r.out;
    EXPECT_NE(line_of(r.out, "report.busy").find("answered BUSY for 3 s"), std::string::npos) << r.out;
    EXPECT_NE(line_of(r.out, "report.values").find("answered BUSY"), std::string::npos) << r.out;
    EXPECT_NE(line_of(r.out, "pairing.devauth").find("the phone is locked: AT+DEVAUTH answered WAIT"),
              std::string::npos)
        << r.out;
    EXPECT_NE(line_of(r.out, "pairing.auth-stale").find("locked"), std::string::npos) << r.out;
}

TEST(Check, ASilentPhoneFailsEveryCheckWithTheReasonInBoundedTime) {
    SimPhone phone;
    FaultPhone silent("silent", phone.port());
    Outcome r = check(phone.dir(), "--tcp :" + std::to_string(silent.port()),
                      "--only battery,relay --junit check.xml --json");
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out);
    Ids all{"battery.format", "battery.range", "relay.start", "relay.disconnect", "relay.return"}, failed;
    for (const auto& res : doc["results"]) {
        if (res["status"] == "fail") failed.insert(res["id"].get<std::string>());
        EXPECT_NE(res["detail"].get<std::string>().find("the phone serves no AT request on this link"), std::string::npos)
            << res;
    }
    EXPECT_EQ(failed, all) << r.out;
    EXPECT_EQ(doc["error"]["code"], "failed") << r.out;
    EXPECT_EQ(doc["error"]["message"], "5 of 5 checks failed") << r.out;
    expect_valid_junit(phone.dir(), "check.xml", all.size(), all.size());
}

struct FaultCase {
    const char* fault;
    Ids failing;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.fault; }

class CheckFault : public testing::TestWithParam<FaultCase> {};

TEST_P(CheckFault, CaughtByExactlyItsChecks) {
    SimPhone phone;
    FaultPhone wrong(GetParam().fault, phone.port());
    Outcome r = check(phone.dir(), "--tcp :" + std::to_string(wrong.port()), "--junit check.xml");
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    EXPECT_EQ(ids_of(r.out, "FAIL"), GetParam().failing) << r.out;
    for (const std::string& id : GetParam().failing) {
        std::string line = line_of(r.out, id);
        EXPECT_TRUE(std::regex_search(line, std::regex("expected \".*\", received \".*\"$"))) << line;
    }
    EXPECT_EQ(ids_of(r.out, "SKIP"), kChanging) << r.out;
    expect_valid_junit(phone.dir(), "check.xml", ids_of(r.out, "PASS").size() + GetParam().failing.size() + kChanging.size(),
                       GetParam().failing.size());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CheckFault,
    testing::Values(FaultCase{"framing", {"framing.ok-alone", "input.case"}}, FaultCase{"order", {"report.order"}},
                    FaultCase{"battery", {"battery.range"}}, FaultCase{"profile", {"profile.transfer"}},
                    FaultCase{"auth", {"pairing.auth-wrong", "pairing.auth-stale"}},
                    FaultCase{"relay", {"relay.return"}}),
    [](const testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.fault); });

}  // namespace
