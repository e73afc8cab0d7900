// Device authorisation and pairing: AT+DEVAUTH asks the companion app whether
// the phone is unlocked; AT+CERTKEY hands out a fake key and stores the real
// key both sides derive from it and the device identity; AT+SECUKEY issues a
// challenge; AT+AUTHKEY= checks the PC's digest of real key and challenge.
//
// No log line shows the fake key, the digest input, the real key, the auth
// key or the encoded key: where a line shows the command buffer, it stops
// before those bytes. The challenge is not a secret and may be logged.
#include <fcntl.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/at_command.h"
#include "core/intent.h"
#include "platform/bounded_buffer.h"
#include "platform/log.h"
#include "platform/phone_root.h"
#include "platform/properties.h"
#include "platform/safe_file.h"
#include "platform/unique_fd.h"
#include "security/real_key.h"
#include "security/security.h"
#include "platform/paths.h"

int gLockQuerySent = 0;
int gDevAuthPassed = 0;
unsigned char gSecuKey[16] = {};

namespace {

constexpr int kKeySize = 16;
constexpr int kKeyReplySize = 20;
constexpr int kDigestSize = 20;
constexpr int kPrefixSize = 9;      // "+CERTKEY:", "+SECUKEY:", "+AUTHKEY:"
constexpr int kAuthKeyOffset = 12;  // of the auth key in "AT+AUTHKEY=" + 1 byte + 20 bytes
constexpr int kAuthCommandSize = 11;

constexpr char kSuccess[] = "SUCCESS\r\n";
constexpr char kWait[] = "WAIT\r\n";
constexpr char kFail[] = "FAIL\r\n";

constexpr auto& kLockStatusFile = varn_paths::kLockStatusFile;
constexpr auto& kLimitStatusFile = varn_paths::kLimitStatusFile;

// Wipes a secret when it goes out of scope, on every path.
template <size_t N>
struct Secret {
    unsigned char bytes[N] = {};
    ~Secret() { OPENSSL_cleanse(bytes, N); }
};

// Appends a text payload; -1 when it does not fit behind the request.
int32_t append_text(char* buffer, int32_t length, const char* text) {
    BoundedBuffer out(buffer, AT_BUFFER_SIZE, static_cast<size_t>(length));
    out.append(text);
    return out.ok() ? static_cast<int32_t>(out.size()) : -1;
}

bool fits(int32_t length, int n) { return length >= 0 && length <= AT_BUFFER_SIZE - n; }

// The companion app writes its status files in its own folder: whatever it
// (or anything sharing that folder) put there, only a regular file is read,
// without blocking and without following a link; anything else is a file
// that cannot be opened.
int read_status_file(const char* path, const char* who, const char* name, bool missing_is_error, char* buffer,
                     int size) {
    UniqueFd fd = open_regular(phone_path(path), O_RDONLY);
    if (!fd) {
        if (missing_is_error) LOGE("[%s] %s open failed for read\n", who, name);
        else LOGD("[%s] %s open failed for read\n", who, name);
        return 0;
    }
    if (!buffer || size <= 0) return 0;
    memset(buffer, 0, static_cast<size_t>(size));
    // An empty file leaves the text empty, a failed read too; the last byte stays zero.
    if (read_fully(fd.get(), buffer, static_cast<size_t>(size - 1)) < 0) buffer[0] = '\0';
    LOGD("[%s] %s %s read OK\n", who, name, buffer);
    return 1;
}

}  // namespace

unsigned char* dr_sha1_digest(const void* data, int length, unsigned char* output) {
    if (!output || length < 0 || (!data && length > 0)) return nullptr;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return nullptr;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, data, static_cast<size_t>(length)) == 1 &&
              EVP_DigestFinal_ex(ctx, md, &md_len) == 1 && md_len == kDigestSize;
    EVP_MD_CTX_free(ctx);
    if (ok) BoundedBuffer(reinterpret_cast<char*>(output), kDigestSize).append(md, kDigestSize);
    OPENSSL_cleanse(md, sizeof md);
    return ok ? output : nullptr;
}

int32_t dr_append_key_reply(char* buffer, int32_t length, const unsigned char (&key)[16]) {
    if (!fits(length, kKeyReplySize)) return -1;
    BoundedBuffer out(buffer, AT_BUFFER_SIZE, static_cast<size_t>(length));
    out.append('"').append(key, kKeySize).append('"').append("\r\n");
    return static_cast<int32_t>(out.size());
}

int dr_process_get_lock_status(char* buffer, int size) {
    return read_status_file(kLockStatusFile, "dr_process_get_lock_status", varn_paths::file_name(varn_paths::kLockStatusFile), true, buffer,
                            size);
}

