// Rules of the connection and service reports that need no companion app:
// storage identity, connection modes, product codes, phone numbers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "info/info.h"
#include "info/info_internal.h"
#include "platform/phone_root.h"
#include "support/phone.h"
#include "platform/paths.h"

namespace {

// Checks how single report fields are built from storage files, the mount list, properties and a
// given phone number. Tests that need files or properties use a fresh phone root reached through
// VARN_ROOT; the phone number cases need none. The product code and phone number rules also depend
// on the sales class, and the product code on the country, so those tests write the globals
// directly. Output buffers are prefilled, with zeros where a failed probe should leave an empty
// value and with '#' where the function must end the text itself.
class InfoRoot : public testing::Test {
protected:
    // The variable must point to this test's root before phone_root_init runs, replacing the path
    // an earlier test set.
    void SetUp() override {
        setenv("VARN_ROOT", root.path().c_str(), 1);
        ASSERT_EQ(phone_root_init(false), 0);
    }
    varn_test::PhoneRoot root;
};

// ---- Storage identity ------------------------------------------------------

struct StorageCase {
    const char* name;
    // An empty string would still create the file, only with no content, so a separate mark is
    // needed for an absent one.
    std::string cid, chip;  // file contents; "-" leaves the file out
    std::string want;
};

class StorageIdentity : public InfoRoot, public testing::WithParamInterface<StorageCase> {};

TEST_P(StorageIdentity, BuildsTheUnValue) {
    const StorageCase& c = GetParam();
    if (c.cid != "-") root.write(varn_paths::rel::kStorageCidFile, c.cid);
    if (c.chip != "-") root.write(varn_paths::rel::kStorageNameFile, c.chip);
    // The zeroed buffer turns a probe that writes nothing into "", which is what the failing cases
    // expect.
    char value[PROBE_VALUE_SIZE] = {};
    dr_get_storage_id(value);
    EXPECT_EQ(std::string(value), c.want);
}

// Characters 19 to 30 of these cid texts are "0214c8d93a7b".
std::string cid(const char* id) { return std::string(id) + "0100414a544434520214c8d93a7b00\n"; }

// The value is "C", two characters of the chip name chosen by the id, then characters 19 to 30 of
// the cid, all in capitals. For "ABCDEF", id 15 takes "AB", 11 takes "BC", and 02 and 45 take
// "DE"; an id not in the table adds nothing. The name needs six bytes even where only the first
// two are used, and a cid of 29 bytes is refused because character 30 is missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, StorageIdentity,
    testing::Values(StorageCase{"id15", cid("15"), "ABCDEF\n", "CAB0214C8D93A7B"},
                    StorageCase{"id02", cid("02"), "ABCDEF\n", "CDE0214C8D93A7B"},
                    StorageCase{"id45", cid("45"), "ABCDEF\n", "CDE0214C8D93A7B"},
                    StorageCase{"id11", cid("11"), "ABCDEF\n", "CBC0214C8D93A7B"},
                    StorageCase{"id13_not_in_table", cid("13"), "ABCDEF\n", "C0214C8D93A7B"},
                    StorageCase{"lower_case_name", cid("15"), "ajtd4r", "CAJ0214C8D93A7B"},
                    StorageCase{"name_of_5_bytes", cid("15"), "ABCDE", ""},
                    StorageCase{"cid_of_29_bytes", cid("15").substr(0, 29), "ABCDEF", ""},
                    StorageCase{"no_cid_file", "-", "ABCDEF", ""},
                    StorageCase{"no_name_file", cid("15"), "-", ""}),
    [](const testing::TestParamInfo<StorageCase>& info) { return std::string(info.param.name); });

// ---- Connection modes ------------------------------------------------------

