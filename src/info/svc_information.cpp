// AT+SVCIFPGM=: the service information report. 1,1 answers one line of
// service facts; 1,2 asks the companion app for its service data file.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "core/at_command.h"
#include "core/intent.h"
#include "info/info.h"
#include "info/info_internal.h"
#include "platform/bounded_buffer.h"
#include "platform/log.h"
#include "platform/phone_root.h"
#include "platform/properties.h"
#include "platform/safe_file.h"
#include "platform/sleep.h"
#include "platform/unique_fd.h"
#include "security/security.h"
#include "platform/paths.h"

namespace {

// Answers a two-number request with one line of text placed behind the request in the shared AT
// buffer. The entry point cuts out the first word of the argument, splits it at commas and picks
// the branch: 1,1 gathers properties, radio identities and two small files into one line, while
// 1,2 clears a status file, broadcasts an intent and polls for the file to reappear. Both branches
// build their line in a local buffer first, so a failure leaves no partial reply and the error
// text goes out instead. The sales class and country flag must be refreshed before the 1,1 line is
// built, because they decide how some of its fields look.
constexpr char kErrorText[] = "\r\n+CME ERROR:NG";
constexpr int kArgSize = 300;
// Room for nine characters and the terminator. A longer token is cut but still cannot equal "1" or
// "2", so cutting never turns a wrong argument into a valid one.
constexpr int kTokenSize = 10;
constexpr int kCommandLength = 12;  // "AT+SVCIFPGM="
constexpr auto& kSvcFile = varn_paths::kSvcStatusFile;
constexpr char kSvcIntent[] = "am broadcast -a com.intent.action.SVC_IF_PGM";
constexpr auto& kHwVerFile = varn_paths::kHwVersionFile;
constexpr const char* kStorageVersionFile = varn_paths::rel::kSdVersionFile;  // relative: the working directory is the root
constexpr int kSvcTries = 10;
constexpr int kPropSize = 100;
constexpr int kFileText = 256;  // files: at most 255 bytes of text
constexpr int kIdentitySize = 256;
// Fourteen fields of at most a hardware version or identity (255) or a
// property (91) each, and the fixed text around them.
constexpr int kLineSize = 1280;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Starts writing at `length`, so the request bytes in front stay in place. The result is the
// builder's total size, or -1 when the text does not fit in AT_BUFFER_SIZE.
int32_t answer(char* buffer, int32_t length, const char* text, size_t n) {
    BoundedBuffer out(buffer, AT_BUFFER_SIZE, static_cast<size_t>(length));
    out.append(text, n);
    if (!out.ok()) return -1;
    return static_cast<int32_t>(out.size());
}

// An error is still an ordinary reply with a length; the caller sees -1 only if even this text
// finds no room.
int32_t error_text(char* buffer, int32_t length) { return answer(buffer, length, kErrorText, sizeof kErrorText - 1); }

// Splits `text` at runs of commas into up to `max` tokens of kTokenSize bytes
// (longer tokens cut); returns how many tokens the text holds in all.
int split_tokens(const char* text, char (*tokens)[kTokenSize], int max) {
    int count = 0;
    for (const char* p = text; *p;) {
        while (*p == ',') ++p;
        if (!*p) break;
        size_t n = strcspn(p, ",");
        // Tokens past `max` are counted but not stored, so "1,1,5" gives 3 and the caller can
        // refuse the surplus. Leading, doubled and trailing commas add nothing: ",1,,2," gives 2.
        if (count < max) BoundedBuffer(tokens[count], kTokenSize).append_cut(p, n).terminate();
        ++count;
        p += n;
    }
    return count;
}

// The last `keep` characters of a property value, or "NONE" when it is
// "NONE" (unset) or shorter.
void tail_or_none(const char* key, int keep, char* field) {
    char value[kPropSize] = {};
    property_get(key, value, "NONE");
    LOGD("[%s]: [%s]\n", key, value);
    size_t n = strlen(value);
    // With `keep` 6, "ABCDEFGHIJ" gives "EFGHIJ", and a value of exactly six characters is used
    // whole. The length test also keeps the pointer from landing before the start of `value`.
    const char* text = strcmp(value, "NONE") == 0 || n < static_cast<size_t>(keep) ? "NONE" : value + n - keep;
    BoundedBuffer(field, kPropSize).append_cut(text).terminate();
}

// Reads up to `max` bytes of a file as text into `out` (`max` + 1 bytes);
// -1 when it does not open, else the descriptor it had. Only a regular file
// is read (the SD card is anyone's): a FIFO, a link or a directory does not open.
int read_text_file(const char* path, char* out, size_t max) {
    // Clearing the extra byte as well guarantees a terminator after a full read of `max` bytes,
    // and leaves empty text when the open fails.
    memset(out, 0, max + 1);
    UniqueFd fd = open_regular(path, O_RDONLY);
    if (!fd) return -1;
    ssize_t n = read(fd.get(), out, max);
    if (n < 0) out[0] = '\0';
    // The descriptor closes as this returns, so the number serves for the sign test and the log,
    // not for further reads. A failed read also ends here, with empty text and no -1.
    return fd.get();
}

}  // namespace

