// varn-pc against hostile phones (the fault phone's hostile modes in front
// of a simulated phone, and a simulated phone whose data-router peer is
// stopped): every sub-command ends, prints nothing a terminal would act on,
// keeps its messages short, and says what went wrong.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "pc_hostile.h"

namespace {

using namespace pc_hostile;

// Well past what a run may take (its time-out and the closing of a
// session), for a busy machine: a run still going then is hung.
constexpr std::chrono::seconds kBound(kTimeoutS + kClosingS + 45);
// The longest line on standard error: an escaped excerpt and the words around it.
constexpr size_t kLongestLine = 400;

int port_of(const SimPhone& phone) { return std::stoi(phone.tcp().substr(1)); }

// What every run must hold to, whatever the phone did.
void expect_contained(const PcRun& r, bool json) {
    EXPECT_FALSE(r.killed) << "still running after " << kBound.count() << " s";
    EXPECT_GE(r.rc, 0);
    EXPECT_LT(r.rc, 8) << "not one of the documented exit codes";
    EXPECT_EQ(terminal_hazard(r.err), "") << r.err.substr(0, 2000);
    EXPECT_LE(longest_line(r.err), kLongestLine) << r.err.substr(0, 2000);
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err.substr(0, 4000);
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err.substr(0, 4000);
    if (!json) {
        EXPECT_EQ(terminal_hazard(r.out), "") << r.out.substr(0, 2000);
        return;
    }
    // One JSON object, escaped by JSON's rules: no control byte but its line end.
    Json j = Json::parse(r.out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.out.substr(0, 2000);
    for (size_t i = 0; i + 1 < r.out.size(); ++i)
        ASSERT_GE(static_cast<unsigned char>(r.out[i]), 0x20) << "at byte " << i;
}

class PcHostile : public testing::TestWithParam<Case> {};

TEST_P(PcHostile, EndsEscapedAndBrief) {
    const Case& c = GetParam();
    SimPhone phone;
    prepare(phone);
    FaultPhone hostile(c.mode, port_of(phone));
    PcRun r = run_pc(phone, case_args(c, hostile.port()), kBound);
    expect_contained(r, c.json);
    // Nothing but what the commands write lands in the folder: no name from
    // a listing is taken for a path.
    for (const auto& e : fs::directory_iterator(phone.dir())) {
        std::string n = e.path().filename().string();
        EXPECT_TRUE(n == "p" || n == "cfg" || n == "run" || n == "lsan.supp" || n == "sim.out" ||
                    n.rfind("hostile.", 0) == 0 || n == "memo.xml" || n == "note.txt")
            << "unexpected file " << testing::PrintToString(n);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PcHostile, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& i) { return i.param.name(); });

// The phone's texts arrive escaped, and whole: each control byte shown as
// \xHH, the printable rest as it came; --json keeps the bytes by its own rules.
TEST(PcHostileText, ThePhonesTextIsShownEscaped) {
    SimPhone phone;
    FaultPhone hostile("escapes", port_of(phone));
    std::string link = " --tcp :" + std::to_string(hostile.port()) + " ";
    const std::string shown = "\\x1b]0;owned\\x07\\x1b[2J\\x1b[H\\x1b]52;c;b3duZWQ=\\x07\\x9b31m\\xc2\\x9b7m\\x08\\x7f\\xff\\xfe!";
    struct {
        const char* args;
        int rc;
        const char* where;  // the output the text is shown on
    } cases[] = {
        {"info", 0, "out"}, {"service 1,1", 0, "out"}, {"profiles", 0, "out"}, {"battery", 1, "err"},
    };
    for (const auto& k : cases) {
        Outcome o = phone.sh(bin_path("varn-pc") + link + k.args);
        EXPECT_EQ(o.rc, k.rc) << k.args << "\n" << o.err;
        const std::string& text = std::string(k.where) == "out" ? o.out : o.err;
        EXPECT_NE(text.find(shown), std::string::npos) << k.args << ":\n" << text;
    }
    // The storage table splits the text at its ';'.
    Outcome st = phone.sh(bin_path("varn-pc") + link + "storage");
    EXPECT_EQ(st.rc, 0) << st.err;
    EXPECT_NE(st.out.find("owned\\x07\\x1b[2J\\x1b[H\\x1b]52"), std::string::npos) << st.out;
    Outcome j = phone.sh(bin_path("varn-pc") + link + "--json info");
    ASSERT_EQ(j.rc, 0) << j.err;
    EXPECT_EQ(json_of(j)["model"].get<std::string>().rfind("\x1b]0;owned\a\x1b[2J", 0), 0u) << j.out;
}

TEST(PcHostileListing, NamesAreShownEscapedAndNeverTakenForPaths) {
    SimPhone phone;
    FaultPhone hostile("hostile-listing", port_of(phone));
    Outcome o = phone.sh(bin_path("varn-pc") + " --tcp :" + std::to_string(hostile.port()) + " sync --list");
    ASSERT_EQ(o.rc, 0) << o.err;
    for (const char* name : {"\\x1b]0;owned\\x07title.txt", "line\\r\\nbreak.txt", "c1\\xc2\\x9b31mred.txt",
                             "eight-bit\\x9b31m.txt", "not-utf8\\xff\\xfe.txt", "../../../../etc/passwd",
                             "back\\\\slash.txt", "\\x1b[31mred\\x1b[0m/"})
        EXPECT_NE(o.out.find(name), std::string::npos) << name << " in\n" << o.out;
}

// Limits that fit the protocol, each a clear error: a profile bigger than a
// definition file is, a listing without end.
TEST(PcHostileLimits, APhoneAnnouncingTooMuchIsRefusedWithItsSize) {
    struct {
        const char* mode;
        const char* args;
        int rc;
        const char* says;
    } cases[] = {
        {"huge-profile", "pull Memo -o memo.xml", 1, "announces 2147483647 bytes for 'Memo', more than the 1048576"},
        {"endless-get", "sync --list", 1, "folder listing: longer than 1 MiB"},
        {"flood-reply", "battery", 1, "the reply runs past 4102 bytes"},
        {"flood-after", "raw 'AT+BATGETLEVEL?\\r'", 1, "the reply runs past 69637 bytes"},
    };
    for (const auto& k : cases) {
        SimPhone phone;
        FaultPhone hostile(k.mode, port_of(phone));
        Outcome o = phone.sh(bin_path("varn-pc") + " --tcp :" + std::to_string(hostile.port()) + " --timeout 20 " + k.args);
        EXPECT_EQ(o.rc, k.rc) << k.mode << " " << k.args << "\n" << o.err;
        EXPECT_NE(o.err.find(k.says), std::string::npos) << k.mode << " " << k.args << "\n" << o.err;
        EXPECT_LE(longest_line(o.err), kLongestLine) << o.err;
        EXPECT_FALSE(fs::exists(phone.dir() + "/memo.xml"));
    }
}

// A data-router peer that takes nothing: the command ends at its time-out,
// whether its writes found the pty full ("the link is stalled") or its
// probe went in and nothing came back (a unit test blocks the write itself).
class PcHostileStalledPeer : public testing::TestWithParam<Command> {};

TEST_P(PcHostileStalledPeer, WritesToThePtyEndAtTheTimeOut) {
    SimPhone phone;
    prepare(phone);
    StoppedPeer stopped(phone);
    ASSERT_TRUE(stopped.stopped());
    std::vector<std::string> args{"--sim", phone.root(), "--timeout", std::to_string(kTimeoutS)};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    PcRun r = run_pc(phone, args, kBound);
    expect_contained(r, false);
    EXPECT_NE(r.rc, 0) << r.out;
    EXPECT_TRUE(r.err.find("the link is stalled") != std::string::npos ||
                r.err.find("no complete answer in time") != std::string::npos ||
                r.err.find("time-out") != std::string::npos)
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(Commands, PcHostileStalledPeer, testing::ValuesIn(commands()),
                         [](const testing::TestParamInfo<Command>& i) { return std::string(i.param.name); });

}  // namespace
