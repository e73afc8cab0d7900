// The values a simulated phone must answer, worked out from its root by the
// protocol's rules: the battery template, the device report's elements, the
// service facts, the companion app's service data, the catalogue, the
// profiles and the storage table. Where a rule leaves the answer open (an
// app that answers late, a value longer than its element), none is given.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>

#include "check/truth.h"
#include "protocol.h"
#include "platform/paths.h"

namespace varn_pc::check {

namespace {

// Predicts the replies a simulated phone should give from the files and properties under its root.
// The free functions read single facts, and the Truth methods join them into whole replies. An
// empty optional means that nothing can be predicted, while BUSY, an empty string or a refusal is
// itself a predicted answer, so the two must be kept apart. In the longer methods the order of the
// early returns decides which answer wins when several apply.
const std::string kAppFolder = "/data/data/com.qel.android.Varn/";

// v must hold at least n characters, or the start wraps and substr throws; the callers test the
// length first.
std::string last(const std::string& v, size_t n) { return v.substr(v.size() - n); }

// Pieces between runs of `sep`, leading ones skipped (the C library's strtok).
std::vector<std::string> tokens(const std::string& s, char sep) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
        while (i < s.size() && s[i] == sep) ++i;
        size_t j = i;
        while (j < s.size() && s[j] != sep) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// The first line of a firmware file holding `open`: the text up to `close` (at most 199 characters).
std::optional<std::string> tagged(const Truth& t, const std::string& path, const std::string& open,
                                  const std::string& close) {
    // None means a missing file or a tag left open within its piece; an empty string means that
    // the tag was not found or encloses nothing.
    std::optional<std::string> text = t.file(path);
    if (!text) return std::nullopt;
    size_t at = 0;
    while (at < text->size()) {
        size_t end = text->find('\n', at);
        size_t stop = end == std::string::npos ? text->size() : end + 1;
        // Lines are read in pieces of at most 1023 characters.
        for (size_t p = at; p < stop; p += 1023) {
            std::string line = text->substr(p, std::min<size_t>(1023, stop - p));
            size_t o = line.find(open);
            if (o == std::string::npos) continue;
            size_t c = line.find(close, o);
            if (c == std::string::npos) return std::nullopt;  // left open by the rules
            return line.substr(o + open.size(), std::min<size_t>(199, c - o - open.size()));
        }
        at = stop;
    }
    return std::string();
}

struct Customer {
    SalesClass sales = kOther;
    // Read from the country tag and so separate from the sales class kKor; the two can differ.
    bool region_la = false, korea = false;
};

// A missing file, an open tag and an empty value all end up as an empty string here, so the region
// and country tests are then false.
Customer customer(const Truth& t) {
    const std::string file = varn_paths::kCustomerFile;
    Customer c;
    c.sales = sales_class(tagged(t, file, "<SalesCode>", "</SalesCode>").value_or(""));
    c.region_la = tagged(t, file, "<Region>", "</Region>").value_or("") == "LA";
    c.korea = tagged(t, file, "<Country>", "</Country>").value_or("") == "KOREA";
    return c;
}

bool us_group(SalesClass s) { return s == kVzw || s == kSpr || s >= 100; }

// The four-field version text of the report's VER (`hidden` false) or HIDVER.
std::string version_text(const Truth& t, const Customer& c, bool hidden) {
    // The configure file, when it can be read, replaces all four fields. One final newline is
    // removed first, then everything from the first NUL on.
    if (hidden)
        if (std::optional<std::string> o = t.file(varn_paths::kConfigureFile, 256)) {
            if (!o->empty() && o->back() == '\n') o->pop_back();
            return o->substr(0, o->find('\0'));
        }
    auto pick = [&](const char* approved, const char* plain) {
        // The approved version counts only in VER and only for region LA; a value that begins with
        // "none" is passed over for the plain property.
        if (!hidden && c.region_la) {
            std::string a = t.prop_or(approved, "");
            if (!a.empty() && a.rfind("none", 0) != 0) return a;
        }
        return t.prop_or(plain, "");
    };
    std::string pda = pick("ril.approved_codever", "ro.build.PDA"), phone = pick("ril.approved_modemver", "ril.sw_ver"),
                csc = pick("ril.approved_cscver", "ril.official_cscver");
    if (!csc.empty() && csc.back() == '\n') csc.pop_back();
    std::optional<std::string> contents = t.file(varn_paths::kContentsFile, 256);
    if (contents) {
        if (!contents->empty() && contents->back() == '\n') contents->pop_back();
        *contents = contents->substr(0, contents->find('\0'));
    }
    // Puts an X before the last five characters: ABCDEFGH gives ABCXDEFGH. Five characters or
    // fewer give an empty text.
    std::string derived = pda.size() > 5 ? pda.substr(0, pda.size() - 5) + "X" + last(pda, 5) : "";
    // The official CSC version wins. Without it the derived text is used, with one more X at its
    // end in VER when there is a contents file.
    std::string f2 = !csc.empty() ? csc : pda.empty() ? "" : derived + (!hidden && contents ? "X" : "");
    std::string f4 = contents ? *contents : pda;
    return (pda + "/" + f2 + "/" + phone + "/" + f4).substr(0, 255);
}

// The storage chip's identity: "C", two name characters chosen by the maker, 12 cid characters.
std::string storage_id(const Truth& t) {
    std::optional<std::string> cid = t.file(varn_paths::kStorageCidFile, 30),
                               name = t.file(varn_paths::kStorageNameFile, 6);
    // Both files must have their exact length, which also keeps the substr calls below in range.
    // Otherwise the id is empty and the report shows UN().
    if (!cid || !name || cid->size() != 30 || name->size() != 6) return "";
    // A maker not listed below leaves picked empty, which makes the id 13 characters long instead
    // of 15.
    std::string maker = cid->substr(0, 2), picked;
    if (maker == "15")
        picked = name->substr(0, 2);
    else if (maker == "02" || maker == "45")
        picked = name->substr(3, 2);
    else if (maker == "11")
        picked = name->substr(1, 2);
    std::string v = "c" + picked + cid->substr(18, 12);
    for (char& ch : v) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return v;
}

// The companion apps' delay before they answer; -1 when it is not a number.
long delay_ms(const Truth& t) {
    std::string d = t.prop_or("sim.app.delay_ms", "0");
    // Eight digits at most keep atol in range. An empty value counts as 0, and 12ms gives -1.
    return d.size() < 9 && d.find_first_not_of("0123456789") == std::string::npos ? atol(d.c_str()) : -1;
}

bool screen_lock(const Truth& t) {
    for (const char* key : {varn_paths::kGestureKeyFile, varn_paths::kPasswordKeyFile})
        if (std::optional<std::string> k = t.file(key, 1); k && !k->empty()) return true;
    return false;
}

// What a companion app's status file will hold when the daemon reads it: the
// scenario's answer, written at once; none when it answers late.
std::optional<std::string> app_answer(const Truth& t, const char* property, const char* file) {
    // A delay that is not a number (-1) ends here too, since the moment of the answer is then
    // unknown.
    if (delay_ms(t) != 0) return std::nullopt;
    std::optional<std::string> v = t.prop(property);
    if (v) return *v == "<empty>" ? "" : v->substr(0, 99);
    // An app that does not answer leaves the file as it was.
    std::optional<std::string> stale = t.file(kAppFolder + file, 99);
    // The marker tells a file that does not exist from an empty one: for the limit, report() takes
    // the first as FALSE and answers BUSY to the second.
    return stale ? stale->substr(0, stale->find('\0')) : std::optional<std::string>("<none>");
}

}  // namespace

std::optional<std::string> Truth::report() const {
    if (!sim()) return std::nullopt;
    Customer c = customer(*this);
    if (prop_or("sys.boot_completed", "") != "1") return "BUSY";
    std::string model = prop_or("ro.product.model", ""), text = model, mn;
    if (!model.empty()) {
        // HALDORN AB-C123 gives the text C123 and the element MN(C123). Without a dash the whole
        // model stays as the text and there is no MN element.
        if (model.rfind("HALDORN", 0) == 0) {
            size_t dash = model.find('-');
            if (dash != std::string::npos) text = model.substr(dash + 1), mn = "MN(" + text + ");";
        } else {
            mn = "MN(" + model + ");";
        }
    }
    std::string name;
    if (!text.empty()) {
        if (c.sales == kSpr) {
            std::vector<std::string> pieces = tokens(text, '-');
            name = pieces.size() > 1 ? pieces[1].substr(0, 9) : "";
        } else {
            name = text.substr(0, 9);
        }
    }
    std::string pda = prop_or("ro.build.PDA", ""), pdaver, modemver;
    // Takes four characters after the first dot: with the name C123, a PDA of Q.AB1234 gives
    // C123AB12, or C123USAB12 for kSpr.
    if (size_t dot = pda.find('.'); dot != std::string::npos)
        pdaver = (name + (c.sales == kSpr ? "US" : "") + pda.substr(dot + 1, 4)).substr(0, 19);
    std::string sw = prop_or("ril.sw_ver", "");
    if (sw.empty()) return "BUSY";
    if (sw.find("S:") != std::string::npos) {
        // The piece after the S starts with the colon, which substr(1) drops: Q:1_S:AB.05 adds
        // AB.05 after the name and US. tokens() returns no empty pieces, so that substr cannot
        // throw.
        std::vector<std::string> pieces = tokens(sw, 'S');
        modemver = (name + "US" + (pieces.size() > 1 ? pieces[1].substr(1) : "")).substr(0, 19);
    } else if (size_t dot = sw.find('.'); dot != std::string::npos) {
        modemver = (name + sw.substr(dot + 1, 4)).substr(0, 19);
    }
    if (prop_or("ril.official_cscver", "").empty()) return "BUSY";
    std::string ver, hidver;
    // Both short versions must be there; if either is missing, version_text() supplies both
    // elements.
    if (!pdaver.empty() && !modemver.empty()) {
        std::string four = pdaver + "/" + pdaver + "/" + modemver + "/" + modemver;
        ver = "VER(" + four + ");";
        hidver = "HIDVER(" + four + ");";
    } else {
        ver = "VER(" + version_text(*this, c, false) + ");";
        hidver = "HIDVER(" + version_text(*this, c, true) + ");";
    }
    // The limit takes in the element's name and brackets, so the text itself may have 83
    // characters in VER and 80 in HIDVER.
    if (ver.size() > 89 || hidver.size() > 89) return std::nullopt;  // cut where the element's buffer ends
    std::string net = "MNC();MCC();";
    if (prop_or("ril.servicestate", "0") == "0") {
        std::string numeric = prop_or("gsm.operator.numeric", "");
        // 00101 gives MCC(001) and MNC(01). min() keeps the start within a value shorter than
        // three characters, where substr would throw.
        net = "MNC(" + numeric.substr(std::min<size_t>(3, numeric.size())) + ");MCC(" + numeric.substr(0, 3) + ");";
    }
    std::string prd;
    const std::string x14(14, 'X');
    if (c.korea) {
        char end = model.empty() ? '\0' : model.back();
        prd = end == 'S' ? "SKT" : end == 'K' ? "KTF" : end == 'L' ? "LGT" : end == 'W' ? "ANY" : "XXX";
    } else {
        std::string v = us_group(c.sales) ? prop_or("ro.csc.sales_code", x14)
                        : c.sales == kCtc ? prop_or("ril.product_code", "XXXXXXXXXXXCTC")
                                          : prop_or("ril.product_code", x14);
        if (v == "Not Active")
            prd = c.sales == kCtc ? "XXXXXXXXXXXCTC" : x14;
        else if (us_group(c.sales)) {
            // Also keeps the subtraction below from wrapping. A three-letter code gets eleven X
            // before it, and an empty one becomes 14 X.
            if (v.size() > 14) return std::nullopt;
            prd = std::string(14 - v.size(), 'X') + v;
        } else
            prd = v;
    }
    std::string serial = prop_or("ril.serialnumber", "");
    if (serial.empty()) serial = prop_or("ro.serialno", " ");
    std::string pn = identity(c.sales == kVzw || c.sales == kSpr || c.sales == kCri ? 0x40 : 0x48);
    std::optional<std::string> mounts = file(varn_paths::kMountsFile);
    if (!mounts) return "";  // OK alone
    std::string con = mounts->find("/storage/extSdCard") != std::string::npos ? "AT,MTP,MTP" : "AT,MTP";
    std::optional<std::string> limit = app_answer(*this, "sim.app.limit", varn_paths::file_name(varn_paths::kLimitStatusFile));
    if (!limit) return std::nullopt;
    // No file at all counts as FALSE, but other text, an empty answer included, gives BUSY.
    std::string limit_v = *limit == "True" ? "TRUE" : *limit == "False" || *limit == "<none>" ? "FALSE" : "";
    if (limit_v.empty()) return "BUSY";
    std::string lock_v = "NONE";
    if (screen_lock(*this)) {
        // Asked only when a lock key exists. Unlike the limit, a missing status file gives BUSY
        // here.
        std::optional<std::string> lock = app_answer(*this, "sim.app.lock", varn_paths::file_name(varn_paths::kLockStatusFile));
        if (!lock) return std::nullopt;
        if (*lock == "True")
            lock_v = "DEVICE";
        else if (*lock != "False")
            return "BUSY";
    }
    std::string report = mn + "BASE(QX-R4410);" + ver + hidver + net + "PRD(" + prd + ");" + "SN(" + serial +
                         ");IMEI(" + identity(0x32) + ");" + "UN(" + storage_id(*this) + ");" + "PN(" + pn + ");" +
                         "CON(" + con + ");" + "LOCK(" + lock_v + ");" + "LIMIT(" + limit_v + ");" + "SDP(RUNTIME)" +
                         ";HVID(Data:196609,Cache:262145,System:327681)" + "\r\n#OK#\r\n";
    if (report.size() > 499) return std::nullopt;
    return report;
}

std::optional<double> Truth::report_seconds() const {
    if (!sim() || prop_or("sys.boot_completed", "") != "1") return std::nullopt;
    if (!app_answer(*this, "sim.app.limit", varn_paths::file_name(varn_paths::kLimitStatusFile))) return std::nullopt;
    double s = 2.0;
    // With no answer and no earlier status file the estimate is 2.0 + 1.8 = 3.8 s.
    if (app_answer(*this, "sim.app.limit", varn_paths::file_name(varn_paths::kLimitStatusFile)) == "<none>") s += 1.8;
    if (screen_lock(*this)) return std::nullopt;  // the lock query depends on what was asked before
    return s;
}

bool Truth::broadcasts_run_full() const {
    if (!sim()) return false;
    std::string run = prop_or("sim.app.run_ms", "2500");
    // An empty property passes the digit test, but atol reads it as 0, so the result is false; the
    // default of 2500 passes.
    return run.find_first_not_of("0123456789") == std::string::npos && atol(run.c_str()) >= 2000;
}

std::optional<std::string> Truth::service_line() const {
    if (!sim()) return std::nullopt;
    Customer c = customer(*this);
    auto tail = [](const std::string& v, size_t n) {
        // Fewer than n characters give NONE rather than a shortened value.
        return v == "NONE" || v.size() < n ? std::string("NONE") : last(v, n);
    };
    std::string number = identity(0x08), pn = "NONE";
    size_t n = number.size();
    if (c.sales == kKor) {
        // Ten digits are grouped 3-3-4 and eleven 3-4-4; another length leaves NONE.
        if (n == 10)
            pn = number.substr(0, 3) + "-" + number.substr(3, 3) + "-" + number.substr(6);
        else if (n == 11)
            pn = number.substr(0, 3) + "-" + number.substr(3, 4) + "-" + number.substr(7);
    } else if (n == 10 || n == 11 || n == 13 || n == 14) {
        pn = number;
    }
    std::string hw = prop_or("ril.hw_ver", "NONE");
    if (hw == "NONE") {
        std::optional<std::string> f = file(varn_paths::kHwVersionFile, 255);
        hw = f && !f->empty() ? f->substr(0, f->find('\0')) : "NONE";
        if (hw.empty()) hw = "NONE";
    }
    std::string pda = tail(prop_or("ro.build.PDA", "NONE"), 6);
    std::string storage = file(varn_paths::kSdVersionFile, 4).value_or("NONE");
    std::string mdate = "NONE", barcode = "NONE", serial = "NONE";
    if (c.sales != kCtc) {
        mdate = prop_or("ril.manufacturedate", "NONE");
        barcode = prop_or("ril.barcode", "NONE");
        serial = prop_or("ril.serialnumber", "");
        if (serial.empty()) serial = prop_or("ro.serialno", " ");
    }
    // The country tag decides here, not the sales class that shaped the phone number above. A
    // Korean phone shows NONE in place of the id.
    std::string id = c.korea ? "" : identity(0x32);
    return "+SVCIFPGM:1,1," + prop_or("ro.product.model", "NONE") + "," + pn + "," + hw + "/" + pda + "/" + pda + "/" +
           tail(prop_or("ril.sw_ver", "NONE"), 6) + "/" + storage + "/NONE/" +
           tail(prop_or("ril.official_cscver", "NONE"), 7) + "," + prop_or("ril.actdate", "NONE") + "," + mdate + "/" +
           barcode + "/" + serial + "," + (id.empty() ? "NONE" : id) + ",OK\r\n";
}

std::optional<std::string> Truth::service_data() const {
    if (!sim()) return std::nullopt;
    const std::string refusal = "\r\n+CME ERROR:NG";
    std::optional<std::string> v = prop("sim.app.svcifpgm");
    long delay = delay_ms(*this);
    // Tested before the property, so a delay out of range gives no prediction even where no answer
    // is set.
    if (delay < 0 || delay > 9000) return std::nullopt;
    if (!v) return refusal;
    std::string text = *v == "<empty>" ? "" : v->substr(0, 255);
    // tokens() would close up an empty field and shift the later ones, so such texts are not
    // predicted.
    if (text.find(",,") != std::string::npos || text.empty() || text[0] == ',') return std::nullopt;  // left open
    std::vector<std::string> t = tokens(text.substr(0, text.find('\0')), ',');
    // The seventh piece must be OK, and further ones are ignored. 1,a,b,c,d,e,OK is passed on
    // whole, while -1 in a later piece than the first is refused below.
    if (t.size() < 7 || t[6] != "OK") return refusal;
    for (size_t i = 1; i < 7; ++i)
        if (t[i] == "-1") return refusal;
    std::string line = "+SVCIFPGM:1,2,";
    for (size_t i = 0; i < 7; ++i) line += (i ? "," : "") + t[i];
    return line + "\r\n";
}

std::string Truth::battery() const {
    std::string text = "\r\nBATGETLEVEL=3 VOLT=3800mV\r\n";
    std::optional<std::string> cap = file(varn_paths::kBatteryCapacityFile, 100);
    if (!cap || cap->empty()) return text;
    // The size stands for the number of digits and counts the newline: 7 with its newline is 2
    // bytes, 57 is 3 and 100 is 4.
    size_t n = cap->size();
    unsigned char first = static_cast<unsigned char>((*cap)[0]);
    char level = 0;
    const char* mv = nullptr;
    static const std::array<std::pair<char, const char*>, 10> by_tens{{{'3', "3800"},
                                                                       {'1', "3640"},
                                                                       {'2', "3700"},
                                                                       {'3', "3800"},
                                                                       {'3', "3800"},
                                                                       {'4', "3900"},
                                                                       {'4', "3900"},
                                                                       {'5', "4020"},
                                                                       {'5', "4020"},
                                                                       {'6', "4150"}}};
    if (n == 2) {
        level = first <= '4' ? '0' : '1';
        mv = first <= '4' ? "3600" : "3640";
    } else if (n == 3 && first >= '1' && first <= '9') {
        // For 57 the first digit is 5, which gives level 4 and 3900 mV. The test above keeps the
        // index between 1 and 9.
        level = by_tens[first - '0'].first;
        mv = by_tens[first - '0'].second;
    } else if (n == 4) {
        level = '6';
        mv = "4210";
    }
    // Content that fits no case keeps the default of level 3 and 3800 mV.
    if (mv) {
        // The level is at offset 14 and the millivolt digits are at 21 to 24. Replacements must
        // keep these lengths, or the reply is no longer 29 bytes.
        text[14] = level;
        text.replace(21, 4, mv);
    }
    return text;
}

std::optional<std::vector<std::string>> Truth::categories() const {
    if (!sim()) {
        if (facts_.catalogue) return facts_.catalogue;
        return std::nullopt;
    }
    std::optional<std::string> list = tagged(*this, varn_paths::kFeatureFile,
                                             "<CscFeature_Varn_SupportCategory>", "</CscFeature_Varn_SupportCategory>");
    // tagged() gives none for a missing file as well as for an open tag. Only the open tag stops
    // here; a missing file goes on to the default list.
    if (!list && file(varn_paths::kFeatureFile)) return std::nullopt;
    std::string names = list.value_or("");
    if (names.empty())
        names = "Device,Calendar,Contents,Phonebook,Memo,Message,Phonebook_com.android.exchange,Phonebook_com.google";
    return split(names, ',');
}

std::optional<std::string> Truth::profile_file(const std::string& name) const {
    // A slash or two dots in the name could lead out of the profile folder.
    if (!sim() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) return std::nullopt;
    return file("/system/etc/varn/" + name + ".xml", 64 << 20);
}

std::optional<std::string> Truth::storage() const {
    if (!sim()) return std::nullopt;
    // The phone's own df, run as the daemon runs it (in the root).
    std::string cmd = "cd '" + root_ + "' && VARN_ROOT='" + root_ + "' system/bin/df 2>/dev/null";
    // The command holds the root in single quotes, and a quote inside it would end them early, so
    // this test must come before popen.
    if (root_.find('\'') != std::string::npos) return std::nullopt;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string work;
    char line[256];
    bool cut = false;
    while (!cut && fgets(line, sizeof line, p)) {
        std::string l = line;
        // The raw length counts, spaces included. The line that would pass 1999 is left out whole,
        // and reading stops there.
        if (work.size() + l.size() > 1999) {
            cut = true;
            break;
        }
        // A run of spaces becomes one colon and the newline a semicolon, so a line with sda, 12
        // and 5 in columns gives sda:12:5; and the very last semicolon is removed at the end.
        for (size_t i = 0; i < l.size(); ++i) {
            if (l[i] == ' ') continue;
            if (i > 0 && l[i - 1] == ' ') work += ':';
            work += l[i];
        }
        if (!work.empty()) work.back() = ';';
    }
    int status = pclose(p);
    // A command that exits with an error code still counts; only an abnormal end or a failed
    // pclose gives none.
    if (status == -1 || !WIFEXITED(status)) return std::nullopt;
    if (!work.empty()) work.pop_back();
    return work;
}

}  // namespace varn_pc::check
