// Customer configuration and firmware version strings, read from a phone root.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "info/info.h"
#include "platform/phone_root.h"
#include "support/phone.h"
#include "platform/paths.h"

namespace {

// Checks how customer settings, the category list and the two version strings are read from files
// and properties. Each test gets its own phone root, fills it through relative paths and property
// names, then calls the info functions, which find it through VARN_ROOT. The sales, region and
// country globals outlive a test, and the region also changes the software version, so tests that
// depend on a global set it first. Buffers are filled with known bytes beforehand to show what was
// written and what was left alone.
constexpr const char* kCustomer = varn_paths::rel::kCustomerFile;
constexpr const char* kFeature = varn_paths::rel::kFeatureFile;

class InfoRoot : public testing::Test {
protected:
    // VARN_ROOT is set before phone_root_init, with overwrite on, because an earlier test in the
    // process may have left its own root there. A failed ASSERT in SetUp makes gtest skip the test
    // body.
    void SetUp() override {
        setenv("VARN_ROOT", root.path().c_str(), 1);
        ASSERT_EQ(phone_root_init(false), 0);
    }
    // gtest builds a new fixture object for each test, so files and properties written by one case
    // are not there for the next.
    varn_test::PhoneRoot root;
};

struct CustomerCase {
    const char* name;
    std::string file;
    int32_t sales, region, country;
};

// InfoRoot already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CustomerFile : public InfoRoot, public testing::WithParamInterface<CustomerCase> {};

TEST_P(CustomerFile, SetsTheThreeGlobals) {
    const CustomerCase& c = GetParam();
    root.write(kCustomer, c.file);
    // No case expects -7, so a global that init_Feature leaves unwritten fails its check.
    gSalescode = gRegioncode = gCountrycode = -7;  // every call rewrites all three
    init_Feature();
    EXPECT_EQ(gSalescode, c.sales);
    EXPECT_EQ(gRegioncode, c.region);
    EXPECT_EQ(gCountrycode, c.country);
}

// Puts both tags and the value on one line, which the reader needs to find a value: line("Region",
// "LA") gives "<Region>LA</Region>" and a line end.
std::string line(const char* tag, const std::string& value) {
    return std::string("<") + tag + ">" + value + "</" + tag + ">\n";
}

// Long lines are read in pieces of 1023 characters. After 1020 spaces only "<Sa" fits into the
// first piece, so neither piece holds the whole opening tag and the value is missed.
const std::string kPad1020(1020, ' ');
// These spaces fill the first piece exactly, so the tag starts the second piece and is found.
const std::string kPad1023(1023, ' ');

// Values must match exactly, in case and in spaces. The first line holding the opening tag settles
// the search, even when its value is empty or its closing tag is missing: in tag_split_over_lines
// the later VZW line is not used and the sales code stays 0. A match on an unlisted value also
// gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CustomerFile,
    testing::Values(
        CustomerCase{"kor", "<CustomerData>\n  " + line("SalesCode", "KOR") + "  " + line("Country", "KOREA"), 1, 0, 1},
        CustomerCase{"lower_kor", line("SalesCode", "kor"), 0, 0, 0},
        CustomerCase{"leading_space", line("SalesCode", " KOR"), 0, 0, 0},
        CustomerCase{"trailing_space", line("SalesCode", "KOR "), 0, 0, 0},
        CustomerCase{"vzw", line("SalesCode", "VZW"), 2, 0, 0},
        CustomerCase{"spr", line("SalesCode", "SPR"), 3, 0, 0},
        CustomerCase{"xas", line("SalesCode", "XAS"), 3, 0, 0},
        CustomerCase{"bst", line("SalesCode", "BST"), 3, 0, 0},
        CustomerCase{"vmu", line("SalesCode", "VMU"), 3, 0, 0},
        CustomerCase{"ctc", line("SalesCode", "CTC"), 4, 0, 0},
        CustomerCase{"usc", line("SalesCode", "USC"), 101, 0, 0},
        CustomerCase{"mtr", line("SalesCode", "MTR"), 102, 0, 0},
        CustomerCase{"cri", line("SalesCode", "CRI"), 103, 0, 0},
        CustomerCase{"xar", line("SalesCode", "XAR"), 104, 0, 0},
        CustomerCase{"tfn", line("SalesCode", "TFN"), 105, 0, 0},
        CustomerCase{"unknown", line("SalesCode", "XEF"), 0, 0, 0},
        CustomerCase{"region_la", line("Region", "LA") + line("SalesCode", "TFN"), 105, 1, 0},
        CustomerCase{"region_lat", line("Region", "LAT"), 0, 0, 0},
        CustomerCase{"region_lower", line("Region", "la"), 0, 0, 0},
        CustomerCase{"country_mixed", line("Country", "Korea"), 0, 0, 0},
        CustomerCase{"first_line_wins_even_empty", line("SalesCode", "") + line("SalesCode", "KOR"), 0, 0, 0},
        CustomerCase{"first_value_on_a_line", "<Region>LA</Region><Region>EU</Region>\n", 0, 1, 0},
        CustomerCase{"tag_split_over_lines", "<SalesCode>KOR\n</SalesCode>\n" + line("SalesCode", "VZW"), 0, 0, 0},
        CustomerCase{"no_closing_tag", "<SalesCode>KOR\n", 0, 0, 0},
        CustomerCase{"closing_tag_before_opening", "</SalesCode><SalesCode>KOR\n", 0, 0, 0},
        CustomerCase{"tag_straddles_line_split", kPad1020 + line("SalesCode", "KOR"), 0, 0, 0},
        CustomerCase{"tag_in_second_piece", kPad1023 + line("SalesCode", "KOR"), 1, 0, 0},
        CustomerCase{"no_line_end", "<Country>KOREA</Country>", 0, 0, 1}),
    [](const testing::TestParamInfo<CustomerCase>& info) { return std::string(info.param.name); });