TEST_F(InfoRoot, ConnectionModesFollowTheExternalCard) {
    char value[PROBE_VALUE_SIZE] = {};
    // Neither mount is the external card, so only the two basic modes are listed.
    root.write(varn_paths::rel::kMountsFile, "rootfs / rootfs ro 0 0\n/dev/block/dm-0 /data ext4 rw 0 0\n");
    EXPECT_EQ(dr_get_connection_modes(value), 1);
    EXPECT_STREQ(value, "AT,MTP");
    // The card sits between other mounts, so the search must go past the first line and must not
    // depend on the last one. It adds a second MTP entry.
    root.write(varn_paths::rel::kMountsFile, "rootfs / rootfs ro 0 0\n/dev/fuse /storage/extSdCard fuse rw 0 0\n/dev/x /y z 0 0\n");
    // Clearing between calls keeps text from the previous result out of the next comparison.
    memset(value, 0, sizeof value);
    EXPECT_EQ(dr_get_connection_modes(value), 1);
    EXPECT_STREQ(value, "AT,MTP,MTP");
    root.write(varn_paths::rel::kMountsFile, "/dev/fuse /storage/extSdCard");  // last line without a line end
    memset(value, 0, sizeof value);
    EXPECT_EQ(dr_get_connection_modes(value), 1);
    EXPECT_STREQ(value, "AT,MTP,MTP");
    root.write(varn_paths::rel::kMountsFile, "");
    memset(value, 0, sizeof value);
    // An empty mount list is a valid answer without a card; only a file that cannot be opened
    // makes the call return 0, as checked below.
    EXPECT_EQ(dr_get_connection_modes(value), 1);
    EXPECT_STREQ(value, "AT,MTP");
    root.remove(varn_paths::rel::kMountsFile);
    char kept[PROBE_VALUE_SIZE] = "kept";
    EXPECT_EQ(dr_get_connection_modes(kept), 0);
    // On failure the buffer keeps its old text, so a caller has to look at the return value.
    EXPECT_STREQ(kept, "kept");
}

// ---- Product codes ---------------------------------------------------------

struct ProductCase {
    const char* name;
    // Written straight into the globals by the test, so no customer file is needed.
    int32_t sales, country;
    const char* model;          // ro.product.model
    const char* sales_code;     // ro.csc.sales_code (nullptr: unset)
    const char* product_code;   // ril.product_code (nullptr: unset)
    std::string want;
};

class ProductCode : public InfoRoot, public testing::WithParamInterface<ProductCase> {};

TEST_P(ProductCode, Element) {
    const ProductCase& c = GetParam();
    root.set_prop("ro.product.model", c.model);
    if (c.sales_code) root.set_prop("ro.csc.sales_code", c.sales_code);
    if (c.product_code) root.set_prop("ril.product_code", c.product_code);
    gSalescode = c.sales;
    gCountrycode = c.country;
    char element[100];
    // With no zero byte in the buffer beforehand, the comparison works only if the function writes
    // the terminator.
    memset(element, '#', sizeof element);
    int n = dr_product_code_element(element, sizeof element);
    EXPECT_EQ(std::string(element), c.want);
    // The returned length leaves out the terminator.
    EXPECT_EQ(n, static_cast<int>(c.want.size()));
}

// Country 1 decides first, whatever the sales class: the last letter of the model picks a
// three-letter code, case matters, and other endings give "XXX". Otherwise the US classes use
// ro.csc.sales_code and the others ril.product_code. Three letters are padded in front with 11 X
// characters to reach 14, longer sales codes are cut to 14, and an unset or "Not Active" value
// gives 14 X characters, except that SALES_CLASS_CTC ends them in "CTC".
INSTANTIATE_TEST_SUITE_P(
    Cases, ProductCode,
    testing::Values(
        ProductCase{"other_class", SALES_CLASS_OTHER, 0, "QRT-A520", "BTU", "QRT-A520FZKABTU", "PRD(QRT-A520FZKABTU);"},
        ProductCase{"other_unset", SALES_CLASS_OTHER, 0, "QRT-A520", nullptr, nullptr, "PRD(XXXXXXXXXXXXXX);"},
        ProductCase{"other_not_active", SALES_CLASS_KOR, 0, "QRT-A520", nullptr, "Not Active", "PRD(XXXXXXXXXXXXXX);"},
        ProductCase{"ctc_unset", SALES_CLASS_CTC, 0, "QRT-A520", nullptr, nullptr, "PRD(XXXXXXXXXXXCTC);"},
        ProductCase{"ctc_not_active", SALES_CLASS_CTC, 0, "QRT-A520", nullptr, "Not Active", "PRD(XXXXXXXXXXXCTC);"},
        ProductCase{"ctc_set", SALES_CLASS_CTC, 0, "QRT-A520", nullptr, "QRT-A5200ZKACTC", "PRD(QRT-A5200ZKACTC);"},
        ProductCase{"vzw_three_letters", SALES_CLASS_VZW, 0, "QRT-A520", "VZW", "ignored", "PRD(XXXXXXXXXXXVZW);"},
        ProductCase{"spr", SALES_CLASS_SPR, 0, "QRT-A520", "BST", nullptr, "PRD(XXXXXXXXXXXBST);"},
        ProductCase{"usc", SALES_CLASS_USC, 0, "QRT-A520", "USC", nullptr, "PRD(XXXXXXXXXXXUSC);"},
        ProductCase{"tfn", SALES_CLASS_TFN, 0, "QRT-A520", "TFN", nullptr, "PRD(XXXXXXXXXXXTFN);"},
        ProductCase{"us_unset", SALES_CLASS_XAR, 0, "QRT-A520", nullptr, nullptr, "PRD(XXXXXXXXXXXXXX);"},
        ProductCase{"us_fourteen", SALES_CLASS_MTR, 0, "QRT-A520", "ABCDEFGHIJKLMN", nullptr, "PRD(ABCDEFGHIJKLMN);"},
        ProductCase{"us_cut_to_fourteen", SALES_CLASS_CRI, 0, "QRT-A520", "ABCDEFGHIJKLMNOPQ", nullptr, "PRD(ABCDEFGHIJKLMN);"},
        ProductCase{"us_not_active", SALES_CLASS_VZW, 0, "QRT-A520", "Not Active", nullptr, "PRD(XXXXXXXXXXXXXX);"},
        ProductCase{"korea_s", SALES_CLASS_KOR, 1, "QRT-A520S", "KOR", "ignored", "PRD(SKT);"},
        ProductCase{"korea_k", SALES_CLASS_KOR, 1, "QRT-A520K", nullptr, nullptr, "PRD(KTF);"},
        ProductCase{"korea_l", SALES_CLASS_OTHER, 1, "QRT-A520L", nullptr, nullptr, "PRD(LGT);"},
        ProductCase{"korea_w_even_in_us_class", SALES_CLASS_VZW, 1, "QRT-A520W", "VZW", nullptr, "PRD(ANY);"},
        ProductCase{"korea_lower_k", SALES_CLASS_KOR, 1, "QRT-A520k", nullptr, nullptr, "PRD(XXX);"},
        ProductCase{"korea_no_model", SALES_CLASS_KOR, 1, "", nullptr, nullptr, "PRD(XXX);"}),
    [](const testing::TestParamInfo<ProductCase>& info) { return std::string(info.param.name); });