int dr_process_get_itpoicy_lock_status(char* buffer, int size) {
    return read_status_file(kLimitStatusFile, "dr_process_get_itpoicy_lock_status", varn_paths::file_name(varn_paths::kLimitStatusFile), false,
                            buffer, size);
}

int dr_process_authkey_notify() {
    int r = dr_send_intent("am broadcast -a com.intent.action.VARN_AUTHKEY_OK");
    LOGD("VARN_AUTHKEY_OK sending intent result = %d.\n", r);
    return 1;
}

int32_t dr_process_devauth(char* buffer, int32_t length) {
    // Without room for the shorter answer nothing is done at all (no query,
    // the gate and the flag as they were). With it, the answer the status
    // gives must fit as well: the gate and the flag change only then.
    if (!fits(length, static_cast<int>(sizeof kWait - 1))) {
        LOGE("[dr_process_devauth] no room for the reply after %d bytes\n", length);
        return -1;
    }
    if (gLockQuerySent == 0) {
        int r = dr_send_intent("am broadcast -a com.intent.action.VARN_GET_LOCK_STATUS");
        LOGD("VARN_GET_LOCK_STATUS sending intent result = %d.\n", r);
    }
    char status[100] = {};
    const char* payload = kWait;
    int query_sent = 1;  // no definite answer yet: the next request only polls
    int passed = 0;
    if (dr_process_get_lock_status(status, sizeof status)) {
        if (strcmp(status, "False") == 0) {
            query_sent = 0;
            passed = 1;
            payload = kSuccess;
        } else if (strcmp(status, "True") == 0 || strcmp(status, "Invalid") == 0) {
            query_sent = 0;
        }
    }
    if (!fits(length, static_cast<int>(strlen(payload)))) {
        LOGE("[dr_process_devauth] no room for the reply after %d bytes\n", length);
        return -1;
    }
    gDevAuthPassed = passed;
    gLockQuerySent = query_sent;
    int32_t r = append_text(buffer, length, payload);
    LOGD("[ret DEVAUTH]%.*s(len:%d)\n", dr_loggable_request_length(buffer, r > 0 ? r : length), buffer, r);
    return r;
}

namespace {

// An identity value as the key takes it: its characters up to the first zero
// byte, then zero bytes up to `width`; a longer value is cut.
void append_fixed(BoundedBuffer& input, const char* id, size_t width) {
    size_t n = strnlen(id, width);
    input.append(id, n);
    for (size_t i = n; i < width; ++i) input.append('\0');
}

// The real key's identity bytes, appended to the fake key in `input`.
// False when this phone has no identity that may enter the key.
bool append_identity(BoundedBuffer& input) {
    char model[PROPERTY_VALUE_MAX];
    property_get("ro.product.model", model, nullptr);
    char id[50] = {};
    if (strncmp(model, "QRT-B731K", 9) == 0) {
        // This model keys on its MEID alone. Without one there is nothing
        // device-bound to key on, so it does not pair at all (rather than
        // storing a key that anyone could compute).
        if (dr_read_radio_identity(id, RADIO_ID_MEID) <= 0) {
            LOGE("Error opening meid file \n");
            LOGE("[dr_process_certkey]no MEID on this model: no real key made\n");
            return false;
        }
        LOGD("Opened imei  file\n");
        append_fixed(input, id, 14);
        return true;
    }
    if (dr_read_radio_identity(id, RADIO_ID_IMEI) > 0) {
        LOGD("Opened imei  file\n");
        append_fixed(input, id, 15);
        return true;
    }
    LOGE("Error opening imei file\n");
    memset(id, 0, sizeof id);
    if (dr_read_radio_identity(id, RADIO_ID_MEID) > 0) {
        LOGD("Opened meid file \n");
        append_fixed(input, id, 14);
        return true;
    }
    LOGE("Error opening meid file \n");
    char serial[PROPERTY_VALUE_MAX];
    int n = property_get("ril.serialnumber", serial, nullptr);
    if (n <= 0) n = property_get("ro.serialno", serial, " ");
    input.append(serial, static_cast<size_t>(n));
    return true;
}

int32_t certkey_fail(char* buffer, int32_t length) {
    int32_t r = append_text(buffer, length, kFail);
    LOGD("[ret CERTKEY]%.*s(len:%d)\n", dr_loggable_request_length(buffer, length), buffer, r);
    return r;
}

}  // namespace

