// AT+DEVCONINFO through the real daemon on the sample handset: the whole
// report byte for byte, the BUSY answers, and the companion app exchanges of
// the policy limit and lock state probes with their broadcasts and polls.
// Every broadcast holds the daemon two seconds: slow cases are TESTs of their
// own so that ctest runs them side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sample_phone.h"
#include "support/apps.h"
#include "support/phone.h"
#include "platform/paths.h"

using namespace varn_test;

namespace {

constexpr char kRequest[] = "AT+DEVCONINFO\r\n";
constexpr char kPrefix[] = "+DEVCONINFO: ";
constexpr char kOk[] = "\r\nOK\r\n";
constexpr const char* kLimitFile = varn_paths::rel::kLimitStatusFile;
constexpr const char* kLockFile = varn_paths::rel::kLockStatusFile;
constexpr const char* kGestureKey = varn_paths::rel::kGestureKeyFile;

// The report's elements as the sample handset gives them; a test changes
// what its case changes and compares the whole text.
struct Report {
    std::string mn, ver, hidver, network, prd, sn, un, pn, con, lock, limit;

    Report() {
        const auto& h = varn_sample::sample_handset();
        const std::string version = h.pda + "/" + h.csc + "/" + h.modem + "/" + h.contents;
        mn = "MN(" + h.model + ");";
        ver = "VER(" + version + ");";
        hidver = "HIDVER(" + version + ");";
        network = "MNC(" + h.operator_numeric.substr(3) + ");MCC(" + h.operator_numeric.substr(0, 3) + ");";
        prd = "PRD(" + h.product_code + ");";
        sn = "SN(" + h.serial + ");IMEI(" + h.imei + ");";
        un = "UN(" + h.storage_id + ");";
        pn = "PN(" + h.phone_number + ");";
        con = "CON(AT,MTP,MTP);";
        lock = "LOCK(NONE);";
        limit = "LIMIT(FALSE);";
    }
    std::string text() const {
        return mn + "BASE(QX-R4410);" + ver + hidver + network + prd + sn + un + pn + con + lock + limit +
               "SDP(RUNTIME);HVID(Data:196609,Cache:262145,System:327681)\r\n#OK#\r\n";
    }
    std::string reply() const { return kRequest + std::string(kPrefix) + text() + kOk; }
};

std::string busy_reply() { return kRequest + std::string(kPrefix) + "BUSY" + kOk; }

class DevConInfo : public testing::Test {
protected:
    void SetUp() override { varn_sample::make_sample_phone(phone.root.path()); }

    // Sends the request and collects the whole reply; the handler may take
    // several seconds before the first byte.
    std::string ask() {
        auto start = std::chrono::steady_clock::now();
        phone.peer.send(kRequest);
        std::string out = phone.peer.reply(kRequest, 20000ms);
        elapsed = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
        return out;
    }
    std::vector<std::string> journal() { return am_args(read_am_journal(phone.root)); }
    void lock_screen() { phone.root.write(kGestureKey, std::string("\x1f\x8b\x3c\x02\xaa\x51\x9e\x07", 8)); }

