// varn-pc check against the simulated phone (varn-sim, with this build's
// daemon) and against phones made wrong on purpose (FaultPhone in front of
// one): clean where the phone is right, in every configuration its facts
// describe, exactly the matching checks failed where it is not, skips with
// their reason on a locked or busy phone; a handset's facts file; a run that
// cannot start, starts before the phone, or is interrupted.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/unique_fd.h"
#include "sample_phone.h"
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
    // Waits for sim.tcp, which carries the port number, or for the child's early end; without the
    // waitpid, a simulator that dies at once would cost the full 20 seconds. The second look at
    // the file tells a start from a death or a timeout, and the simulator's output goes into the
    // exception.
    SimPhone() : root_(dir_.path() + "/p") {
        pid_ = start_sim({.root = root_, .log = dir_.path() + "/sim.out", .options = {"--quiet"}});
        if (!wait_until([&] { return fs::exists(root_ + "/sim.tcp") || waitpid(pid_, nullptr, WNOHANG) == pid_; },
                        20000ms) ||
            !fs::exists(root_ + "/sim.tcp"))
            throw std::runtime_error("varn-sim did not start:\n" + slurp(dir_.path() + "/sim.out"));
        port_ = std::stoi(slurp(root_ + "/sim.tcp"));
        // Read as soon as sim.tcp is there, so it has to be complete by then. Its last byte, the
        // line end, is dropped because the path goes into a command line; stoi above stops at the
        // line end by itself.
        device_ = slurp(root_ + "/sim.device");
        device_.pop_back();
    }
    ~SimPhone() {
        // SIGKILL follows only when ten seconds of SIGTERM brought no end. Both paths collect the
        // child, so it is gone before the members, the folder among them, are destroyed.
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
    // Sends one command to the running simulator, which is found by its root folder. A getprop
    // answer comes back as "OK ", the value and a line end.
    Outcome ctl(const std::string& command) const { return sh(dir(), bin_path("varn-sim") + " ctl " + root_ + " " + command); }

private:
    // Must stay ahead of root_, which is built from its path; members are destroyed in reverse
    // order, so the folder goes last.
    TempDir dir_{"vc"};
    std::string root_, device_;
    pid_t pid_ = -1;
    int port_ = -1;
};

// An empty link serves calls such as --list that need no phone. Files named in the arguments
// without a path, such as check.xml, land in `dir`.
Outcome check(const std::string& dir, const std::string& link, const std::string& args) {
    return sh(dir, bin_path("varn-pc") + " " + link + " check " + args);
}

// The ids of the result lines that begin with `word`.
Ids ids_of(const std::string& out, const std::string& word) {
    // A result line is a four-letter word, two blanks, then the id up to the next blank: "FAIL
    // battery.truth ..." gives "battery.truth" from position 6. As a set, the result ignores order
    // and would hide an id printed twice.
    Ids ids;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(word + "  ", 0) == 0) ids.insert(line.substr(6, line.find(' ', 6) - 6));
    return ids;
}

std::string line_of(const std::string& out, const std::string& id) {
    // The blank compared after the id keeps a shorter id from matching a longer one that starts
    // with it. Short lines are passed over first, since compare throws when its start lies past
    // the end. An absent id gives an empty string, in which the callers' searches find nothing and
    // so fail.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 6 && line.compare(6, id.size() + 1, id + " ") == 0) return line;
    return "";
}

// The JUnit file is what CI servers read: it must hold to the schema.
void expect_valid_junit(const std::string& dir, const std::string& file, size_t cases, size_t failures) {
    // After the schema, the counts: a case in error or skipped is part of `cases` but not of
    // `failures`. xmllint prints a line end after each count, hence the one added to the expected
    // text.
    std::string schema = std::string(VARN_SOURCE_DIR) + "/tests/support/junit.xsd";
    Outcome v = sh(dir, "xmllint --noout --schema " + schema + " " + file);
    EXPECT_EQ(v.rc, 0) << v.err << slurp(dir + "/" + file);
    EXPECT_EQ(sh(dir, "xmllint --xpath 'count(//testcase)' " + file).out, std::to_string(cases) + "\n");
    EXPECT_EQ(sh(dir, "xmllint --xpath 'count(//testcase/failure)' " + file).out, std::to_string(failures) + "\n");
}

