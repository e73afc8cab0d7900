// AT+DEVCONINFO: the device connection report, one line of NAME(value);
// elements closed by "\r\n#OK#\r\n", or BUSY while the phone is not ready.
// Each element has one small builder; kElements at the end lists them in the
// order they are built, each beside its element's name, and one loop walks it.
#include <stdarg.h>
#include <string.h>

#include "core/at_command.h"
#include "info/info.h"
#include "info/info_internal.h"
#include "platform/bounded_buffer.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "security/security.h"

namespace {

constexpr char kMakerPrefix[] = "HALDORN";
constexpr char kFourteenX[] = "XXXXXXXXXXXXXX";
constexpr char kCtcDefault[] = "XXXXXXXXXXXCTC";
constexpr int kUsCodeLength = 14;

// Element buffers; each element's text holds at most its size minus one.
constexpr int kElement = 100;  // MN, BASE, PRD, SN/IMEI, UN, PN, CON
constexpr int kVersionElement = 90;
constexpr int kSmallElement = 20;  // MNC/MCC, LOCK, LIMIT, SDP
constexpr char kHvid[] = ";HVID(Data:196609,Cache:262145,System:327681)";
constexpr char kEndMark[] = "\r\n#OK#\r\n";
// The longest report the element limits allow, and its terminator.
constexpr int kReportSize = 7 * (kElement - 1) + 2 * (kVersionElement - 1) + 4 * (kSmallElement - 1) +
                            static_cast<int>(sizeof kHvid - 1) + static_cast<int>(sizeof kEndMark - 1) + 1;

constexpr int kPropSize = 100;

bool is_us_group(int32_t sales) { return sales == SALES_CLASS_VZW || sales == SALES_CLASS_SPR || sales >= 100; }

struct Element {
    char text[kElement] = {};
    int size = kElement;
    int length = 0;
    explicit Element(int capacity = kElement) : size(capacity) {}
    void format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

void Element::format(const char* fmt, ...) {
    BoundedBuffer out(text, static_cast<size_t>(size));
    va_list ap;
    va_start(ap, fmt);
    out.vformat(fmt, ap);
    va_end(ap);
    out.terminate();
    length = static_cast<int>(strlen(text));
    LOGD("[DEVCONINFO]%s(len:%d)\n", text, length);
}

int32_t busy(char* buffer, int32_t length, const char* log_format) {
    BoundedBuffer out(buffer, AT_BUFFER_SIZE, static_cast<size_t>(length));
    out.append("BUSY");
    if (!out.ok()) return -1;
    const int32_t n = static_cast<int32_t>(out.size());
    LOGD(log_format, dr_loggable_request_length(buffer, n), buffer, n);
    return n;
}

int32_t busy(char* buffer, int32_t length) { return busy(buffer, length, "[ret DEVCONINFO]%.*s(len:%d)\n"); }

// Piece `index` (0-based) of `text` split at runs of `sep`, leading ones
// skipped, into `out` (cut to fit); false when there is no such piece.
bool piece(const char* text, char sep, int index, char* out, size_t size) {
    const char* p = text;
    for (int i = 0;; ++i) {
        while (*p == sep) ++p;
        if (!*p) return false;
        const char* end = strchr(p, sep);
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if (i == index) {
            BoundedBuffer(out, size).append_cut(p, n).terminate();
            return true;
        }
        p += n;
    }
}

}  // namespace

int dr_get_korean_carrier(char* buffer, int size) {
    char model[kPropSize] = {};
    int n = property_get("ro.product.model", model, "");
    LOGD("[DEVCONINFO][PRD_KOR]%s(len:%d)\n", model, n);
    const char* code = "XXX";
    if (n > 0) {
        char last[2] = {model[n - 1], '\0'};
        LOGD("[DEVCONINFO][PRD_KOR]%s(len:%d)\n", last, 1);
        switch (last[0]) {
        case 'S': code = "SKT"; break;
        case 'K': code = "KTF"; break;
        case 'L': code = "LGT"; break;
        case 'W': code = "ANY"; break;
        default: break;
        }
    }
    if (size <= 0) return 0;
    BoundedBuffer out(buffer, static_cast<size_t>(size));
    out.append_cut(code).terminate();
    return static_cast<int>(strlen(buffer));
}

int dr_product_code_element(char* element, int size) {
    char value[kPropSize] = {};
    const bool us = gCountrycode != 1 && is_us_group(gSalescode);
    if (gCountrycode == 1) dr_get_korean_carrier(value, sizeof value);
    else if (us) property_get("ro.csc.sales_code", value, kFourteenX);
    else property_get("ril.product_code", value, gSalescode == SALES_CLASS_CTC ? kCtcDefault : kFourteenX);

    BoundedBuffer out(element, static_cast<size_t>(size));
    if (strcmp(value, "Not Active") == 0) {
        out.format("PRD(%s);", gSalescode == SALES_CLASS_CTC ? kCtcDefault : kFourteenX);
    } else if (us) {
        // Fourteen characters: X, then the value in place of the last ones; a
        // longer value is cut to fourteen.
        int n = static_cast<int>(strnlen(value, kUsCodeLength));
        out.format("PRD(%.*s%.*s);", kUsCodeLength - n, kFourteenX, n, value);
    } else {
        out.format("PRD(%s);", value);
    }
    out.terminate();
    return static_cast<int>(strlen(element));
}

namespace {

// The report's elements in report order; kElements builds them in its own.
enum Slot { kMn, kBase, kVer, kHidver, kNetwork, kPrd, kSn, kUn, kPn, kCon, kLock, kLimit, kSdp, kSlots };

// What one request gathers: the working values of the short versions (the
// model text feeds them) and the elements built so far.
struct Report {
    char model_name[kPropSize] = {};
    const char* model_text = model_name;
    char szName[10] = {};
    char pdaver[20] = {};
    char szModemVer[20] = {};
    Element elements[kSlots];