int32_t dr_process_certkey(char* buffer, int32_t length) {
    if (!gDevAuthPassed) return certkey_fail(buffer, length);
    if (!fits(length, kKeyReplySize)) return -1;  // no room for the reply: nothing is changed

    Secret<kKeySize> fake;
    if (!dr_random_bytes(fake.bytes, kKeySize)) {
        LOGE("[dr_process_certkey]no random bytes\n");
        return certkey_fail(buffer, length);
    }
    LOGD("[dr_process_certkey]srand ok\n");
    LOGD("[dr_process_certkey]rand ok\n");

    Secret<kKeySize + PROPERTY_VALUE_MAX> input;
    BoundedBuffer in(reinterpret_cast<char*>(input.bytes), sizeof input.bytes);
    in.append(fake.bytes, kKeySize);
    if (!append_identity(in)) return certkey_fail(buffer, length);
    LOGD("[dr_process_certkey]key input ready\n");

    Secret<kDigestSize> real;
    if (!dr_sha1_digest(input.bytes, static_cast<int>(in.size()), real.bytes)) {
        LOGE("[dr_process_certkey]digest failed: no real key made\n");
        return certkey_fail(buffer, length);
    }
    LOGD("[dr_process_certkey]make and write real key ok\n");
    if (dr_store_real_key(real.bytes) == 0) LOGD("[dr_process_certkey] VARN_REALKEY_FILEPATH write ok\n");
    else LOGE("[dr_process_certkey] VARN_REALKEY_FILEPATH open failed for write\n");

    int32_t r = dr_append_key_reply(buffer, length, fake.bytes);
    LOGD("[ret CERTKEY]%.*s(len:%d)\n", dr_loggable_request_length(buffer, length), buffer, r);
    return r;
}

int32_t dr_process_secukey(char* buffer, int32_t length) {
    if (!fits(length, kKeyReplySize)) return -1;  // no room for the reply: the challenge stays
    unsigned char challenge[kKeySize] = {};
    if (!dr_random_bytes(challenge, kKeySize)) {
        LOGE("[dr_process_secukey]no random bytes\n");
        int32_t r = append_text(buffer, length, kFail);
        LOGD("[ret SECUKEY]%.*s(len:%d)\n", dr_loggable_request_length(buffer, r), buffer, r);
        return r;
    }
    memset(gSecuKey, 0, sizeof gSecuKey);
    BoundedBuffer(reinterpret_cast<char*>(gSecuKey), sizeof gSecuKey).append(challenge, kKeySize);
    LOGD("[dr_process_secukey]srand oks\n");
    LOGD("[dr_process_secukey]rand ok(%.16s)\n", reinterpret_cast<const char*>(gSecuKey));
    int32_t r = dr_append_key_reply(buffer, length, gSecuKey);
    LOGD("[ret SECUKEY]%.*s(len:%d)\n", dr_loggable_request_length(buffer, r), buffer, r);
    return r;
}

int32_t dr_process_authkey(char* buffer, int32_t length) {
    // The request ends where the reply prefix starts; the log shows only its
    // command text, then the prefix and the payload.
    const int32_t request = length - kPrefixSize;
    auto finish = [&](const char* payload) {
        int32_t r = append_text(buffer, length, payload);
        int32_t end = r > 0 ? r : length;
        int32_t from = request > kAuthCommandSize ? request : kAuthCommandSize;
        if (from > end) from = end;
        LOGD("[ret AUTHKEY]%.*s%.*s(len:%d)\n", kAuthCommandSize, buffer, static_cast<int>(end - from),
             buffer + from, r);
        return r;
    };

    Secret<REAL_KEY_SIZE> real;
    if (!dr_load_real_key(real.bytes)) return finish(kFail);
    // The auth key is bytes 12 to 31 of the request itself, never the prefix.
    if (request < kAuthKeyOffset + kDigestSize) return finish(kFail);

    Secret<REAL_KEY_SIZE + kKeySize> input;
    BoundedBuffer(reinterpret_cast<char*>(input.bytes), sizeof input.bytes)
        .append(real.bytes, REAL_KEY_SIZE)
        .append(gSecuKey, kKeySize);
    Secret<kDigestSize> encoded;
    bool equal = dr_sha1_digest(input.bytes, sizeof input.bytes, encoded.bytes) &&
                 CRYPTO_memcmp(buffer + kAuthKeyOffset, encoded.bytes, kDigestSize) == 0;
    if (!equal) return finish(kFail);

    // A success that cannot be answered is not announced either.
    int32_t r = finish(kSuccess);
    if (r > 0) dr_process_authkey_notify();
    return r;
}

int32_t dr_process_passwordinput(char* buffer, int32_t length) {
    int32_t r = append_text(buffer, length, kSuccess);
    LOGD("[ret PASSWORDINPUT]%.*s(len:%d)\n", dr_loggable_request_length(buffer, r > 0 ? r : length), buffer,
         r);
    return r;
}