// The checks that alter the phone and are skipped unless --allow-changes is given. The catalogue
// test holds this set to the tool's own `changes` flags, so a new changing check has to be added
// here.
const Ids kChanging{"framing.error", "control.mount-ums", "control.sync-ums", "control.restart"};

// Heading anchors of a Markdown document, as its renderers make them.
std::set<std::string> anchors(const std::string& markdown) {
    // Letters and digits are lowered, blanks and hyphens become hyphens, other characters vanish.
    // For "## Battery level?" the slug is first "-battery-level", and the final substr takes off
    // the hyphen left by the blank after the hashes.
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
        // insert reports false for an id seen before, so this fails on duplicates; the next line
        // holds each id to its group, as "battery.range" to "battery".
        EXPECT_TRUE(ids.insert(id).second) << id;
        EXPECT_EQ(id.rfind(c["group"].get<std::string>() + ".", 0), 0u) << id;
        EXPECT_TRUE(sections.count(c["section"])) << id << " names #" << c["section"];
        if (c["changes"]) changing.insert(id);
    }
    EXPECT_EQ(changing, kChanging);
    EXPECT_GE(ids.size(), 30u);

    r = check(dir.path(), "", "--list --only relay,battery.range");
    EXPECT_EQ(r.rc, 0);
    // Groups and single ids can be mixed: relay stands for its three checks, and battery.range
    // makes the fourth line.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
    // Status 2 is a usage error and 3 a run that could not start, so 2 here shows that the unknown
    // name is refused whatever the link.
    r = check(dir.path(), "--tcp :1", "--only nosuch");
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find("'nosuch'"), std::string::npos) << r.err;
    // A run that cannot start still leaves CI a report: one test case in error.
    r = check(dir.path(), "--device " + dir.path() + "/none", "--wait 1 --junit check.xml");
    EXPECT_EQ(r.rc, 3) << r.err;
    EXPECT_NE(r.err.find("waiting up to 1 s for the phone"), std::string::npos) << r.err;
    expect_valid_junit(dir.path(), "check.xml", 1, 0);
    EXPECT_EQ(sh(dir.path(), "xmllint --xpath 'count(//testcase/error)' check.xml").out, "1\n");
    EXPECT_NE(slurp(dir.path() + "/check.xml").find("cannot run: cannot open"), std::string::npos);
    r = check(dir.path(), "--tcp :1", "--only nosuch --junit check.xml");
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(slurp(dir.path() + "/check.xml").find("no check or group is called"), std::string::npos);
}

// The README's recipe as written: the phone started in the background and
// the check run at once, before the phone listens.
TEST(Check, TheRecipeWaitsForAPhoneStillStarting) {
    TempDir dir("vc");
    int port = 0;
    {
        // sin_port stays 0, so the kernel picks an unused port and getsockname tells which. The
        // socket never listens and is closed at the end of this block, which frees the number for
        // the simulator.
        UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
    }
    pid_t sim = start_sim({.root = dir.path() + "/p", .log = dir.path() + "/sim.out",
                           .options = {"--quiet", "--tcp", std::to_string(port)}});
    // Unlike SimPhone, nothing here waits for sim.tcp, as the early start is the point. The
    // battery group has three checks, hence three cases below.
    Outcome r = check(dir.path(), "--tcp :" + std::to_string(port), "--only battery --junit check-results.xml");
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    expect_valid_junit(dir.path(), "check-results.xml", 3, 0);
}