    bool short_versions() const { return pdaver[0] && szModemVer[0]; }
};

// How building an element ended: the request goes on, or gets the BUSY
// answer (logged with a space before the line end when the CSC version is
// missing), or no report at all ("/proc/mounts" unreadable).
enum class Built { kOk, kBusy, kBusyNoCsc, kNoReport };

// MN: the model name, or its part after the first "-" when it has the maker
// prefix; left out when empty or prefixed without a "-".
Built build_model(Report& r, Element& e) {
    property_get("ro.product.model", r.model_name, "");
    bool shown = r.model_name[0] != '\0';
    if (strncmp(r.model_name, kMakerPrefix, sizeof kMakerPrefix - 1) == 0) {
        LOGD("[DEVCONINFO]%s has 'HALDORN'string", r.model_name);
        if (const char* dash = strchr(r.model_name, '-')) r.model_text = dash + 1;
        else shown = false;
    }
    if (shown) e.format("MN(%s);", r.model_text);
    return Built::kOk;
}

// BASE: fixed.
Built build_base(Report&, Element& e) {
    e.format("BASE(QX-R4410);");
    return Built::kOk;
}

// Short model name: for SPR the second "-" piece of the model text, else its
// first nine characters.
void short_name(Report& r) {
    if (r.model_text[0] != '\0') {
        if (gSalescode == SALES_CLASS_SPR) {
            char first[kPropSize];
            if (piece(r.model_text, '-', 0, first, sizeof first)) piece(r.model_text, '-', 1, r.szName, sizeof r.szName);
            LOGD("[DEVCONINFO]szName:%s(len:%d)\n", r.szName, static_cast<int>(strlen(r.szName)));
        } else {
            BoundedBuffer(r.szName).append_cut(r.model_text).terminate();
        }
    }
    LOGD("[DEVCONINFO]%s\n", r.szName);
}

// Short PDA version: the short name, "US" for SPR, the minor part of the build.
void short_pda_version(Report& r) {
    char pda[kPropSize] = {};
    property_get("ro.build.PDA", pda, "");
    if (const char* dot = pda[0] ? strchr(pda, '.') : nullptr) {
        BoundedBuffer(r.pdaver).format("%s%s%.4s", r.szName, gSalescode == SALES_CLASS_SPR ? "US" : "", dot + 1).terminate();
        LOGD("pdaver:%s(len:%d)\n", r.pdaver, static_cast<int>(strlen(r.pdaver)));
    }
    LOGD("[DEVCONINFO]*****\n");
}

// Short modem version; false while the radio's version is not known.
bool short_modem_version(Report& r) {
    char modem[kPropSize] = {};
    property_get("ril.sw_ver", modem, "");
    if (modem[0] == '\0') return false;
    if (strstr(modem, "S:")) {
        char second[kPropSize] = {};
        const char* minor = piece(modem, 'S', 1, second, sizeof second) && second[0] ? second + 1 : "";
        LOGD("[DEVCONINFO]szModemMinVer:%s(len:%d)\n", minor, static_cast<int>(strlen(minor)));
        BoundedBuffer(r.szModemVer).format("%sUS%s", r.szName, minor).terminate();
        LOGD("[DEVCONINFO]szModemVer:%s(len:%d)\n", r.szModemVer, static_cast<int>(strlen(r.szModemVer)));
    } else if (const char* dot = strchr(modem, '.')) {
        BoundedBuffer(r.szModemVer).format("%s%.4s", r.szName, dot + 1).terminate();
        LOGD("modemver:%s(len:%d)\n", r.szModemVer, static_cast<int>(strlen(r.szModemVer)));
    }
    LOGD("[DEVCONINFO]++++++\n");
    return true;
}

// VER: the four short versions, or the software version text. The short
// versions are worked out first; the phone is not ready while the radio's
// or the CSC's version is unknown.
Built build_version(Report& r, Element& e) {
    short_name(r);
    short_pda_version(r);
    if (!short_modem_version(r)) return Built::kBusy;
    char csc[kPropSize] = {};
    property_get("ril.official_cscver", csc, "");
    LOGD("[DEVCONINFO] ril.official_cscver %s(len:%d)\n", csc, static_cast<int>(strlen(csc)));
    if (csc[0] == '\0') return Built::kBusyNoCsc;

    if (r.short_versions()) {
        e.format("VER(%s/%s/%s/%s);", r.pdaver, r.pdaver, r.szModemVer, r.szModemVer);
    } else {
        char text[VERSION_BUFFER_SIZE] = {};
        LOGD("SW Version Request\n");
        dr_get_sw_version(text, 0);
        LOGD("%s\n", text);
        e.format("VER(%s);", text);
    }
    return Built::kOk;
}

// HIDVER: the same four short versions, or the hidden version text.
Built build_hidden_version(Report& r, Element& e) {
    if (r.short_versions()) {
        e.format("HIDVER(%s/%s/%s/%s);", r.pdaver, r.pdaver, r.szModemVer, r.szModemVer);
    } else {
        char text[VERSION_BUFFER_SIZE] = {};
        LOGD("Hidden Version Request\n");
        dr_get_hidden_version(text, 0);
        LOGD("%s\n", text);
        e.format("HIDVER(%s);", text);
    }
    return Built::kOk;
}

// MNC and MCC: the operator's numeric code split after three digits while
// in service, else both empty.
Built build_network(Report&, Element& e) {
    char prop[kPropSize] = {};
    property_get("ril.servicestate", prop, "0");
    if (strcmp(prop, "0") == 0) {
        property_get("gsm.operator.numeric", prop, "");
        e.format("MNC(%s);MCC(%.3s);", strlen(prop) > 3 ? prop + 3 : "", prop);
    } else {
        e.format("MNC();MCC();");
    }
    return Built::kOk;
}

// PRD: the product code of the sales class and country (above).
Built build_product_code(Report&, Element& e) {
    e.length = dr_product_code_element(e.text, e.size);
    LOGD("[DEVCONINFO]%s(len:%d)\n", e.text, e.length);
    return Built::kOk;
}

// SN and IMEI: the serial number (one space when unset) and the identity.
Built build_serial(Report&, Element& e) {
    char identity[kElement] = {};
    dr_read_radio_identity(identity, RADIO_ID_IMEI | RADIO_ID_MEID | RADIO_ID_ESN);
    char serial[kPropSize] = {};
    property_get("ril.serialnumber", serial, "");
    if (serial[0] == '\0') property_get("ro.serialno", serial, " ");
    e.format("SN(%s);IMEI(%s);", serial, identity);
    return Built::kOk;
}

// UN: the internal storage identity, empty when unreadable.
Built build_storage_id(Report&, Element& e) {
    char probe[PROBE_VALUE_SIZE] = {};
    dr_get_storage_id(probe);
    e.format("UN(%s);", probe);
    return Built::kOk;
}

// PN: the phone number; VZW, SPR and CRI show the second number only.
Built build_phone_number(Report&, Element& e) {
    char number[kElement] = {};
    const bool mdn2_only = gSalescode == SALES_CLASS_VZW || gSalescode == SALES_CLASS_SPR || gSalescode == SALES_CLASS_CRI;
    dr_read_radio_identity(number, mdn2_only ? RADIO_ID_MDN2 : RADIO_ID_MDN | RADIO_ID_MDN2);
    e.format("PN(%s);", number);
    return Built::kOk;
}

// "NAME(value);" from a status probe; `failed` when the probe gives no value.
Built probe_element(Element& e, const char* name, int (*probe)(char*), Built failed) {
    char value[PROBE_VALUE_SIZE] = {};
    if (!probe(value)) return failed;
    e.format("%s(%s);", name, value);
    return Built::kOk;
}

// CON: the connection modes; no report when "/proc/mounts" is unreadable.
Built build_connection_modes(Report&, Element& e) {
    return probe_element(e, "CON", dr_get_connection_modes, Built::kNoReport);
}

// LIMIT: the IT policy limit, asked of the app.
Built build_policy_limit(Report&, Element& e) { return probe_element(e, "LIMIT", dr_get_policy_limit, Built::kBusy); }

// LOCK: the lock state, asked of the app when a screen lock is set.
Built build_lock_state(Report&, Element& e) {
    return probe_element(e, "LOCK", phone_lock_status_checking, Built::kBusy);
}

// SDP: fixed, without a ";" (the HVID tail begins with one).
Built build_security_mode(Report&, Element& e) {
    e.format("SDP(%s)", "RUNTIME");
    return Built::kOk;
}

struct ElementRule {
    const char* name;
    Slot slot;
    int capacity;
    bool asks_app;  // the builder may ask the companion app (broadcast, polls)
    Built (*build)(Report&, Element&);
};

// In the order they are built, which is the report's but for LIMIT, asked
// before LOCK. MN comes first: the model text feeds the short versions.
constexpr ElementRule kElements[] = {
    {"MN", kMn, kElement, false, build_model},
    {"BASE", kBase, kElement, false, build_base},
    {"VER", kVer, kVersionElement, false, build_version},
    {"HIDVER", kHidver, kVersionElement, false, build_hidden_version},
    {"MNC/MCC", kNetwork, kSmallElement, false, build_network},
    {"PRD", kPrd, kElement, false, build_product_code},
    {"SN/IMEI", kSn, kElement, false, build_serial},
    {"UN", kUn, kElement, false, build_storage_id},
    {"PN", kPn, kElement, false, build_phone_number},
    {"CON", kCon, kElement, false, build_connection_modes},
    {"LIMIT", kLimit, kSmallElement, true, build_policy_limit},
    {"LOCK", kLock, kSmallElement, true, build_lock_state},
    {"SDP", kSdp, kSmallElement, false, build_security_mode},
};

// The longest text the elements from LIMIT on and the fixed tail can add.
constexpr size_t kLongestRest = sizeof "LOCK(DEVICE);" - 1 + sizeof "LIMIT(FALSE);" - 1 + sizeof "SDP(RUNTIME)" - 1 +
                                sizeof kHvid - 1 + sizeof kEndMark - 1;

// A report that could not be sent behind a request of `length` bytes is
// refused before the app is asked anything.
bool rest_fits(const Report& r, int32_t length) {
    size_t longest = kLongestRest;
    for (const Element& e : r.elements) longest += static_cast<size_t>(e.length);
    if (static_cast<size_t>(length) + longest <= static_cast<size_t>(AT_BUFFER_SIZE)) return true;
    LOGE("[ret DEVCONINFO]report of up to %d bytes does not fit after the request\n", static_cast<int>(longest));
    return false;
}

// The elements, the fixed tail and the end mark after the request and its
// prefix, or nothing (-1) when they do not fit.
int32_t append_report(const Report& r, char* buffer, int32_t length) {
    char report[kReportSize] = {};
    BoundedBuffer out(report);
    for (const Element& e : r.elements) out.append(e.text, static_cast<size_t>(e.length));
    out.append(kHvid).append(kEndMark);
    const size_t report_length = out.size();

    BoundedBuffer reply(buffer, AT_BUFFER_SIZE, static_cast<size_t>(length));
    reply.append(report, report_length);
    if (!reply.ok()) {
        LOGE("[ret DEVCONINFO]report of %d bytes does not fit after the request\n", static_cast<int>(report_length));
        return -1;
    }
    const int32_t n = static_cast<int32_t>(reply.size());
    LOGD("[ret DEVCONINFO]%.*s(len:%d)\n", dr_loggable_request_length(buffer, n), buffer, n);
    return n;
}

}  // namespace

int32_t dr_process_devconinfo(char* buffer, int32_t length) {
    init_Feature();

    char boot[kPropSize] = {};
    property_get("sys.boot_completed", boot, "");
    if (strcmp(boot, "1") != 0) {
        LOGD("boot not completed");
        return busy(buffer, length);
    }
    LOGD("[ret DEVCONINFO]BOOT_COMPLETE\n");

    Report r;
    bool room_checked = false;
    for (const ElementRule& rule : kElements) {
        if (rule.asks_app && !room_checked) {
            if (!rest_fits(r, length)) return -1;
            room_checked = true;
        }
        Element& e = r.elements[rule.slot];
        e.size = rule.capacity;
        switch (rule.build(r, e)) {
        case Built::kOk: break;
        case Built::kBusy: return busy(buffer, length);
        case Built::kBusyNoCsc: return busy(buffer, length, "[ret DEVCONINFO]%.*s(len:%d) \n");
        case Built::kNoReport: return 0;
        }
    }
    return append_report(r, buffer, length);
}
