// The version inputs: the input's parts ("|~|") are the properties
// ro.build.PDA, ril.sw_ver, ril.official_cscver, their approved forms
// ril.approved_codever, ril.approved_modemver, ril.approved_cscver, the
// contents file, the hidden-version file and the region ("LA" or another);
// a missing file part is a missing file. Both version texts are compared with
// a model of the four-field rule whenever it fits the 255 characters and the
// files hold no zero byte; always they stay inside the 256-byte buffer.
#include <string.h>

#include <optional>
#include <string>

#include "info/info.h"
#include "support/fuzz_phone.h"
#include "platform/paths.h"

using namespace varn_fuzz;

namespace {

// Input and model share this cleaned string, so the expected text is built from what was handed to
// set_prop. The cut to 91 comes after the filter, so dropped characters do not count towards it.
std::string prop_value(std::string_view v) {
    std::string out;
    for (char c : v)
        if (c != '\n' && c != '\r' && c != '\0') out += c;
    return out.substr(0, 91);
}

// Puts an "X" before the last five characters: "ABCDEFGH" gives "ABCXDEFGH". Five characters or
// fewer give an empty string.
std::string derived(const std::string& pda) {
    if (pda.size() <= 5) return "";
    return pda.substr(0, pda.size() - 5) + "X" + pda.substr(pda.size() - 5);
}

// This is a prefix test, so "none1" is refused as well as "none".
bool usable(const std::string& v) { return !v.empty() && v.rfind("none", 0) != 0; }

// The cut comes before the newline test, and just one trailing newline goes: "A\n\n" keeps its
// first.
std::string file_text(const std::string& f) {
    std::string t = f.substr(0, 256);
    if (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
}

// Each approved form replaces its own property independently, and never for the hidden version.
// With PDA "ABCDEFGH", phone "P", no csc and contents "C\n", the normal text is
// "ABCDEFGH/ABCXDEFGHX/P/C". A contents file that is present but empty still adds the "X" and
// leaves the fourth field empty.
std::string model(bool hidden, bool region, const std::string (&props)[6], const std::optional<std::string>& contents) {
    std::string pda = !hidden && region && usable(props[3]) ? props[3] : props[0];
    std::string phone = !hidden && region && usable(props[4]) ? props[4] : props[1];
    std::string csc = !hidden && region && usable(props[5]) ? props[5] : props[2];
    std::string f2 = !csc.empty() ? csc : !pda.empty() ? derived(pda) + (!hidden && contents ? "X" : "") : "";
    std::string f4 = contents ? file_text(*contents) : pda;
    return pda + "/" + f2 + "/" + phone + "/" + f4;
}

// Without `want` only the length and the guard bytes are checked.
void check(const char* what, int32_t (*build)(char*, int32_t), const std::optional<std::string>& want) {
    char buffer[VERSION_BUFFER_SIZE + 32];
    memset(buffer, 0, VERSION_BUFFER_SIZE);
    memset(buffer + VERSION_BUFFER_SIZE, 0x5a, 32);
    int32_t r = build(buffer, 0);
    // Must precede the string built from `r`: a negative length would turn into a huge size_t.
    if (r < 0 || r > 255) fail("%s: length %d", what, r);
    for (int i = VERSION_BUFFER_SIZE; i < VERSION_BUFFER_SIZE + 32; ++i)
        if (buffer[i] != 0x5a) fail("%s: written past the 256-byte buffer", what);
    std::string got(buffer, static_cast<size_t>(r));
    if (want && got != *want) fail("%s: \"%s\", expected \"%s\"", what, got.c_str(), want->c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    // Has to exist before the first property or file is set, since its destructor restores them on
    // every return.
    Input input;
    std::vector<std::string_view> parts = split_parts(data, size);
    static const char* const kProps[] = {"ro.build.PDA",         "ril.sw_ver",           "ril.official_cscver",
                                         "ril.approved_codever", "ril.approved_modemver", "ril.approved_cscver"};
    std::string props[6];
    for (int i = 0; i < 6; ++i) {
        // A missing part becomes an empty property, so the model never depends on a value already
        // on the phone.
        props[i] = prop_value(part_at(parts, static_cast<size_t>(i)).value_or(""));
        set_prop(kProps[i], props[i]);
    }
    std::optional<std::string> contents = part_at(parts, 6), configure = part_at(parts, 7);
    bool region = part_at(parts, 8).value_or("") == "LA";
    if (contents) put_file(varn_paths::rel::kContentsFile, *contents);
    else remove_file(varn_paths::rel::kContentsFile);
    if (configure) put_file(varn_paths::rel::kConfigureFile, *configure);
    else remove_file(varn_paths::rel::kConfigureFile);
    put_file(varn_paths::rel::kCustomerFile, region ? "<Region>LA</Region>\n" : "<Region>EU</Region>\n");
    init_Feature();

    bool contents_plain = !contents || (contents->find('\0') == std::string::npos && contents->size() < 256);
    // A text over 255 characters yields nullopt, not a shortened expectation.
    auto fits = [](const std::string& s) { return s.size() <= 255 ? std::optional<std::string>(s) : std::nullopt; };
    std::optional<std::string> sw = contents_plain ? fits(model(false, region, props, contents)) : std::nullopt;
    check("software version", dr_get_sw_version, sw);
    std::optional<std::string> hidden;
    // A hidden-version file supplies the whole text by itself; the four-field model applies only
    // without it.
    if (configure) {
        if (configure->find('\0') == std::string::npos && configure->size() <= 255) hidden = file_text(*configure);
    } else if (contents_plain) {
        hidden = fits(model(true, region, props, contents));
    }
    check("hidden version", dr_get_hidden_version, hidden);
    return 0;
}