// A check run as a child whose output is read as it comes.
class RunningCheck {
public:
    // Both pipe ends are close-on-exec, and dup2 gives the child a stdout without that flag, so
    // only this copy reaches the program. The shell's exec puts varn-pc in the shell's place,
    // which makes pid_ the tool itself: the SIGINT sent later hits it and not a shell in between.
    RunningCheck(const std::string& dir, const std::string& args) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(p[1], STDOUT_FILENO);
            if (chdir(dir.c_str()) != 0) _exit(126);
            std::string line = bin_path("varn-pc") + " " + args + " 2>/dev/null";
            execl("/bin/sh", "sh", "-c", ("exec " + line).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(p[1]);
        out_.reset(p[0]);
    }
    ~RunningCheck() {
        // interrupt() sets pid_ to -1 once it has collected the child. The guard matters, as kill
        // with -1 would signal every process the user may reach.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Reads until `text` has come, within `wait`.
    bool wait_for(const std::string& text, Millis wait) {
        // text_ grows over the object's life, so text that came during an earlier wait is found at
        // once. The 100 ms poll keeps read from blocking, which lets wait_until notice its
        // deadline; a child that closed its output adds nothing more.
        return wait_until([&] {
            pollfd p{out_.get(), POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[4096];
                ssize_t n = read(out_.get(), buf, sizeof buf);
                if (n > 0) text_.append(buf, static_cast<size_t>(n));
            }
            return text_.find(text) != std::string::npos;
        }, wait);
    }
    // SIGINT, then the exit status once it ended (-1 when it did not within `wait`).
    int interrupt(Millis wait) {
        kill(pid_, SIGINT);
        // Reads on up to the summary line, so that the child cannot get stuck on a full pipe and
        // text() holds the summary for the caller. The result is not looked at: a child without a
        // summary is judged by its status below.
        wait_for("checks:", wait);
        int status = 0;
        if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, wait)) return -1;
        pid_ = -1;
        // A child killed by the signal gives -1 as well. The 130 the tests expect, 128 plus
        // SIGINT's 2, therefore shows that the tool caught the signal and exited by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& text() const { return text_; }

private:
    pid_t pid_ = -1;
    UniqueFd out_;
    std::string text_;
};

TEST(Check, AnInterruptedRunReportsWhatItDidAndLeavesThePhoneAsItWas) {
    SimPhone phone;
    std::string link = "--tcp :" + std::to_string(phone.port());
    // Interrupted while the link relays to the OBEX server (the next check's
    // request goes to the server and waits): the session is closed.
    {
        RunningCheck run(phone.dir(), link + " check --only relay.start,timing.broadcast --junit check.xml");
        ASSERT_TRUE(run.wait_for("PASS  relay.start", 20000ms)) << run.text();
        EXPECT_EQ(run.interrupt(30000ms), 130) << run.text();
        EXPECT_NE(run.text().find("SKIP  timing.broadcast"), std::string::npos) << run.text();
        // The signal came during the second check or just before it.
        EXPECT_TRUE(std::regex_search(run.text(), std::regex("2 checks: 1 passed, 0 failed, 1 skipped \\(interrupted "
                                                             "\\(Interrupt\\) after [12] of 2 checks\\)")))
            << run.text();
        // One case more than the two checks, and the next line finds a single case in error. The
        // interruption is not counted as a failure, so that number is 0.
        expect_valid_junit(phone.dir(), "check.xml", 3, 0);
        EXPECT_EQ(sh(phone.dir(), "xmllint --xpath 'count(//testcase/error)' check.xml").out, "1\n");
    }
    Outcome r = sh(phone.dir(), bin_path("varn-pc") + " " + link + " --json battery");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("left open"), std::string::npos) << r.err;
    // Interrupted in a state: the phone is put back.
    {
        RunningCheck run(phone.dir(), link + " check --only state.locked");
        // The gesture key file is the sign that state.locked has begun to change the phone; a
        // signal before that would leave nothing to put back.
        ASSERT_TRUE(wait_until([&] { return fs::exists(phone.root() + varn_paths::kGestureKeyFile); }, 20000ms));
        EXPECT_EQ(run.interrupt(30000ms), 130) << run.text();
    }
    EXPECT_FALSE(fs::exists(phone.root() + varn_paths::kGestureKeyFile));
    EXPECT_EQ(phone.ctl("getprop sim.app.lock").out, "OK False\n");
}

