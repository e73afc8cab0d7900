// Lookup of a received request in the command table, and the framing of
// every reply: this is the one place that emits the final OK or ERROR.
#include <ctype.h>
#include <string.h>

#include "core/at_command.h"
#include "core/dr_link.h"
#include "platform/bounded_buffer.h"
#include "platform/log.h"

namespace {

constexpr char kOk[] = "\r\nOK\r\n";
constexpr char kError[] = "\r\nERROR\r\n";
constexpr int kOkLen = 6;
constexpr int kErrorLen = 9;
constexpr int kCertKeyRow = 7;

}  // namespace

int dr_compare_nocase(const void* a, const void* b, int n) {
    const auto* pa = static_cast<const unsigned char*>(a);
    const auto* pb = static_cast<const unsigned char*>(b);
    for (int i = 0; i < n; ++i) {
        int ca = tolower(pa[i]) & 0xff, cb = tolower(pb[i]) & 0xff;
        // tolower folds only A-Z in the C locale; bytes from 0x80 stay as they are.
        if (pa[i] >= 0x80) ca = pa[i];
        if (pb[i] >= 0x80) cb = pb[i];
        if (ca != cb) return ca - cb;
    }
    return 0;
}

int dr_match_at_command(const char* text, int length) {
    for (int i = 0; i < AT_COMMAND_COUNT; ++i) {
        const AtCommandEntry& row = gAtCommandTable[i];
        if (length >= row.commandLength && dr_compare_nocase(text, row.command, row.commandLength) == 0) return i;
    }
    return -1;
}

int dr_find_at_command(const char* text, int length, int* index) {
    *index = dr_match_at_command(text, length);
    if (*index < 0) return -1;
    LOGD("find at-command:%.*s\n", dr_loggable_request_length(text, length), text);
    LOGD("find at-command index:%d\n", *index);
    return gAtCommandTable[*index].nextPath;
}

int dr_is_duxelstart(const char* data, int length) {
    if (length < 20) return 0;
    return dr_compare_nocase(data, "AT+SYNCML=DUXELSTART", 20) == 0 ? 1 : 0;
}

int dr_dispatch_at_command(char* buffer, int length, int index) {
    if (index < 0 || index >= AT_COMMAND_COUNT) return -1;
    const AtCommandEntry& row = gAtCommandTable[index];
    if (dr_compare_nocase(buffer, row.command, row.commandLength) != 0 || !row.handler) return -1;
    if (row.replyPrefix[0]) {
        BoundedBuffer out(buffer, AT_BUFFER_SIZE, static_cast<size_t>(length));
        out.append(row.replyPrefix);
        if (!out.ok()) return -1;
        length = static_cast<int>(out.size());
    }
    int r = row.handler(buffer, length);
    // A reply is never longer than the buffer that holds it.
    return r > AT_BUFFER_SIZE ? -1 : r;
}

int dr_process_at_command(char* buffer, int length, int index) {
    // What the log may show of the buffer: never the pairing secrets.
    int shown = buffer ? dr_loggable_request_length(buffer, length) : 0;
    LOGD("processing AT command of length %d \n", length);
    LOGD("-------- buffer is =%.*s\n", shown, buffer ? buffer : "");
    if (length == 1) return -1;
    if (!buffer || length == 0) {
        LOGE("Invalid AT command buffer/length !!! \n");
        return -1;
    }

    int r = dr_dispatch_at_command(buffer, length, index);
    if (r < 0) {
        LOGE("Unsupported Request\n");
        r = -1;
    }
    LOGD("processing AT command of length %d \n", r);
    if (r > 0) {
        // The reply is shown only behind a request shown whole, and never the
        // key of an AT+CERTKEY reply, which follows the request and its prefix.
        int after_request = index == kCertKeyRow ? length + 9 : r;
        if (shown < length) after_request = shown;
        LOGD("-------- buffer is =%.*s\n", after_request < r ? after_request : r, buffer);
    } else {
        LOGD("-------- buffer is =%.*s\n", shown, buffer);
    }

    if (r > 0) {
        write_dr_socket(buffer, r);
        BoundedBuffer(buffer, AT_BUFFER_SIZE).append(kOk, kOkLen);
        write_dr_socket(buffer, kOkLen);
    } else if (r == -1) {
        // The request and "\r\nERROR\r\n" in one send, without writing past
        // the buffer however long the request was.
        write_dr_socket2(buffer, length, kError, kErrorLen);
    } else {
        BoundedBuffer(buffer, AT_BUFFER_SIZE).append(kOk, kOkLen);
        write_dr_socket(buffer, kOkLen);
    }
    return 0;
}
