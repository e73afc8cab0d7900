// AT+PROF=: the sync profile catalogue, and the transfer of one profile
// definition file in chunks of at most 128 bytes. The transfer position lives
// in gDevFileInfo between requests; the file is opened afresh every time.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/commands.h"
#include "core/at_command.h"
#include "core/intent.h"
#include "info/info.h"
#include "platform/bounded_buffer.h"
#include "platform/log.h"
#include "platform/phone_root.h"
#include "platform/safe_file.h"
#include "platform/unique_fd.h"
#include "platform/paths.h"

DevFileInfo gDevFileInfo;

namespace {

constexpr int kCommandLen = 8;  // "AT+PROF="
constexpr int kChunkSize = 128;
constexpr auto& kProfileDir = varn_paths::kProfileFolder;
constexpr char kError[] = "+CME ERROR:2000\r\n";
constexpr char kDefaultCategories[] =
    "Device,Calendar,Contents,Phonebook,Memo,Message,Phonebook_com.android.exchange,Phonebook_com.google";
static_assert(sizeof kDefaultCategories - 1 == 99);

// The reply under construction; a reply that does not fit the command buffer
// is answered with ERROR rather than cut.
int32_t finish(BoundedBuffer& out) {
    if (!out.ok()) {
        LOGE("[dr_process_devprofilecategory] reply does not fit the command buffer\n");
        return -1;
    }
    LOGD("[ret DEVPROFILE]%.*s(len:%d)\n", dr_loggable_request_length(out.data(), static_cast<int>(out.size())),
         out.data(), static_cast<int>(out.size()));
    return static_cast<int32_t>(out.size());
}

int32_t fail(BoundedBuffer& out) {
    out.append(kError);
    return finish(out);
}

// The list is read before the apps are started: a reply that cannot be sent
// starts nothing.
int32_t catalogue(BoundedBuffer& out) {
    LOGD("request file list \n");
    char list[200];
    if (!get_Varn_Support_GateGory(list)) BoundedBuffer(list).append(kDefaultCategories).terminate();
    out.append("+PROF:").append(list, strnlen(list, sizeof list - 1)).append("\r\nOK\r\n");
    if (out.ok()) dr_process_varn_app(1);
    return finish(out);
}

bool refused_name(const char* name) { return strchr(name, '/') || strstr(name, ".."); }

// The record a size request builds is kept only when its reply can be sent:
// a refused request leaves the transfer as it was.
int32_t keep_if_sent(int32_t r, const DevFileInfo& info) {
    if (r > 0) gDevFileInfo = info;
    return r;
}

// `token_shown`: how much of the token the log may show. A name that holds
// part of an auth key (a pairing answer behind "AT+PROF=") names no profile:
// it is refused, and neither it nor a path made of it is ever logged.
int32_t size_request(BoundedBuffer& out, const char* token, int token_len, int token_shown) {
    LOGD("request read file total size \n");
    DevFileInfo info{};
    info.nFileNameLen = token_len;
    LOGD("gDevFileInfo.nFileNameLen: %d \n", info.nFileNameLen);
    // The name lies between the opening quote and the token's last character.
    if (token_len > 2) BoundedBuffer(info.szFileName).append(token + 1, static_cast<size_t>(token_len - 2)).terminate();
    const bool secret = token_shown < token_len;
    LOGD("gDevFileInfo.szFileName: %s \n", secret ? "" : info.szFileName);

    if (secret || refused_name(info.szFileName)) {
        LOGE("Error opening error: refused profile name %s\n", secret ? "" : info.szFileName);
        return keep_if_sent(fail(out), info);
    }
    BoundedBuffer path(info.szPathName);
    path.format("%s/%s.xml", kProfileDir, info.szFileName);
    path.terminate();
    info.nPathNameLen = static_cast<int32_t>(path.size());
    LOGD("gDevFileInfo.szPathName: %s \n", info.szPathName);

    // Only a regular file is a profile; its size is the one fstat that check makes.
    struct stat st {};
    UniqueFd file = open_regular(phone_path(info.szPathName), O_RDONLY, 0, &st);
    info.fd = file.get();
    LOGD("gDevFileInfo.fd: %x \n", static_cast<unsigned>(info.fd));
    long long size = -1;
    if (file) {
        LOGD("Opened file %s\n", info.szPathName);
        size = static_cast<long long>(st.st_size);
    }
    file.reset();
    info.fd = -1;
    // A file that cannot be measured (over 2 GiB) is answered as one that cannot be opened.
    if (size < 0 || size > INT32_MAX) {
        LOGE("Error opening error %s\n", info.szPathName);
        return keep_if_sent(fail(out), info);
    }
    info.nFileSize = static_cast<int32_t>(size);
    out.append("+PROF:").format("3GNORMAL,%d,#OK#\r\n", info.nFileSize);
    return keep_if_sent(finish(out), info);
}

// One open, one pread at the offset, one close. The pread itself refuses a
// FIFO (ESPIPE) or a directory (EISDIR) put at the path, which is answered
// as a file that cannot be opened.
int32_t chunk_request(BoundedBuffer& out) {
    DevFileInfo& info = gDevFileInfo;
    info.fd = -1;
    LOGD("request read file binary \n");
    if (info.szPathName[0] == '\0') {
        LOGE("Error continue file opening error(fileName NULL) %s\n", info.szPathName);
        return fail(out);
    }
    UniqueFd file = open_unfollowed(phone_path(info.szPathName), O_RDONLY);
    info.fd = file.get();
    if (!file) {
        LOGE("Error continue file opening error %s\n", info.szPathName);
        return fail(out);
    }
    LOGD("[ret DEVPROFILE]fseek- \n");
    int32_t n = info.nFileSize - info.nOffset;
    if (n > kChunkSize) n = kChunkSize;
    // Bytes the file no longer holds (it shrank since the size request) go out as zeros.
    unsigned char chunk[kChunkSize];
    memset(chunk, 0, sizeof chunk);
    if (n > 0) {
        ssize_t got;
        do got = pread(file.get(), chunk, static_cast<size_t>(n), info.nOffset);
        while (got < 0 && errno == EINTR);
        if (got < 0) {
            file.reset();
            info.fd = -1;
            LOGE("Error continue file opening error %s\n", info.szPathName);
            return fail(out);
        }
        if (got < n) LOGE("[ret DEVPROFILE]short read of %s\n", info.szPathName);
    }
    file.reset();
    info.fd = -1;
    out.append("+PROF:");
    LOGD("[ret DEVPROFILE]nSendSize : %d\n", n);
    if (n > 0) {
        out.format("%d,", n);
        out.append(chunk, static_cast<size_t>(n)).append("#OK#\r\n");
        // A chunk that could not be sent (the request left no room) is sent again next time.
        if (out.ok()) info.nOffset += n;
    } else {
        out.append("OK\r\n");
        LOGD("[ret DEVPROFILE]=======Continue==END========\n");
    }
    return finish(out);
}

}  // namespace