// The phone's facts held to the daemon's answers over configurations the
// sample handset does not have: each sales class's rules, the maker's model
// names, short versions, approved versions, a missing contents file.
TEST(Check, TheFactsAgreeWithThePhoneInEveryConfiguration) {
    SimPhone phone;
    struct Config {
        const char* name;
        const char* sales;  // the customer file's sales code, region and country
        const char* region;
        const char* country;
        std::vector<std::pair<const char*, const char*>> props;
        bool contents = true;
    };
    const Config configs[] = {
        {"Korea", "KOR", "EUR", "KOREA", {{"ro.product.model", "QRT-A520K"}}},
        {"Sprint short versions", "SPR", "EUR", "UK",
         {{"ro.product.model", "HALDORN-AB-C123"}, {"ro.build.PDA", "A520.U1CWK1"}, {"ril.sw_ver", "XXS:U1CWJ3S"}}},
        {"Verizon", "VZW", "EUR", "UK", {{"ro.csc.sales_code", "VZW"}, {"ril.sw_ver", "A520.U1CWJ3"}}},
        {"China Telecom", "CTC", "EUR", "UK", {{"ril.product_code", "Not Active"}, {"ro.product.model", "HALDORN"}}},
        {"Latin America approved", "BTU", "LA", "UK",
         {{"ril.approved_codever", "APPROVEDPDA1"}, {"ril.approved_modemver", "none"}, {"ril.approved_cscver", "CSC7"}},
         false},
    };
    const std::string customer = phone.root() + varn_paths::kCustomerFile, contents = phone.root() + varn_paths::kContentsFile;
    const std::string original = slurp(customer), original_contents = slurp(contents);
    for (const Config& cfg : configs) {
        // The old values are kept so that each configuration starts from the sample handset's;
        // otherwise the model or versions of one would leak into the next.
        std::map<std::string, std::string> before;
        for (auto& [k, v] : cfg.props) {
            std::string was = phone.ctl(std::string("getprop ") + k).out;
            // Cuts "OK " in front and the line end behind: an answer of "OK BTU" and a line end
            // has 7 characters, and substr(3, 3) leaves "BTU".
            before[k] = was.substr(3, was.size() - 4);
            ASSERT_EQ(phone.ctl(std::string("setprop ") + k + " " + v).rc, 0);
        }
        // Replaces the whole customer file with just these three tags. The temporary stream closes
        // at the end of the statement, so the text is in the file before the check runs.
        std::ofstream(customer) << "<SalesCode>" << cfg.sales << "</SalesCode>\n<Region>" << cfg.region
                                << "</Region>\n<Country>" << cfg.country << "</Country>\n";
        if (!cfg.contents) fs::remove(contents);
        Outcome r = check(phone.dir(), "--tcp :" + std::to_string(phone.port()),
                          "--only report.truth,service.truth,identity.truth");
        EXPECT_EQ(r.rc, 0) << cfg.name << "\n" << r.out << r.err;
        EXPECT_EQ(ids_of(r.out, "PASS"), (Ids{"report.truth", "service.truth", "identity.truth"})) << cfg.name << "\n" << r.out;
        for (auto& [k, v] : before) phone.ctl("setprop " + k + " " + v);
        std::ofstream(customer) << original;
        // Opening for output creates the file again where the configuration had removed it.
        std::ofstream(contents) << original_contents;
    }
}

