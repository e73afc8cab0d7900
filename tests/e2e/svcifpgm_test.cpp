// AT+SVCIFPGM= through the real daemon on the sample handset: the 1,1 line
// of service facts, the 1,2 exchange with the companion app, and the refused
// arguments. Each 1,2 case waits at least the broadcast's two seconds, so the
// slow cases are TESTs of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "sample_phone.h"
#include "support/apps.h"
#include "support/identity.h"
#include "support/phone.h"
#include "platform/paths.h"

using namespace varn_test;

namespace {

constexpr char kOk[] = "\r\nOK\r\n";
// Has no line end of its own: the OK text that follows begins with one. A refusal is thus still
// closed by OK.
constexpr char kNg[] = "\r\n+CME ERROR:NG";
constexpr const char* kSvcFile = varn_paths::rel::kSvcStatusFile;

// The last n characters, or "NONE" when there are fewer. With n = 6, "ABCDEF" stays whole and
// "ABCDE" becomes "NONE", not a shorter text.
std::string last(const std::string& s, size_t n) { return s.size() < n ? "NONE" : s.substr(s.size() - n); }

// The 1,1 line's fields as the sample handset gives them.
struct Line {
    // The fields stand in the order in which text() prints them. "hidden" has no source in the
    // sample handset and stays "NONE" in all the cases here.
    std::string model, number, hw, pda, pda2, modem, storage, hidden = "NONE", csc, actdate, made, barcode, serial,
        identity;
    // Starts from the sample handset's values, so a case has to edit just the fields that its own
    // changes affect.
    Line() {
        const auto& h = varn_sample::sample_handset();
        model = h.model;
        number = h.phone_number;
        hw = h.hw_version;
        // The line carries the same six characters twice, so a case that changes one has to change
        // both.
        pda = pda2 = last(h.pda, 6);
        modem = last(h.modem, 6);
        storage = h.storage_version;
        csc = last(h.csc, 7);
        actdate = h.activation_date;
        made = h.manufacture_date;
        barcode = h.barcode;
        serial = h.serial;
        identity = h.imei;
    }
    // Commas part the groups and slashes part the items inside a group. The closing ",OK" belongs
    // to the line itself and comes before the separate OK reply.
    std::string text() const {
        return "+SVCIFPGM:1,1," + model + "," + number + "," + hw + "/" + pda + "/" + pda2 + "/" + modem + "/" + storage +
               "/" + hidden + "/" + csc + "," + actdate + "," + made + "/" + barcode + "/" + serial + "," + identity +
               ",OK\r\n";
    }
};

// SetUp lays out the sample handset but does not boot it. Each test changes properties and files
// first and then calls phone.boot() itself, so the daemon starts on the finished state.
class SvcIfPgm : public testing::Test {
protected:
    void SetUp() override { varn_sample::make_sample_phone(phone.root.path()); }
    // Sends a request, returns the whole reply and leaves the time it took in elapsed for the
    // tests that check the waits. The 20 second limit is well above the longest wait tested, which
    // is about 12 seconds.
    std::string ask(const std::string& request) {
        auto start = std::chrono::steady_clock::now();
        phone.peer.send(request);
        std::string out = phone.peer.reply(request, 20000ms);
        elapsed = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
        return out;
    }
    Phone phone;
    Millis elapsed{0};
};

TEST_F(SvcIfPgm, ServiceFactsOfTheSampleHandset) {
    phone.boot();
    const std::string req = "AT+SVCIFPGM=1,1\r\n";
    // Both sides go through escape() so that a mismatch prints its line ends and control bytes
    // readably.
    EXPECT_EQ(escape(ask(req)), escape(req + Line().text() + kOk));
    // Runs of commas count as one separator; white space before the word is skipped.
    EXPECT_EQ(escape(ask("AT+SVCIFPGM=,,1,,1\r")), escape("AT+SVCIFPGM=,,1,,1\r" + Line().text() + kOk));
    EXPECT_EQ(escape(ask("at+svcifpgm= 1,1\r")), escape("at+svcifpgm= 1,1\r" + Line().text() + kOk));
    // The facts come from the phone itself: no activity manager call was made for any of the three
    // requests.
    EXPECT_TRUE(read_am_journal(phone.root).empty());
}

TEST_F(SvcIfPgm, RefusedArguments) {
    phone.boot();
    // The arguments are compared as text, not as numbers: "01,1" and "1,11" are refused. White
    // space is skipped before the first argument but not before the second, so "1, 1" fails where
    // " 1,1" passes, and ",,,," style input holds separators but no argument.
    for (std::string arg : {"", "1", "1,1,1", "2,1", "1,3", "1, 1", "01,1", "1,11", ",,,"}) {
        const std::string req = "AT+SVCIFPGM=" + arg + "\r\n";
        EXPECT_EQ(escape(ask(req)), escape(req + kNg + kOk)) << arg;
    }
    // 299 bytes are parsed, 300 are refused.
    std::string req = "AT+SVCIFPGM=1,1 " + std::string(299 - 16 - 1, 'z') + "\r";
    // The text up to and including the space is 16 characters; 282 letters and the line end make
    // 299.
    ASSERT_EQ(req.size(), 299u);
    // The second argument ends at the space, so the letters after it have no effect on the answer.
    EXPECT_EQ(escape(ask(req)), escape(req + Line().text() + kOk));
    req = "AT+SVCIFPGM=1,1 " + std::string(300 - 16 - 1, 'z') + "\r";
    EXPECT_EQ(escape(ask(req)), escape(req + kNg + kOk));
    EXPECT_TRUE(phone.daemon.wait_log("size of response_buffer is larger than the length of szArg0"));
    EXPECT_TRUE(read_am_journal(phone.root).empty());
}

// Rules of the 1,1 fields, one phone per case.
struct FieldCase {
    const char* name;
    // Written over the sample handset's properties before the boot. An empty value stands for a
    // property that is not set.
    std::vector<std::pair<std::string, std::string>> props;
    std::vector<std::pair<std::string, std::string>> files;  // content "-" removes the file
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*edit)(Line&);
    const char* customer = nullptr;  // customer.xml, when the case needs its own
    RadioIdentity* ids = nullptr;
};