    Phone phone;
    Millis elapsed{0};
};

using Calls = std::vector<std::string>;

TEST_F(DevConInfo, SampleHandsetReportByteForByte) {
    phone.boot();
    Report want;
    EXPECT_EQ(escape(ask()), escape(want.reply()));
    // No screen lock: the policy question only.
    EXPECT_EQ(journal(), Calls{kGetEasStatus});
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_TRUE(phone.daemon.wait_log("[ret DEVCONINFO]" + std::string(kRequest) + kPrefix + want.text()));
}

// A report that does not fit behind the request in the 4096-byte command
// buffer is refused whole, never cut or written past the buffer.
TEST_F(DevConInfo, ReportThatDoesNotFitIsAnError) {
    phone.boot();
    const std::string request = "AT+DEVCONINFO" + std::string(3800, 'x') + "\r";
    phone.peer.send(request);
    std::string got = phone.peer.reply(request, 20000ms);
    EXPECT_EQ(escape(got), escape(request + "\r\nERROR\r\n"));
    // A shorter one still fits: the report follows it.
    const std::string fits = "AT+DEVCONINFO" + std::string(3000, 'x') + "\r";
    phone.peer.send(fits);
    got = phone.peer.reply(fits, 20000ms);
    EXPECT_EQ(escape(got), escape(fits + kPrefix + Report().text() + kOk));
}

// Causes of BUSY found before any broadcast: nothing is asked of the apps.
TEST_F(DevConInfo, NotReadyIsBusyWithoutBroadcast) {
    phone.boot();
    struct Case {
        const char* key;
        const char* value;
    };
    for (Case c : {Case{"sys.boot_completed", "0"}, Case{"sys.boot_completed", ""}, Case{"ril.sw_ver", ""},
                   Case{"ril.official_cscver", ""}}) {
        std::string kept = phone.root.prop(c.key);
        phone.root.set_prop(c.key, c.value);
        EXPECT_EQ(escape(ask()), escape(busy_reply())) << c.key << "=" << c.value;
        phone.root.set_prop(c.key, kept);
    }
    EXPECT_TRUE(phone.daemon.wait_log("boot not completed"));
    EXPECT_TRUE(journal().empty());
}

TEST_F(DevConInfo, UnreadableMountsAnswersOkAlone) {
    phone.root.remove(varn_paths::rel::kMountsFile);
    phone.boot();
    EXPECT_EQ(escape(ask()), escape(kOk));
    EXPECT_TRUE(phone.daemon.wait_log("Error opening /proc/mounts ("));
    EXPECT_TRUE(journal().empty());
}

TEST_F(DevConInfo, PolicyLimitTrue) {
    phone.root.set_prop("sim.app.limit", "True");
    phone.boot();
    Report want;
    want.limit = "LIMIT(TRUE);";
    EXPECT_EQ(escape(ask()), escape(want.reply()));
    EXPECT_EQ(journal(), Calls{kGetEasStatus});
}

TEST_F(DevConInfo, NoPolicyAnswerIsFalseAfterSixPolls) {
    phone.root.set_prop("sim.app.limit", "");  // the app does not answer
    phone.boot();
    Report want;
    EXPECT_EQ(escape(ask()), escape(want.reply()));
    EXPECT_GE(elapsed, 3700ms);  // the broadcast, then 6 x 300 ms
    EXPECT_TRUE(phone.daemon.wait_log("Can't open IT Policy file PATH"));
    EXPECT_EQ(journal(), Calls{kGetEasStatus});
}

// A stale answer with a line end is not "True": BUSY, and the lock question
// counts as outstanding, so the next report polls without asking again.
TEST_F(DevConInfo, UnclearPolicyAnswerIsBusyAndHoldsTheLockQuestion) {
    phone.root.set_prop("sim.app.limit", "");
    phone.root.write(kLimitFile, "True\n");
    lock_screen();
    phone.root.write(kLockFile, "True");
    phone.root.set_prop("sim.app.lock", "True");
    phone.boot();
    EXPECT_EQ(escape(ask()), escape(busy_reply()));
    EXPECT_EQ(journal(), Calls{kGetEasStatus});  // no lock question after BUSY
    phone.root.set_prop("sim.app.limit", "True");
    Report want;
    want.limit = "LIMIT(TRUE);";
    want.lock = "LOCK(DEVICE);";
    EXPECT_EQ(escape(ask()), escape(want.reply()));
    EXPECT_EQ(journal(), (Calls{kGetEasStatus, kGetEasStatus}));  // polled, not asked
    EXPECT_TRUE(phone.daemon.wait_log("phone_lock_status_checking(1)"));
    // The definite answer re-armed the lock question.
    EXPECT_EQ(escape(ask()), escape(want.reply()));
    EXPECT_EQ(journal(), (Calls{kGetEasStatus, kGetEasStatus, kGetEasStatus, kGetLockStatus}));
}

// "Invalid" from the policy app clears an outstanding lock question.
TEST_F(DevConInfo, InvalidPolicyAnswerRearmsTheLockQuestion) {
    lock_screen();
    phone.root.set_prop("sim.app.lock", "");
    phone.boot();
    EXPECT_EQ(escape(ask()), escape(busy_reply()));  // no lock answer: outstanding
    EXPECT_GE(elapsed, 5700ms);  // two broadcasts, then 6 x 300 ms
    EXPECT_EQ(journal(), (Calls{kGetEasStatus, kGetLockStatus}));
    phone.root.set_prop("sim.app.limit", "Invalid");
    EXPECT_EQ(escape(ask()), escape(busy_reply()));
    EXPECT_EQ(journal(), (Calls{kGetEasStatus, kGetLockStatus, kGetEasStatus}));
    phone.root.set_prop("sim.app.limit", "False");
    phone.root.set_prop("sim.app.lock", "False");
    EXPECT_EQ(escape(ask()), escape(Report().reply()));
    EXPECT_EQ(journal(), (Calls{kGetEasStatus, kGetLockStatus, kGetEasStatus, kGetEasStatus, kGetLockStatus}));
}

TEST_F(DevConInfo, EmptyKeyFilesAreNoScreenLock) {
    phone.root.write(kGestureKey, "");
    phone.root.write(varn_paths::rel::kPasswordKeyFile, "");
    phone.root.write(kLockFile, "True");
    phone.boot();
    EXPECT_EQ(escape(ask()), escape(Report().reply()));
    EXPECT_EQ(journal(), Calls{kGetEasStatus});
}

// Lock answers with a screen lock set, and the state of the lock question
// each leaves behind, seen in the next report (answered "True").
struct LockCase {
    const char* name;
    const char* answer;  // sim.app.lock ("": no answer)
    const char* lock;    // LOCK element, nullptr: BUSY
    bool outstanding;    // the next report polls without asking
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class LockAnswer : public DevConInfo, public testing::WithParamInterface<LockCase> {};

TEST_P(LockAnswer, ReportAndLockQuestion) {
    const LockCase& c = GetParam();
    phone.root.write(varn_paths::rel::kPasswordKeyFile, "8c1f0e55b0ba4e4f");
    phone.root.set_prop("sim.app.lock", c.answer);
    phone.boot();
    Report want;
    if (c.lock) {
        want.lock = c.lock;
        EXPECT_EQ(escape(ask()), escape(want.reply()));
    } else {
        EXPECT_EQ(escape(ask()), escape(busy_reply()));
    }
    std::vector<AmCall> calls = read_am_journal(phone.root);
    ASSERT_EQ(am_args(calls), (Calls{kGetEasStatus, kGetLockStatus}));
    // The policy broadcast's two seconds come first. The journal holds when
    // each `am` began, so the first one's start-up (long on a loaded machine)
    // shortens the gap: half of it still proves the wait.
    EXPECT_GE(calls[1].ms - calls[0].ms, 1000);

    phone.root.set_prop("sim.app.lock", "True");
    phone.root.write(kLockFile, "True");
    want.lock = "LOCK(DEVICE);";
    EXPECT_EQ(escape(ask()), escape(want.reply()));
    Calls next{kGetEasStatus, kGetLockStatus, kGetEasStatus};
    if (!c.outstanding) next.push_back(kGetLockStatus);
    EXPECT_EQ(journal(), next);
}

INSTANTIATE_TEST_SUITE_P(Answers, LockAnswer,
                         testing::Values(LockCase{"locked", "True", "LOCK(DEVICE);", false},
                                         LockCase{"not_locked", "False", "LOCK(NONE);", false},
                                         LockCase{"invalid", "Invalid", nullptr, false},
                                         LockCase{"unclear", "Locked", nullptr, true},
                                         LockCase{"no_answer", "", nullptr, true}),
                         [](const testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

// Rules of the identity part of the report, one phone per case.
struct RuleCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> props;
    std::vector<std::pair<std::string, std::string>> files;
    Report want;
};

Report with(void (*edit)(Report&)) {
    Report r;
    edit(r);
    return r;
}

std::string customer(const std::string& sales, const std::string& country) {
    return "<CustomerData>\n  <Country>" + country + "</Country>\n  <SalesCode>" + sales + "</SalesCode>\n</CustomerData>\n";
}

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class ReportRule : public DevConInfo, public testing::WithParamInterface<RuleCase> {};

TEST_P(ReportRule, Element) {
    const RuleCase& c = GetParam();
    for (const auto& [key, value] : c.props) phone.root.set_prop(key, value);
    for (const auto& [rel, content] : c.files) phone.root.write(rel, content);
    phone.boot();
    std::string got = ask();
    EXPECT_EQ(escape(got), escape(c.want.reply()));
    // The returned length covers the report exactly: the OK follows at once.
    EXPECT_EQ(got.size(), std::string(kRequest).size() + 13 + c.want.text().size() + 6);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportRule,
    testing::Values(
        RuleCase{"maker_prefix_with_hyphen", {{"ro.product.model", "HALDORN-AB-C123"}}, {},
                 with([](Report& r) { r.mn = "MN(AB-C123);"; })},
        RuleCase{"maker_prefix_without_hyphen", {{"ro.product.model", "HALDORNQ7"}}, {},
                 with([](Report& r) { r.mn = ""; })},
        RuleCase{"no_model", {{"ro.product.model", ""}}, {}, with([](Report& r) { r.mn = ""; })},
        RuleCase{"short_versions",
                 {{"ro.build.PDA", "A520FXXU1.CWK1"}, {"ril.sw_ver", "A520FXXU1.CWJ3"}},
                 {},
                 with([](Report& r) {
                     r.ver = "VER(QRT-A520CWK1/QRT-A520CWK1/QRT-A520CWJ3/QRT-A520CWJ3);";
                     r.hidver = "HIDVER(QRT-A520CWK1/QRT-A520CWK1/QRT-A520CWJ3/QRT-A520CWJ3);";
                 })},
        RuleCase{"short_name_of_nine",
                 {{"ro.product.model", "ABCDEFGHIJKL"}, {"ro.build.PDA", "X.CWK1"}, {"ril.sw_ver", "QRTA520S:CWJ3S7"}},
                 {},
                 with([](Report& r) {
                     r.mn = "MN(ABCDEFGHIJKL);";
                     r.ver = "VER(ABCDEFGHICWK1/ABCDEFGHICWK1/ABCDEFGHIUSCWJ3/ABCDEFGHIUSCWJ3);";
                     r.hidver = "HIDVER(ABCDEFGHICWK1/ABCDEFGHICWK1/ABCDEFGHIUSCWJ3/ABCDEFGHIUSCWJ3);";
                 })},
        RuleCase{"sprint_short_versions_and_product_code",
                 {{"ro.build.PDA", "A520.CWK1ZZ"}, {"ril.sw_ver", "A520S:CWJ3"}, {"ro.csc.sales_code", "SPR"}},
                 {{varn_paths::rel::kCustomerFile, customer("SPR", "USA")}},
                 with([](Report& r) {
                     r.ver = "VER(A520USCWK1/A520USCWK1/A520USCWJ3/A520USCWJ3);";
                     r.hidver = "HIDVER(A520USCWK1/A520USCWK1/A520USCWJ3/A520USCWJ3);";
                     r.prd = "PRD(XXXXXXXXXXXSPR);";
                 })},
        RuleCase{"korea",
                 {{"ro.product.model", "QRT-A520K"}},
                 {{varn_paths::rel::kCustomerFile, customer("KOR", "KOREA")}},
                 with([](Report& r) {
                     r.mn = "MN(QRT-A520K);";
                     r.prd = "PRD(KTF);";
                 })},
        RuleCase{"no_service", {{"ril.servicestate", "1"}}, {}, with([](Report& r) { r.network = "MNC();MCC();"; })},
        RuleCase{"short_operator", {{"gsm.operator.numeric", "45"}}, {},
                 with([](Report& r) { r.network = "MNC();MCC(45);"; })},
        RuleCase{"no_serial", {{"ril.serialnumber", ""}, {"ro.serialno", ""}}, {},
                 with([](Report& r) { r.sn = "SN( );IMEI(" + varn_sample::sample_handset().imei + ");"; })},
        RuleCase{"no_storage_chip_no_card", {}, {{varn_paths::rel::kStorageNameFile, "AJT"}, {varn_paths::rel::kMountsFile, ""}},
                 with([](Report& r) {
                     r.un = "UN();";
                     r.con = "CON(AT,MTP);";
                 })},
        RuleCase{"hidden_version_override", {}, {{varn_paths::rel::kConfigureFile, "QRTA520XXU1CWK1/OVR/QRTA520XXU1CWJ3/T\n"}},
                 with([](Report& r) { r.hidver = "HIDVER(QRTA520XXU1CWK1/OVR/QRTA520XXU1CWJ3/T);"; })}),
    [](const testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

}  // namespace