void dr_format_phone_number(const char* number, char* field, int size) {
    BoundedBuffer out(field, static_cast<size_t>(size));
    const size_t n = strlen(number);
    if (gSalescode == SALES_CLASS_KOR) {
        // Ten digits split 3-3-4 and eleven split 3-4-4: "0123456789" becomes "012-345-6789" and
        // "01234567890" becomes "012-3456-7890".
        if (n == 10) out.format("%.3s-%.3s-%.4s", number, number + 3, number + 6);
        else if (n == 11) out.format("%.3s-%.4s-%.4s", number, number + 3, number + 7);
        else out.append_cut("NONE");
    } else {
        // Outside the KOR class the number goes out without dashes. Lengths 13 and 14 are accepted
        // too, but 12 is not.
        out.append_cut(n == 10 || n == 11 || n == 13 || n == 14 ? number : "NONE");
        // The log line below reads `field` as a string, so it has to be terminated before the
        // common exit does so.
        out.terminate();
        LOGD("[MDNvalue for not KOR models]: [%s]\n", field);
    }
    out.terminate();
}

namespace {

int32_t report_line(char* buffer, int32_t length) {
    char model[kPropSize] = {};
    property_get("ro.product.model", model, "NONE");
    LOGD("[ro.product.model]: [%s]\n", model);

    char mdn[kPropSize] = {};
    int mdn_length = dr_read_radio_identity(mdn, RADIO_ID_MDN);
    LOGD("[ril.mdn]: [%s]\n", mdn);
    LOGD("[ril.mdnlen]: [%d]\n", mdn_length);
    char number[kPropSize] = {};
    // The zero-filled `mdn` counts as empty if no number was written to it, and an empty number is
    // formatted as "NONE".
    dr_format_phone_number(mdn, number, sizeof number);

    char hw[kFileText + 1] = {};
    property_get("ril.hw_ver", hw, "NONE");
    LOGD("[ril.hw_ver]: [%s]\n", hw);
    if (strcmp(hw, "NONE") == 0) {
        // The file is the fallback for an unset property. An unreadable or empty file both leave
        // `hw` empty or fail the open, and either way the field becomes "NONE".
        if (read_text_file(phone_path(kHwVerFile), hw, kFileText - 1) < 0 || hw[0] == '\0')
            BoundedBuffer(hw).append_cut("NONE").terminate();
        LOGD("[ril.hw_ver]: [%s]\n", hw);
    }

    char pda[kPropSize], pda_again[kPropSize], modem[kPropSize], csc[kPropSize];
    tail_or_none("ro.build.PDA", 6, pda);
    tail_or_none("ro.build.PDA", 6, pda_again);
    tail_or_none("ril.sw_ver", 6, modem);

    char storage[5];
    int fd = read_text_file(kStorageVersionFile, storage, 4);
    LOGD("fd = %x\n", static_cast<unsigned>(fd));
    // "NONE" stands for a file that does not open; one that opens but is empty yields an empty
    // field.
    if (fd < 0) {
        BoundedBuffer(storage).append_cut("NONE").terminate();
        LOGE("Pold File open Error %s\n", storage);
    }
    const char* hidden = "NONE";
    LOGD("[HIDDENver]: [%s]\n", hidden);
    tail_or_none("ril.official_cscver", 7, csc);

    char actdate[kPropSize] = {};
    property_get("ril.actdate", actdate, "NONE");
    LOGD("[ril.actdate]: [%s]\n", actdate);

    // These defaults are what the CTC class reports, since it skips the property reads below.
    char made[kPropSize] = "NONE", barcode[kPropSize] = "NONE", serial[kPropSize] = "NONE";
    if (gSalescode != SALES_CLASS_CTC) {
        property_get("ril.manufacturedate", made, "NONE");
        LOGD("[ril.manufacturedate]: [%s]\n", made);
        property_get("ril.barcode", barcode, "NONE");
        LOGD("[ril.barcode]: [%s]\n", barcode);
        // The empty default makes an unset property return length 0, which triggers the second
        // lookup. If that is unset too, the field is a single space, not "NONE".
        if (property_get("ril.serialnumber", serial, "") == 0) property_get("ro.serialno", serial, " ");
        LOGD("[ril.serialnumber]: [%s]\n", serial);
    }

    char identity[kIdentitySize] = {};
    dr_read_radio_identity(identity, RADIO_ID_IMEI | RADIO_ID_MEID | RADIO_ID_ESN);
    // With the Korea country flag set, the identity just read is overwritten, so it does not
    // appear in the reply.
    if (gCountrycode == 1 || identity[0] == '\0') BoundedBuffer(identity).append_cut("NONE").terminate();

    char line[kLineSize];
    BoundedBuffer out(line);
    out.format("+SVCIFPGM:1,1,%s,%s,%s/%s/%s/%s/%s/%s/%s,%s,%s/%s/%s,%s,OK\r\n", model, number, hw, pda, pda_again,
               modem, storage, hidden, csc, actdate, made, barcode, serial, identity);
    // A line that overflowed is dropped for the error text, so no truncated report is sent.
    if (!out.ok()) return error_text(buffer, length);
    out.terminate();
    LOGD("Final Value is %s, Final Value length is %d", line, static_cast<int>(out.size()));
    return answer(buffer, length, line, out.size());
}

// Blocks the caller while it polls, up to kSvcTries waits of 1000 ms each, and stops at the first
// successful open. The unlink must come before the broadcast, or it could delete the new answer.
int32_t service_data(char* buffer, int32_t length) {
    const PhonePath path = phone_path(kSvcFile);
    unlink(path);  // only a file written after this request counts
    int sent = dr_send_intent(kSvcIntent);
    LOGD("SVC_IF_PGM sending intent result = %d.\n", sent);

    UniqueFd fd;
    for (int attempt = 0; attempt < kSvcTries && !fd; ++attempt) {
        // The wait comes before the open, giving the app time to write even ahead of the first
        // try.
        sleep_whole_ms(1000);
        fd = open_regular(path, O_RDONLY);  // the app's file, never what it leads to
        LOGD("fd = %x\n", static_cast<unsigned>(fd.get()));
        if (!fd) LOGE("open fail : %d\n", attempt);
    }
    if (!fd) {
        LOGE("fail to open %s : file not exist\n", kSvcFile);
        return error_text(buffer, length);
    }
    LOGD("open success!\n");
    char text[kFileText + 1] = {};
    if (read(fd.get(), text, kFileText) < 0) text[0] = '\0';
    // The read may fill 256 bytes, but 255 are kept, so even a file without commas fits in one
    // token with its terminator.
    text[kFileText - 1] = '\0';
    fd.reset();

    constexpr int kTokens = 7;
    char tokens[kTokens][kFileText];
    int count = 0;
    // Stops after seven tokens, so later text in the file is ignored. Runs of commas count as one
    // separator, which means an empty field shifts the rest left and usually ends in the error
    // reply.
    for (const char* p = text; *p && count < kTokens;) {
        while (*p == ',') ++p;
        if (!*p) break;
        size_t n = strcspn(p, ",");
        BoundedBuffer(tokens[count], kFileText).append_cut(p, n).terminate();
        ++count;
        p += n;
    }

    // Enough for the worst case: 14 characters of prefix, 255 of file text, the line end and the
    // terminator make 272 of the 288 bytes.
    char line[kFileText + 32];
    BoundedBuffer out(line);
    out.append("+SVCIFPGM:").append("1,2,");
    if (count > 0) out.append_cut(tokens[0]);
    LOGD("before for loop\n");
    for (int i = 1; i < kTokens; ++i) {
        // Also catches an empty file: with no tokens, the first pass already finds `i` past the
        // count.
        if (i >= count) {
            LOGE("fail to open %s : data file broken\n", kSvcFile);
            return error_text(buffer, length);
        }
        // A "-1" in any token after the first rejects the whole answer.
        if (strcmp(tokens[i], "-1") == 0) {
            LOGE("fail to open %s : media scanning\n", kSvcFile);
            return error_text(buffer, length);
        }
        out.append(",").append_cut(tokens[i]);
    }
    out.append("\r\n");
    // The seventh token must be exactly "OK", so a file caught half written, or with a newline
    // after it, gets the error reply. For example "5,1,2,3,4,6,OK" is sent as
    // "+SVCIFPGM:1,2,5,1,2,3,4,6,OK".
    if (strcmp(tokens[kTokens - 1], "OK") != 0) {
        LOGE("fail to open %s : data file broken\n", kSvcFile);
        return error_text(buffer, length);
    }
    out.terminate();
    LOGD("Final Value is %s, Final Value length is %d", line, static_cast<int>(out.size()));
    return answer(buffer, length, line, out.size());
}

}  // namespace