TEST_F(InfoRoot, MissingCustomerFileClearsTheGlobals) {
    gSalescode = gRegioncode = gCountrycode = 5;
    // With no file to read, the globals must still be reset, or the settings of an earlier call
    // would stay in force.
    init_Feature();
    EXPECT_EQ(gSalescode, SALES_CLASS_OTHER);
    EXPECT_EQ(gRegioncode, 0);
    EXPECT_EQ(gCountrycode, 0);
}

TEST_F(InfoRoot, ValueIsCutTo199AndNothingPastTheBuffer) {
    // The whole line is 324 bytes, well within one read piece, so the cut to 199 comes from the
    // value limit and not from the line reader.
    root.write(kCustomer, line("SalesCode", std::string(300, 'A')));
    char result[CUSTOMER_VALUE_SIZE + 8];
    memset(result, 0, CUSTOMER_VALUE_SIZE);
    // The eight '#' bytes after the nominal size are a guard: a write past the limit would change
    // them.
    memset(result + CUSTOMER_VALUE_SIZE, '#', 8);
    get_customer("<SalesCode>", "</SalesCode>", result, varn_paths::kCustomerFile);
    EXPECT_EQ(std::string(result), std::string(199, 'A'));
    EXPECT_EQ(std::string(result + CUSTOMER_VALUE_SIZE, 8), std::string(8, '#'));
}

TEST_F(InfoRoot, NoMatchLeavesTheResultUntouched) {
    root.write(kCustomer, line("Region", "EU"));
    char result[CUSTOMER_VALUE_SIZE] = "kept";
    // A missing tag and, below, a missing file both leave the buffer as it was, so a caller has to
    // initialise it to tell a miss from a value.
    get_customer("<SalesCode>", "</SalesCode>", result, varn_paths::kCustomerFile);
    EXPECT_STREQ(result, "kept");
    get_customer("<SalesCode>", "</SalesCode>", result, "/system/csc/absent.xml");
    EXPECT_STREQ(result, "kept");
}

TEST_F(InfoRoot, SupportCategoryList) {
    char result[CUSTOMER_VALUE_SIZE];
    memset(result, 'x', sizeof result);
    EXPECT_EQ(get_Varn_Support_GateGory(result), 0);
    // Unlike get_customer, this call clears the whole buffer, even when the feature file is
    // absent.
    EXPECT_EQ(std::string(result, sizeof result), std::string(sizeof result, '\0'));

    root.write(kFeature, "<?xml version=\"1.0\"?>\n<FeatureSet>\n  " +
                             line("CscFeature_Varn_SupportCategory", "Contact,Calendar,Task,Memo,SMS") + "</FeatureSet>\n");
    EXPECT_EQ(get_Varn_Support_GateGory(result), 1);
    EXPECT_STREQ(result, "Contact,Calendar,Task,Memo,SMS");

    root.write(kFeature, line("CscFeature_Varn_SupportCategory", ""));
    // An element that is present but empty counts as no list, so the result is 0 just as for a
    // missing file.
    EXPECT_EQ(get_Varn_Support_GateGory(result), 0);
}

// ---- Version strings -------------------------------------------------------

constexpr char kPda[] = "QRTA520XXU1CWK1";
// This is kPda with an X inserted before its last five characters: "QRTA520XXU" + "X" + "1CWK1".
constexpr char kDerived[] = "QRTA520XXUX1CWK1";
constexpr char kPhone[] = "QRTA520XXU1CWJ3";
constexpr char kCsc[] = "QRTA520OXA1CWK1";
constexpr char kContents[] = "QRTA520XXU1CWK1_CL26184731";