// A handset with a facts file: what it names is held, the rest stays a form check.
TEST(Check, AFactsFileHoldsAHandsetToWhatItNames) {
    SimPhone phone;
    FaultPhone wrong("battery-step", phone.port());  // no simulated phone behind this port, as for a handset
    const auto& h = varn_sample::sample_handset();
    // `charge` is a range with both ends at 85, so a different level breaks it.
    std::ofstream(phone.dir() + "/facts.json")
        << "{\"model\": \"" << h.model << "\", \"serial\": \"" << root_serial(phone.root()) << "\", \"imei\": \""
        << h.imei << "\", \"esn\": \"" << h.esn << "\", \"charge\": [85, 85]}";
    std::string link = "--tcp :" + std::to_string(wrong.port());
    Outcome r = check(phone.dir(), link, "--only battery,identity,report,state.battery --facts facts.json");
    // The level from the faulty link passes the format and range checks, so only the comparison
    // with `charge` catches it.
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    EXPECT_EQ(ids_of(r.out, "FAIL"), Ids{"battery.truth"}) << r.out;
    EXPECT_EQ(ids_of(r.out, "SKIP"), Ids{"state.battery"}) << r.out;
    EXPECT_NE(line_of(r.out, "state.battery").find("needs a simulated phone"), std::string::npos) << r.out;
    // Without facts the same run knows only the forms.
    r = check(phone.dir(), link, "--only battery,identity,report");
    // The same wrong level gives status 0 here: battery.truth has nothing to compare it with and
    // is skipped, and skips do not fail a run.
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(ids_of(r.out, "SKIP"), (Ids{"battery.truth", "identity.truth", "report.truth"})) << r.out;
    EXPECT_NE(line_of(r.out, "report.truth").find("no facts of the phone"), std::string::npos) << r.out;
    // A facts file with a word it does not know is a usage error.
    std::ofstream(phone.dir() + "/bad.json") << "{\"modle\": \"x\"}";
    r = check(phone.dir(), link, "--facts bad.json");
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find("unknown fact \"modle\""), std::string::npos) << r.err;
}

TEST(Check, CleanOnTheSimulatedPhone) {
    SimPhone phone;
    Outcome r = check(phone.dir(), "--tcp :" + std::to_string(phone.port()), "--json --junit check.xml");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    // The pairing advice goes to stderr, as stdout has to stay one JSON document for the parse
    // below.
    EXPECT_NE(r.err.find("pair this PC again"), std::string::npos) << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out);
    size_t n = 0;
    for (const auto& res : doc["results"]) {
        ++n;
        std::string id = res["id"];
        // Without --allow-changes the changing checks are skipped, each naming the option in its
        // detail; the others must pass. n counts both kinds and is the number of JUnit cases too.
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
    // These two files show that the daemon acted on the requests and did not just answer them.
    EXPECT_NE(slurp(phone.root() + varn_paths::kDeviceDescriptionFile).find("[HandsetWarden Info]"), std::string::npos);
    EXPECT_NE(slurp(phone.root() + varn_paths::kRebootRecord).find("download"), std::string::npos);
}

TEST(Check, ALockedBusyPhoneGivesSkipsWithTheirReason) {
    SimPhone phone;
    ASSERT_EQ(phone.ctl("setprop sys.boot_completed 0").rc, 0);
    ASSERT_EQ(phone.ctl("lock locked").rc, 0);
    Outcome r = check(phone.dir(), "--tcp :" + std::to_string(phone.port()), "--wait 3 --only report,pairing");
    // Skips leave the status at 0. pairing.auth-wrong passes even in this state, so a wrong key is
    // still judged while the phone is locked.
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(ids_of(r.out, "SKIP"), (Ids{"report.busy", "report.order", "report.values", "report.truth",
                                          "pairing.devauth", "pairing.certkey", "pairing.auth-good", "pairing.auth-stale"}))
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
    // battery.truth is among the failures although this run names no facts: a link that answers
    // nothing fails each chosen check and is not a reason to skip.
    Ids all{"battery.format", "battery.range", "battery.truth", "relay.start", "relay.disconnect", "relay.return"}, failed;
    for (const auto& res : doc["results"]) {
        if (res["status"] == "fail") failed.insert(res["id"].get<std::string>());
        EXPECT_NE(res["detail"].get<std::string>().find("the phone serves no AT request on this link"), std::string::npos)
            << res;
    }
    EXPECT_EQ(failed, all) << r.out;
    // The error object stands beside the results when checks fail; the clean run above has none.
    EXPECT_EQ(doc["error"]["code"], "failed") << r.out;
    EXPECT_EQ(doc["error"]["message"], "6 of 6 checks failed") << r.out;
    expect_valid_junit(phone.dir(), "check.xml", all.size(), all.size());
}

// `failing` is compared for equality with the FAIL lines, so it has to name every check within
// `only` that the fault upsets, and no other.
struct FaultCase {
    const char* fault;
    const char* only;  // the groups and checks that catch it
    Ids failing;
};

