// Customer configuration and feature lines: the input is the text of
// "/system/csc/customer.xml" and of the feature file. Each value read is
// compared with a model of the line rule (the first line, read in pieces of
// at most 1023 characters, that holds the opening tag; the text up to the
// closing tag; at most 199 characters), and the three settings with it.
#include <string.h>

#include <string>
#include <vector>

#include "info/info.h"
#include "support/fuzz_phone.h"
#include "platform/paths.h"

using namespace varn_fuzz;

namespace {

// What a line-by-line reader sees: pieces ending at a line feed or after
// 1023 bytes, each up to its first zero byte as a C string.
std::vector<std::string> pieces(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = i;
        while (end < text.size() && end - i < 1023 && text[end] != '\n') ++end;
        if (end < text.size() && text[end] == '\n' && end - i < 1023) ++end;
        std::string piece = text.substr(i, end - i);
        out.push_back(piece.substr(0, piece.find('\0')));
        i = end;
    }
    return out;
}

// The value, or the candidates when the line has no closing tag (the rest of
// the line or nothing: either is allowed).
std::vector<std::string> expected(const std::string& text, const std::string& open, const std::string& close) {
    for (const std::string& line : pieces(text)) {
        size_t at = line.find(open);
        if (at == std::string::npos) continue;
        size_t start = at + open.size();
        size_t end = line.find(close, at);
        if (end == std::string::npos || end < start) return {"", line.substr(start, 199)};
        return {line.substr(start, std::min<size_t>(end - start, 199))};
    }
    return {""};
}

bool one_of(const std::string& got, const std::vector<std::string>& want) {
    for (const std::string& w : want)
        if (got == w) return true;
    return false;
}

void check_value(const char* what, const char* result, const std::vector<std::string>& want) {
    if (!memchr(result, 0, CUSTOMER_VALUE_SIZE)) fail("%s: result not terminated within 200 bytes", what);
    if (!one_of(result, want)) fail("%s: got \"%s\", expected \"%s\"", what, result, want[0].c_str());
}

int32_t sales_class(const std::string& code) {
    static const std::pair<const char*, int32_t> kCodes[] = {
        {"KOR", 1}, {"VZW", 2}, {"SPR", 3}, {"XAS", 3}, {"BST", 3}, {"VMU", 3},
        {"USC", 101}, {"MTR", 102}, {"CRI", 103}, {"XAR", 104}, {"CTC", 4}, {"TFN", 105}};
    for (auto& [c, v] : kCodes)
        if (code == c) return v;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    Input input;
    std::string text(reinterpret_cast<const char*>(data), size);
    put_file(varn_paths::rel::kCustomerFile, text);
    put_file(varn_paths::rel::kFeatureFile, text);

    struct Tag {
        const char* open;
        const char* close;
    } tags[] = {{"<SalesCode>", "</SalesCode>"},
                {"<Region>", "</Region>"},
                {"<Country>", "</Country>"}};
    std::vector<std::string> want[3];
    for (int i = 0; i < 3; ++i) {
        char result[CUSTOMER_VALUE_SIZE] = {};
        want[i] = expected(text, tags[i].open, tags[i].close);
        get_customer(tags[i].open, tags[i].close, result, varn_paths::kCustomerFile);
        check_value(tags[i].open, result, want[i]);
    }

    init_Feature();
    bool sales_ok = false, region_ok = false, country_ok = false;
    for (const std::string& w : want[0]) sales_ok |= gSalescode == sales_class(w);
    for (const std::string& w : want[1]) region_ok |= gRegioncode == (w == "LA" ? 1 : 0);
    for (const std::string& w : want[2]) country_ok |= gCountrycode == (w == "KOREA" ? 1 : 0);
    if (!sales_ok || !region_ok || !country_ok)
        fail("init_Feature: %d %d %d does not follow the values", gSalescode, gRegioncode, gCountrycode);

    char list[CUSTOMER_VALUE_SIZE + 56];
    memset(list, 0x5a, sizeof list);
    int r = get_Varn_Support_GateGory(list);
    std::vector<std::string> cats =
        expected(text, "<CscFeature_Varn_SupportCategory>", "</CscFeature_Varn_SupportCategory>");
    check_value("category list", list, cats);
    if (r != (list[0] != '\0' ? 1 : 0)) fail("get_Varn_Support_GateGory returned %d for \"%s\"", r, list);
    for (size_t i = CUSTOMER_VALUE_SIZE; i < sizeof list; ++i)
        if (list[i] != 0x5a) fail("category list written past its 200 bytes");
    return 0;
}