// The four flags say which sources exist in the phone root; the two strings are the results
// expected from that mix.
struct VersionCase {
    bool csc, contents, pda, phone;
    std::string sw, hidden;
};

class VersionStrings : public InfoRoot, public testing::WithParamInterface<VersionCase> {};

// At offset 0 the returned count must equal the text length. EXPECT is used because gtest's ASSERT
// macros cannot be used in a function that returns a value.
std::string sw_version() {
    char buf[VERSION_BUFFER_SIZE] = {};
    int32_t n = dr_get_sw_version(buf, 0);
    EXPECT_EQ(n, static_cast<int32_t>(strlen(buf)));
    return buf;
}

std::string hidden_version() {
    char buf[VERSION_BUFFER_SIZE] = {};
    int32_t n = dr_get_hidden_version(buf, 0);
    EXPECT_EQ(n, static_cast<int32_t>(strlen(buf)));
    return buf;
}

TEST_P(VersionStrings, SixteenCases) {
    const VersionCase& c = GetParam();
    // Region 0 keeps the approved properties out of the result, whatever an earlier test left in
    // the global.
    gRegioncode = 0;
    if (c.csc) root.set_prop("ril.official_cscver", kCsc);
    // The line end added here must not show up in the version string.
    if (c.contents) root.write(varn_paths::rel::kContentsFile, std::string(kContents) + "\n");
    if (c.pda) root.set_prop("ro.build.PDA", kPda);
    if (c.phone) root.set_prop("ril.sw_ver", kPhone);
    EXPECT_EQ(sw_version(), c.sw);
    EXPECT_EQ(hidden_version(), c.hidden);
}

const std::string P = kPda, D = kDerived, M = kPhone, C = kCsc, T = kContents;

// The slots are PDA, CSC, phone and contents. Without a CSC value the second slot is derived from
// the PDA; without contents the fourth repeats the PDA. If contents and PDA exist but CSC does
// not, the software version adds one more X after the derived value and the hidden version does
// not. With no PDA there is nothing to derive, so contents alone gives "///" and the contents
// text.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionStrings,
    testing::Values(
        //           C      T      P      M      sw                          hidden
        VersionCase{false, false, false, false, "///", "///"},
        VersionCase{false, false, true, true, P + "/" + D + "/" + M + "/" + P, P + "/" + D + "/" + M + "/" + P},
        VersionCase{false, false, true, false, P + "/" + D + "//" + P, P + "/" + D + "//" + P},
        VersionCase{false, false, false, true, "//" + M + "/", "//" + M + "/"},
        VersionCase{false, true, false, false, "///" + T, "///" + T},
        VersionCase{false, true, true, true, P + "/" + D + "X/" + M + "/" + T, P + "/" + D + "/" + M + "/" + T},
        VersionCase{false, true, true, false, P + "/" + D + "X//" + T, P + "/" + D + "//" + T},
        VersionCase{false, true, false, true, "//" + M + "/" + T, "//" + M + "/" + T},
        VersionCase{true, false, false, false, "/" + C + "//", "/" + C + "//"},
        VersionCase{true, false, true, true, P + "/" + C + "/" + M + "/" + P, P + "/" + C + "/" + M + "/" + P},
        VersionCase{true, false, true, false, P + "/" + C + "//" + P, P + "/" + C + "//" + P},
        VersionCase{true, false, false, true, "/" + C + "/" + M + "/", "/" + C + "/" + M + "/"},
        VersionCase{true, true, false, false, "/" + C + "//" + T, "/" + C + "//" + T},
        VersionCase{true, true, true, true, P + "/" + C + "/" + M + "/" + T, P + "/" + C + "/" + M + "/" + T},
        VersionCase{true, true, true, false, P + "/" + C + "//" + T, P + "/" + C + "//" + T},
        VersionCase{true, true, false, true, "/" + C + "/" + M + "/" + T, "/" + C + "/" + M + "/" + T}));

// Five characters or fewer leave the second slot empty. With six, "ABCDEF" splits into "A" and
// "BCDEF" around the X.
TEST_F(InfoRoot, VersionDerivedValueNeedsMoreThanFiveCharacters) {
    gRegioncode = 0;
    root.set_prop("ro.build.PDA", "ABCDE");
    EXPECT_EQ(sw_version(), "ABCDE///ABCDE");
    root.set_prop("ro.build.PDA", "ABCDEF");
    EXPECT_EQ(sw_version(), "ABCDEF/AXBCDEF//ABCDEF");
    root.set_prop("ro.build.PDA", "ABCDEFGHIJK");
    EXPECT_EQ(sw_version(), "ABCDEFGHIJK/ABCDEFXGHIJK//ABCDEFGHIJK");
}