// gtest finds this through the argument's type, so it must stay in FaultCase's namespace; a
// failing case then shows its fault name in place of raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.fault; }

class CheckFault : public testing::TestWithParam<FaultCase> {};

// Each fault against the checks that catch it, with the simulated phone's
// facts and states behind the faulty link: exactly those checks fail, each
// with the bytes or times it saw; every other check of the run passes.
TEST_P(CheckFault, CaughtByExactlyItsChecks) {
    SimPhone phone;
    FaultPhone wrong(GetParam().fault, phone.port(), phone.root());
    // The port belongs to the faulty link, so --sim-root has to tell the tool which simulated
    // phone stands behind it.
    Outcome r = check(phone.dir(), "--tcp :" + std::to_string(wrong.port()),
                      std::string("--only ") + GetParam().only + " --sim-root " + phone.root() + " --junit check.xml");
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    EXPECT_EQ(ids_of(r.out, "FAIL"), GetParam().failing) << r.out;
    for (const std::string& id : GetParam().failing) {
        std::string line = line_of(r.out, id);
        // Each failing check's line has to end in both quoted texts; a missing line is empty and
        // fails here too.
        EXPECT_TRUE(std::regex_search(line, std::regex("expected \".*\", received \".*\"$"))) << line;
    }
    Ids skipped = ids_of(r.out, "SKIP");
    // The run lacks --allow-changes, so a group such as framing brings a skipped framing.error; a
    // skip of another check is an error.
    for (const std::string& id : skipped) EXPECT_TRUE(kChanging.count(id)) << id << "\n" << r.out;
    expect_valid_junit(phone.dir(), "check.xml", ids_of(r.out, "PASS").size() + GetParam().failing.size() + skipped.size(),
                       GetParam().failing.size());
    // The run put the phone back as it was.
    EXPECT_EQ(phone.ctl("getprop sim.app.lock").out, "OK False\n");
    EXPECT_EQ(phone.ctl("getprop sim.app.limit").out, "OK False\n");
    EXPECT_EQ(slurp(phone.root() + varn_paths::kBatteryCapacityFile), "85\n");
    EXPECT_FALSE(fs::exists(phone.root() + varn_paths::kGestureKeyFile));
}

// Neighbouring faults mark each other's limits: `battery` breaks the range and the truth, while
// `battery-step` stays in range and is caught by battery.truth and state.battery. Fault names must
// differ, since they become test names.
INSTANTIATE_TEST_SUITE_P(
    Faults, CheckFault,
    testing::Values(FaultCase{"framing", "framing,input", {"framing.ok-alone", "input.case"}},
                    FaultCase{"order", "report", {"report.order", "report.truth"}},
                    FaultCase{"battery", "battery", {"battery.range", "battery.truth"}},
                    FaultCase{"profile", "profile", {"profile.transfer", "profile.truth"}},
                    FaultCase{"auth", "pairing", {"pairing.auth-wrong", "pairing.auth-stale"}},
                    FaultCase{"relay", "relay", {"relay.return"}},
                    FaultCase{"error-framing", "state.wireless", {"state.wireless"}},
                    FaultCase{"broadcast-wait", "timing.broadcast,timing.report", {"timing.broadcast", "timing.report"}},
                    FaultCase{"control-byte", "report", {"report.values", "report.truth"}},
                    FaultCase{"config-short", "service", {"service.truth"}},
                    FaultCase{"catalogue-default", "profile", {"profile.truth"}},
                    FaultCase{"profile-short", "profile", {"profile.truth"}},
                    FaultCase{"battery-step", "battery,state.battery", {"battery.truth", "state.battery"}},
                    FaultCase{"service-ng", "service", {"service.data"}},
                    FaultCase{"lock-inverted", "state.locked", {"state.locked"}},
                    FaultCase{"pairing-locked", "state.locked", {"state.locked"}},
                    FaultCase{"battery-default", "state.battery", {"state.battery"}}),
    [](const testing::TestParamInfo<FaultCase>& p) {
        std::string name = p.param.fault;
        // gtest takes letters, digits and underscores in these names, so "battery-step" becomes
        // "battery_step".
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace
