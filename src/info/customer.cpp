// Customer configuration: sales code, region, country, supported categories.
// The files are read as plain text, line by line; a value is the text between
// an opening tag and its closing tag on one line.
#include <stdio.h>
#include <string.h>

#include "info/info.h"
#include "platform/bounded_buffer.h"
#include "platform/log.h"
#include "platform/phone_root.h"
#include "platform/unique_fd.h"
#include "platform/paths.h"

int32_t gSalescode = 0;
int32_t gRegioncode = 0;
int32_t gCountrycode = 0;

namespace {

constexpr auto& kCustomerFile = varn_paths::kCustomerFile;
constexpr auto& kFeatureFile = varn_paths::kFeatureFile;
constexpr int kLineSize = 1024;
constexpr int kPathSize = 50;

struct SalesCodeClass {
    const char* code;
    int32_t sales_class;
};

// Compared in this order; the first exact match wins.
constexpr SalesCodeClass kSalesCodes[] = {
    {"KOR", SALES_CLASS_KOR}, {"VZW", SALES_CLASS_VZW}, {"SPR", SALES_CLASS_SPR}, {"XAS", SALES_CLASS_SPR},
    {"BST", SALES_CLASS_SPR}, {"VMU", SALES_CLASS_SPR}, {"USC", SALES_CLASS_USC}, {"MTR", SALES_CLASS_MTR},
    {"CRI", SALES_CLASS_CRI}, {"XAR", SALES_CLASS_XAR}, {"CTC", SALES_CLASS_CTC}, {"TFN", SALES_CLASS_TFN},
};

int32_t sales_class_of(const char* code) {
    for (const SalesCodeClass& s : kSalesCodes)
        if (strcmp(code, s.code) == 0) return s.sales_class;
    return SALES_CLASS_OTHER;
}

}  // namespace

void get_customer(const char* open_tag, const char* close_tag, char* result, const char* path) {
    char file_path[kPathSize] = {};
    BoundedBuffer(file_path).append_cut(path).terminate();
    UniqueFile file(fopen(phone_path(file_path), "re"));
    if (!file) {
        LOGD("%s ==> cannot open file\n", file_path);
        return;
    }
    const size_t open_len = strlen(open_tag);
    char line[kLineSize];
    for (;;) {
        memset(line, 0, sizeof line);
        // A line longer than 1023 characters comes back in pieces, each a line of its own.
        if (!fgets(line, sizeof line, file.get())) break;
        const char* start = open_len ? strstr(line, open_tag) : nullptr;
        if (!start) continue;
        const char* value = start + open_len;
        const char* end = strstr(start, close_tag);
        // No closing tag after the opening one on this line: an empty value.
        size_t n = end && end >= value ? static_cast<size_t>(end - value) : 0;
        char tag_code[CUSTOMER_VALUE_SIZE] = {};
        BoundedBuffer(tag_code).append_cut(value, n).terminate();
        LOGD("get_customer tag_code = %s", tag_code);
        BoundedBuffer(result, CUSTOMER_VALUE_SIZE).append_cut(tag_code, strlen(tag_code) + 1);
        break;
    }
}

int get_Varn_Support_GateGory(char* result) {
    memset(result, 0, CUSTOMER_VALUE_SIZE);
    get_customer("<CscFeature_Varn_SupportCategory>", "</CscFeature_Varn_SupportCategory>", result, kFeatureFile);
    LOGD("get_Varn_Support_GateGory : %s \n", result);
    return result[0] != '\0' ? 1 : 0;
}

void init_Feature() {
    char value[CUSTOMER_VALUE_SIZE] = {};
    get_customer("<SalesCode>", "</SalesCode>", value, kCustomerFile);
    gSalescode = sales_class_of(value);

    memset(value, 0, sizeof value);
    get_customer("<Region>", "</Region>", value, kCustomerFile);
    gRegioncode = strcmp(value, "LA") == 0 ? 1 : 0;

    memset(value, 0, sizeof value);
    get_customer("<Country>", "</Country>", value, kCustomerFile);
    gCountrycode = strcmp(value, "KOREA") == 0 ? 1 : 0;

    LOGD("init_Feature Salescode : %d Regioncode : %d Countrycode : %d \n", gSalescode, gRegioncode, gCountrycode);
}