TEST_F(InfoRoot, VersionApprovedValuesOnlyForTheRegionAndOnlyWhenUsable) {
    root.set_prop("ro.build.PDA", "PDA000001");
    root.set_prop("ril.sw_ver", "MDM000001");
    root.set_prop("ril.official_cscver", "CSC000001");
    root.set_prop("ril.approved_codever", "APD000002");
    root.set_prop("ril.approved_modemver", "none");
    // "none1" is refused like "none", so more than the exact word counts as unusable, and the
    // official CSC value stays.
    root.set_prop("ril.approved_cscver", "none1");
    gRegioncode = 1;
    EXPECT_EQ(sw_version(), "APD000002/CSC000001/MDM000001/APD000002");
    // The hidden version keeps the built-in values even in region 1.
    EXPECT_EQ(hidden_version(), "PDA000001/CSC000001/MDM000001/PDA000001");
    root.set_prop("ril.approved_modemver", "NONE");  // capitals are a real value
    root.set_prop("ril.approved_cscver", "ACS000002");
    EXPECT_EQ(sw_version(), "APD000002/ACS000002/NONE/APD000002");
    gRegioncode = 0;
    EXPECT_EQ(sw_version(), "PDA000001/CSC000001/MDM000001/PDA000001");
}

TEST_F(InfoRoot, VersionFileAndLineEndRules) {
    gRegioncode = 0;
    root.set_prop("ril.official_cscver", "CSC\n");  // a line end at the end of the CSC value goes
    root.write(varn_paths::rel::kContentsFile, "CNT\r\n");
    // Only the line feed is removed from the contents line; the carriage return stays in the
    // result.
    EXPECT_EQ(sw_version(), "/CSC//CNT\r");
    root.write(varn_paths::rel::kContentsFile, "");
    root.set_prop("ro.build.PDA", "ABCDEFG");
    // The fourth slot stays empty here, whereas an absent file would have repeated the PDA value.
    EXPECT_EQ(sw_version(), "ABCDEFG/CSC//");  // an empty contents file still counts as present
    // The explicit length 5 gets the zero byte into the file; the version text then ends at that
    // byte.
    root.write(varn_paths::rel::kContentsFile, std::string("AB\0CD", 5));
    EXPECT_EQ(sw_version(), "ABCDEFG/CSC//AB");
}

TEST_F(InfoRoot, HiddenVersionOverrideFile) {
    root.set_prop("ro.build.PDA", "PDA000001");
    root.write(varn_paths::rel::kConfigureFile, "OVR/IDE/VAL/UE\n");
    EXPECT_EQ(hidden_version(), "OVR/IDE/VAL/UE");
    EXPECT_EQ(sw_version(), "PDA000001/PDA0X00001//PDA000001");
    root.write(varn_paths::rel::kConfigureFile, "");
    // An empty override file still replaces the hidden version, with an empty text, and does not
    // fall back to the properties.
    EXPECT_EQ(hidden_version(), "");
}

TEST_F(InfoRoot, VersionNeverWritesPastItsBuffer) {
    gRegioncode = 0;
    // 91 characters is the most a classic Android property value holds. PDA, derived value and
    // phone version with their separators already pass 255 bytes, so the text must be cut.
    root.set_prop("ro.build.PDA", std::string(91, 'P'));
    root.set_prop("ril.sw_ver", std::string(91, 'M'));
    root.write(varn_paths::rel::kContentsFile, std::string(400, 'T'));
    char buf[VERSION_BUFFER_SIZE + 4];
    memset(buf, 0, VERSION_BUFFER_SIZE);
    memset(buf + VERSION_BUFFER_SIZE, '#', 4);
    EXPECT_EQ(dr_get_sw_version(buf, 0), 255);
    EXPECT_EQ(buf[255], '\0');
    EXPECT_EQ(std::string(buf + VERSION_BUFFER_SIZE, 4), "####");
    // At an offset the text is cut to what is left of the 256 bytes.
    memset(buf, 0, VERSION_BUFFER_SIZE);
    // The result is a position counted from the start of buf, not the number of bytes added: 200 +
    // 56 = 256 here, and 7 + 3 = 10 in the last check.
    EXPECT_EQ(dr_get_sw_version(buf, 200), 256);
    EXPECT_EQ(std::string(buf + VERSION_BUFFER_SIZE, 4), "####");
    // Nothing set: "///" after the offset.
    root.write(varn_paths::rel::kPropertyStore, "");
    root.remove(varn_paths::rel::kContentsFile);
    memset(buf, 0, VERSION_BUFFER_SIZE);
    EXPECT_EQ(dr_get_sw_version(buf, 7), 10);
    EXPECT_EQ(std::string(buf + 7), "///");
}

}  // namespace