int32_t dr_process_svc_information_read(char* buffer, int32_t length) {
    // Keeps the argument word shorter than `szArg0`, so it is never cut.
    if (length >= kArgSize) {
        LOGE("size of response_buffer is larger than the length of szArg0\n");
        return error_text(buffer, length);
    }
    // The first word after the equals sign.
    char szArg0[kArgSize] = {};
    // For a request of 12 bytes or fewer, neither scan below moves, the word stays empty and the
    // token count of 0 leads to the error reply.
    int i = kCommandLength;
    while (i < length && is_space(buffer[i])) ++i;
    int start = i;
    while (i < length && buffer[i] != '\0' && !is_space(buffer[i])) ++i;
    if (i > start) BoundedBuffer(szArg0).append_cut(buffer + start, static_cast<size_t>(i - start)).terminate();
    // The word and its tokens are shown only while no auth key lies in them.
    const int arg_len = static_cast<int>(strlen(szArg0));
    const bool arg_loggable = dr_loggable_request_length(buffer, length) >= start + arg_len;
    LOGD("[dr_process_svc_information_read]%.*s \n", arg_loggable ? arg_len : 0, szArg0);

    char tokens[2][kTokenSize] = {};
    int count = split_tokens(szArg0, tokens, 2);
    LOGD("[dr_process_svc_information_read]%s \n", arg_loggable ? tokens[0] : "");
    // Must run before report_line, which reads gSalescode and gCountrycode both directly and
    // through dr_format_phone_number.
    init_Feature();
    if (count == 0 || strcmp(tokens[0], "1") != 0) return error_text(buffer, length);
    // Refuses a lone "1" as well as three or more tokens, so `tokens[1]` is known to be filled
    // from here on.
    if (count != 2) return error_text(buffer, length);
    LOGD("[dr_process_svc_information_read]%s \n", arg_loggable ? tokens[1] : "");
    if (strcmp(tokens[1], "1") == 0) return report_line(buffer, length);
    if (strcmp(tokens[1], "2") == 0) return service_data(buffer, length);
    return error_text(buffer, length);
}