TEST_F(InfoRoot, KoreanCarrierIsCutToTheBuffer) {
    root.set_prop("ro.product.model", "QRT-A520S");
    // Three bytes hold two letters and the terminator, so "SKT" becomes "SK" and the result counts
    // the letters stored, not the full length.
    char small[3] = {'#', '#', '#'};
    EXPECT_EQ(dr_get_korean_carrier(small, sizeof small), 2);
    EXPECT_STREQ(small, "SK");
}

// ---- Phone numbers ---------------------------------------------------------

struct NumberCase {
    int32_t sales;
    std::string number, want;
};

// The number is passed in and no file or property is set up, so the plain parameter base is
// enough.
class PhoneNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(PhoneNumber, Field) {
    gSalescode = GetParam().sales;
    char field[100];
    // The '#' fill shows whether the field is terminated, also when the result is "NONE".
    memset(field, '#', sizeof field);
    dr_format_phone_number(GetParam().number.c_str(), field, sizeof field);
    EXPECT_EQ(std::string(field), GetParam().want) << GetParam().number;
}

// Only the length decides; the letters in the first cases show that digits are not required.
// SALES_CLASS_KOR splits 10 characters as 3-3-4 and 11 as 3-4-4 and refuses the other lengths
// tried. The other classes pass 10, 11, 13 and 14 characters unchanged, while 9, 12, 15 and an
// empty number give "NONE". So 13 characters are accepted for SALES_CLASS_VZW but not for
// SALES_CLASS_KOR.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhoneNumber,
    testing::Values(NumberCase{SALES_CLASS_KOR, "abcdefghij", "abc-def-ghij"},
                    NumberCase{SALES_CLASS_KOR, "abcdefghijk", "abc-defg-hijk"},
                    NumberCase{SALES_CLASS_KOR, "abcdefghijkl", "NONE"},
                    NumberCase{SALES_CLASS_KOR, "", "NONE"},
                    NumberCase{SALES_CLASS_KOR, "abcdefghijklm", "NONE"},
                    NumberCase{SALES_CLASS_OTHER, "0105123456", "0105123456"},
                    NumberCase{SALES_CLASS_OTHER, "01051234567", "01051234567"},
                    NumberCase{SALES_CLASS_VZW, "0105123456789", "0105123456789"},
                    NumberCase{SALES_CLASS_TFN, "01051234567890", "01051234567890"},
                    NumberCase{SALES_CLASS_CTC, "010512345678", "NONE"},
                    NumberCase{SALES_CLASS_SPR, "012345678", "NONE"},
                    NumberCase{SALES_CLASS_OTHER, "010512345678901", "NONE"},
                    NumberCase{SALES_CLASS_OTHER, "", "NONE"}));

}  // namespace