int32_t dr_process_devprofilecategory(char* buffer, int32_t length) {
    // The token: the first run of non-white-space bytes after "AT+PROF=", at most 49.
    char token[50];
    memset(token, 0, sizeof token);
    int start = kCommandLen;
    while (start < length && isspace(static_cast<unsigned char>(buffer[start]))) ++start;
    int end = start;
    while (end < length && end - start < static_cast<int>(sizeof token) - 1 &&
           !isspace(static_cast<unsigned char>(buffer[end])))
        ++end;
    int token_len = end - start;
    BoundedBuffer(token).append(buffer + start, static_cast<size_t>(token_len)).terminate();
    int token_shown = dr_loggable_request_length(buffer, length) - start;  // never an auth key
    token_shown = token_shown < 0 ? 0 : token_shown > token_len ? token_len : token_shown;
    LOGD("[dr_process_devprofilecategory]cmd:%.*s(len:%d)\n", token_shown, token, token_len);

    BoundedBuffer out(buffer, AT_BUFFER_SIZE, static_cast<size_t>(length));
    if (token[0] == '?') return catalogue(out);
    if (strncmp(token, "CONTINUE", 8) == 0) return chunk_request(out);
    if (token[0] == '"') return size_request(out, token, token_len, token_shown);
    return length;
}
