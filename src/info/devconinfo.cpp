// AT+DEVCONINFO: the device connection report, one line of NAME(value);
// elements closed by "\r\n#OK#\r\n", or BUSY while the phone is not ready.
#include <stdarg.h>
#include <string.h>

#include <initializer_list>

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

int32_t dr_process_devconinfo(char* buffer, int32_t length) {
    init_Feature();

    char prop[kPropSize] = {};
    property_get("sys.boot_completed", prop, "");
    if (strcmp(prop, "1") != 0) {
        LOGD("boot not completed");
        return busy(buffer, length);
    }
    LOGD("[ret DEVCONINFO]BOOT_COMPLETE\n");

    // Model (element 1) and the model text the short names come from.
    char model_name[kPropSize] = {};
    property_get("ro.product.model", model_name, "");
    const char* model_text = model_name;
    bool model_element = model_name[0] != '\0';
    if (strncmp(model_name, kMakerPrefix, sizeof kMakerPrefix - 1) == 0) {
        LOGD("[DEVCONINFO]%s has 'HALDORN'string", model_name);
        if (const char* dash = strchr(model_name, '-')) model_text = dash + 1;
        else model_element = false;
    }
    Element mn;
    if (model_element) mn.format("MN(%s);", model_text);
    Element base;
    base.format("BASE(QX-R4410);");

    const bool spr = gSalescode == SALES_CLASS_SPR;
    char szName[10] = {};
    if (model_text[0] != '\0') {
        if (spr) {
            char first[kPropSize];
            if (piece(model_text, '-', 0, first, sizeof first)) piece(model_text, '-', 1, szName, sizeof szName);
            LOGD("[DEVCONINFO]szName:%s(len:%d)\n", szName, static_cast<int>(strlen(szName)));
        } else {
            BoundedBuffer(szName).append_cut(model_text).terminate();
        }
    }
    LOGD("[DEVCONINFO]%s\n", szName);

    // Short PDA version: the short name, "US" for SPR, the minor part of the build.
    char pdaver[20] = {};
    property_get("ro.build.PDA", prop, "");
    if (const char* dot = prop[0] ? strchr(prop, '.') : nullptr) {
        BoundedBuffer(pdaver).format("%s%s%.4s", szName, spr ? "US" : "", dot + 1).terminate();
        LOGD("pdaver:%s(len:%d)\n", pdaver, static_cast<int>(strlen(pdaver)));
    }
    LOGD("[DEVCONINFO]*****\n");

    // Short modem version.
    char szModemVer[20] = {};
    char modem[kPropSize] = {};
    property_get("ril.sw_ver", modem, "");
    if (modem[0] == '\0') return busy(buffer, length);
    if (strstr(modem, "S:")) {
        char second[kPropSize] = {};
        const char* minor = piece(modem, 'S', 1, second, sizeof second) && second[0] ? second + 1 : "";
        LOGD("[DEVCONINFO]szModemMinVer:%s(len:%d)\n", minor, static_cast<int>(strlen(minor)));
        BoundedBuffer(szModemVer).format("%sUS%s", szName, minor).terminate();
        LOGD("[DEVCONINFO]szModemVer:%s(len:%d)\n", szModemVer, static_cast<int>(strlen(szModemVer)));
    } else if (const char* dot = strchr(modem, '.')) {
        BoundedBuffer(szModemVer).format("%s%.4s", szName, dot + 1).terminate();
        LOGD("modemver:%s(len:%d)\n", szModemVer, static_cast<int>(strlen(szModemVer)));
    }
    LOGD("[DEVCONINFO]++++++\n");

    property_get("ril.official_cscver", prop, "");
    LOGD("[DEVCONINFO] ril.official_cscver %s(len:%d)\n", prop, static_cast<int>(strlen(prop)));
    if (prop[0] == '\0') return busy(buffer, length, "[ret DEVCONINFO]%.*s(len:%d) \n");

    // Versions (elements 3 and 4).
    Element ver(kVersionElement), hidver(kVersionElement);
    if (pdaver[0] && szModemVer[0]) {
        ver.format("VER(%s/%s/%s/%s);", pdaver, pdaver, szModemVer, szModemVer);
        hidver.format("HIDVER(%s/%s/%s/%s);", pdaver, pdaver, szModemVer, szModemVer);
    } else {
        char text[VERSION_BUFFER_SIZE] = {};
        LOGD("SW Version Request\n");
        dr_get_sw_version(text, 0);
        LOGD("%s\n", text);
        ver.format("VER(%s);", text);
        memset(text, 0, sizeof text);
        LOGD("Hidden Version Request\n");
        dr_get_hidden_version(text, 0);
        LOGD("%s\n", text);
        hidver.format("HIDVER(%s);", text);
    }

    // Network codes (element 5).
    Element network(kSmallElement);
    property_get("ril.servicestate", prop, "0");
    if (strcmp(prop, "0") == 0) {
        property_get("gsm.operator.numeric", prop, "");
        network.format("MNC(%s);MCC(%.3s);", strlen(prop) > 3 ? prop + 3 : "", prop);
    } else {
        network.format("MNC();MCC();");
    }

    Element prd;
    prd.length = dr_product_code_element(prd.text, prd.size);
    LOGD("[DEVCONINFO]%s(len:%d)\n", prd.text, prd.length);

    // Serial number and device identity (element 7).
    char identity[kElement] = {};
    dr_read_radio_identity(identity, RADIO_ID_IMEI | RADIO_ID_MEID | RADIO_ID_ESN);
    char serial[kPropSize] = {};
    property_get("ril.serialnumber", serial, "");
    if (serial[0] == '\0') property_get("ro.serialno", serial, " ");
    Element sn;
    sn.format("SN(%s);IMEI(%s);", serial, identity);

    char probe[PROBE_VALUE_SIZE] = {};
    dr_get_storage_id(probe);
    Element un;
    un.format("UN(%s);", probe);

    char number[kElement] = {};
    const bool mdn2_only = gSalescode == SALES_CLASS_VZW || spr || gSalescode == SALES_CLASS_CRI;
    dr_read_radio_identity(number, mdn2_only ? RADIO_ID_MDN2 : RADIO_ID_MDN | RADIO_ID_MDN2);
    Element pn;
    pn.format("PN(%s);", number);

    memset(probe, 0, sizeof probe);
    if (!dr_get_connection_modes(probe)) return 0;
    Element con;
    con.format("CON(%s);", probe);

    // The probes below ask the companion app (broadcasts, the lock-query
    // flag). A report that could not be sent behind this request is refused
    // before them, by the longest text they can add.
    constexpr size_t kLongestRest = sizeof "LOCK(DEVICE);" - 1 + sizeof "LIMIT(FALSE);" - 1 +
                                    sizeof "SDP(RUNTIME)" - 1 + sizeof kHvid - 1 + sizeof kEndMark - 1;
    size_t so_far = 0;
    for (const Element* e : {&mn, &base, &ver, &hidver, &network, &prd, &sn, &un, &pn, &con})
        so_far += static_cast<size_t>(e->length);
    if (static_cast<size_t>(length) + so_far + kLongestRest > static_cast<size_t>(AT_BUFFER_SIZE)) {
        LOGE("[ret DEVCONINFO]report of up to %d bytes does not fit after the request\n",
             static_cast<int>(so_far + kLongestRest));
        return -1;
    }

    // The policy limit is asked before the lock state, which comes first in the report.
    memset(probe, 0, sizeof probe);
    if (!dr_get_policy_limit(probe)) return busy(buffer, length);
    Element limit(kSmallElement);
    limit.format("LIMIT(%s);", probe);

    memset(probe, 0, sizeof probe);
    if (!phone_lock_status_checking(probe)) return busy(buffer, length);
    Element lock(kSmallElement);
    lock.format("LOCK(%s);", probe);

    Element sdp(kSmallElement);
    sdp.format("SDP(%s)", "RUNTIME");

    char report[kReportSize] = {};
    BoundedBuffer out(report);
    for (const Element* e : {&mn, &base, &ver, &hidver, &network, &prd, &sn, &un, &pn, &con, &lock, &limit, &sdp})
        out.append(e->text, static_cast<size_t>(e->length));
    out.append(kHvid).append(kEndMark);
    const size_t report_length = out.size();

    // The report goes after the request and its prefix, or not at all.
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