// GoogleTest finds this by argument type and prints the case's name in its messages instead of the
// raw bytes of the struct.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

// Takes WithParamInterface rather than TestWithParam, since SvcIfPgm already derives from
// testing::Test and a second copy of that base would be ambiguous.
class SvcField : public SvcIfPgm, public testing::WithParamInterface<FieldCase> {};

TEST_P(SvcField, Line) {
    const FieldCase& c = GetParam();
    // These changes come after SetUp has laid out the sample and before the boot, so they replace
    // its values and the daemon starts with them.
    for (const auto& [key, value] : c.props) phone.root.set_prop(key, value);
    for (const auto& [rel, content] : c.files) {
        if (content == "-") phone.root.remove(rel);
        else phone.root.write(rel, content);
    }
    if (c.customer) phone.root.write(varn_paths::rel::kCustomerFile, c.customer);
    phone.boot();
    Line want;
    c.edit(want);
    const std::string req = "AT+SVCIFPGM=1,1\r";
    EXPECT_EQ(escape(ask(req)), escape(req + want.text() + kOk));
}

// The two texts share the sales code and differ in the country, which keeps two rules apart: the
// number is grouped 3-4-4 with either, but the identity is hidden only when the country is KOREA.
constexpr char kKorea[] = "<SalesCode>KOR</SalesCode>\n<Country>KOREA</Country>\n";
constexpr char kKoreanSales[] = "<SalesCode>KOR</SalesCode>\n<Country>UK</Country>\n";
constexpr char kCtc[] = "<SalesCode>CTC</SalesCode>\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SvcField,
    testing::Values(
        FieldCase{"korean_number_3_4_4", {}, {}, [](Line& l) { l.number = "010-5123-4567"; }, kKoreanSales},
        FieldCase{"korea_hides_the_identity", {}, {},
                  [](Line& l) {
                      l.number = "010-5123-4567";
                      l.identity = "NONE";
                  },
                  kKorea},
        FieldCase{"ctc_hides_dates_barcode_serial", {{"ril.serialnumber", "SHOULDNOTSHOW"}}, {},
                  [](Line& l) { l.made = l.barcode = l.serial = "NONE"; }, kCtc},
        FieldCase{"hw_version_from_file", {{"ril.hw_ver", ""}}, {{varn_paths::rel::kHwVersionFile, "R1"}},
                  [](Line& l) { l.hw = "R1"; }},
        FieldCase{"hw_version_file_keeps_its_line_end", {{"ril.hw_ver", "NONE"}}, {{varn_paths::rel::kHwVersionFile, "REV0.4\n"}},
                  [](Line& l) { l.hw = "REV0.4\n"; }},
        FieldCase{"hw_version_nowhere", {{"ril.hw_ver", ""}}, {{varn_paths::rel::kHwVersionFile, "-"}},
                  [](Line& l) { l.hw = "NONE"; }},
        FieldCase{"short_versions",
                  {{"ro.build.PDA", "ABCDEF"}, {"ril.sw_ver", "ABCDE"}, {"ril.official_cscver", "ABCDEF"}},
                  {},
                  [](Line& l) {
                      // Six characters are just enough for the PDA version. The modem version has
                      // five where six are needed, and the CSC version six where seven are needed,
                      // so both become "NONE".
                      l.pda = l.pda2 = "ABCDEF";
                      l.modem = "NONE";
                      l.csc = "NONE";
                  }},
        FieldCase{"csc_of_seven", {{"ril.official_cscver", "ABCDEFG"}}, {}, [](Line& l) { l.csc = "ABCDEFG"; }},
        FieldCase{"nothing_set",
                  {{"ro.product.model", ""},
                   {"ro.build.PDA", ""},
                   {"ril.sw_ver", ""},
                   {"ril.official_cscver", ""},
                   {"ril.actdate", ""},
                   {"ril.manufacturedate", ""},
                   {"ril.barcode", ""},
                   {"ril.serialnumber", ""},
                   {"ro.serialno", ""},
                   {"ril.hw_ver", ""}},
                  {{varn_paths::rel::kHwVersionFile, "-"}, {varn_paths::rel::kSdVersionFile, "-"}, {varn_paths::rel::kImeiFile, "-"},
                   {varn_paths::rel::kMeidFile, "-"}, {varn_paths::rel::kEsnFile, "-"}, {varn_paths::rel::kMdnFile, "-"}},
                  [](Line& l) {
                      // The files are removed along with the properties, because some fields fall
                      // back to a file: the hardware version does so when its property is empty.
                      l.model = l.number = l.hw = l.pda = l.pda2 = l.modem = l.storage = l.csc = "NONE";
                      l.actdate = l.made = l.barcode = l.identity = "NONE";
                      // The serial number is the exception: with both of its properties empty it
                      // is a single space, not "NONE".
                      l.serial = " ";
                  }},
        FieldCase{"short_storage_version", {}, {{varn_paths::rel::kSdVersionFile, "12"}}, [](Line& l) { l.storage = "12"; }},
        FieldCase{"meid_when_no_imei", {}, {{varn_paths::rel::kImeiFile, "-"}},
                  [](Line& l) { l.identity = varn_sample::sample_handset().meid; }}),
    [](const testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

// ---- 1,2: the companion app's service data ---------------------------------

std::string data_line(const std::string& tokens) { return "+SVCIFPGM:1,2," + tokens + "\r\n"; }

TEST_F(SvcIfPgm, ServiceDataOfTheSampleApp) {
    // This is a well-formed answer of seven tokens ending in OK. If the daemon did not delete it,
    // the reply would carry "stale" instead of the sample's data.
    phone.root.write(kSvcFile, "stale,1,2,3,4,5,OK");  // deleted before the broadcast
    phone.root.set_prop("sim.app.delay_ms", "2500");   // the answer comes after the broadcast's two seconds
    phone.boot();
    const std::string req = "AT+SVCIFPGM=1,2\r\n";
    EXPECT_EQ(escape(ask(req)), escape(req + data_line(varn_sample::sample_handset().svc_if_pgm) + kOk));
    // The first try, at about two seconds, comes before the app's file is written at 2.5 seconds.
    // The next is a second later, so the answer cannot come before three.
    EXPECT_GE(elapsed, 3000ms);  // two seconds, then one-second tries until the file is there
    // Exactly one broadcast was sent: the later tries look for the file again and do not ask the
    // app again.
    EXPECT_EQ(am_args(read_am_journal(phone.root)), std::vector<std::string>{kSvcIfPgm});
    EXPECT_TRUE(phone.daemon.wait_log("open success!"));
}

struct DataCase {
    const char* name;
    const char* answer;  // sim.app.svcifpgm
    const char* tokens;  // reply tokens, nullptr: the error text
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class ServiceData : public SvcIfPgm, public testing::WithParamInterface<DataCase> {};

TEST_P(ServiceData, Reply) {
    const DataCase& c = GetParam();
    phone.root.set_prop("sim.app.svcifpgm", c.answer);
    phone.boot();
    const std::string req = "AT+SVCIFPGM=1,2\r";
    // The error text takes the place of the data line, and the same OK closes the reply in both
    // cases.
    const std::string answer = c.tokens ? data_line(c.tokens) : kNg;
    EXPECT_EQ(escape(ask(req)), escape(req + answer + kOk));
}

// An answer needs seven tokens with OK as the seventh; what follows is dropped. A -1 in the second
// place is refused even when the seventh is OK, while a -1 in the first place is ordinary data.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceData,
    testing::Values(DataCase{"plain", "a,b,c,d,e,f,OK", "a,b,c,d,e,f,OK"},
                    DataCase{"first_token_may_be_minus_one", "-1,b,c,d,e,f,OK", "-1,b,c,d,e,f,OK"},
                    DataCase{"media_scanning", "a,-1,c,d,e,f,OK", nullptr},
                    DataCase{"media_scanning_last", "a,b,c,d,e,f,-1", nullptr},
                    DataCase{"extra_token_ignored", "a,b,c,d,e,f,OK,x", "a,b,c,d,e,f,OK"},
                    DataCase{"not_ok", "a,b,c,d,e,f,NG", nullptr},
                    DataCase{"six_tokens", "a,b,c,d,e,OK", nullptr},
                    DataCase{"empty_file", "<empty>", nullptr}),
    [](const testing::TestParamInfo<DataCase>& info) { return std::string(info.param.name); });

TEST_F(SvcIfPgm, ServiceDataWithALineEndIsBroken) {
    // With an empty answer the simulated app writes no file, which leaves the writing to the
    // thread below.
    phone.root.set_prop("sim.app.svcifpgm", "");
    phone.root.set_prop("sim.app.delay_ms", "2600");
    phone.boot();
    // The app's file as a careless writer leaves it, once the daemon has
    // deleted the old one and asked the app.
    std::thread writer([&] {
        // The file must not be written any earlier, or the daemon's own deletion of the old file
        // would remove it.
        phone.daemon.wait_log("SVC_IF_PGM sending intent result", 20000ms);
        phone.root.write(kSvcFile, "a,b,c,d,e,f,OK\n");
    });
    const std::string req = "AT+SVCIFPGM=1,2\r";
    std::string got = ask(req);
    // Joined before the checks: the thread uses phone, and destroying a thread that has not been
    // joined ends the whole program.
    writer.join();
    // The seventh token is read as "OK" with the line end attached, which is not equal to "OK".
    EXPECT_EQ(escape(got), escape(req + kNg + kOk));
    EXPECT_TRUE(phone.daemon.wait_log("data file broken"));
}

TEST_F(SvcIfPgm, ServiceDataNeverWritten) {
    phone.root.set_prop("sim.app.svcifpgm", "");
    phone.boot();
    const std::string req = "AT+SVCIFPGM=1,2\r";
    EXPECT_EQ(escape(ask(req)), escape(req + kNg + kOk));
    // 2 + 10 x 1 = 12 seconds, less 100 ms of slack for the clocks.
    EXPECT_GE(elapsed, 11900ms);  // two seconds and ten one-second tries
    // The tries are numbered from 0 to 9 and each is logged once. The line end in the searched
    // text keeps a number from matching the start of a longer one.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(phone.daemon.log_count("open fail : " + std::to_string(i) + "\n"), 1u) << i;
    EXPECT_TRUE(phone.daemon.wait_log("fail to open /data/data/com.qel.android.Varn/svc_if_pgm.dat : file not exist"));
    EXPECT_FALSE(phone.root.exists(kSvcFile));
}

}  // namespace
