// The enciphered radio identity store under "/data/misc/radio": another
// component of the phone keeps each identity value there enciphered with
// AES-128-CBC under a device key and vector that lie in the same folder. The
// daemon only reads: key, vector and value are read afresh on every call and
// nothing outlives it. AT*GET*ESN and AT#PBDYN? answer with one value.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/at_command.h"
#include "platform/bounded_buffer.h"
#include "platform/log.h"
#include "platform/phone_root.h"
#include "platform/safe_file.h"
#include "platform/unique_fd.h"
#include "security/security.h"
#include "platform/paths.h"

namespace {

constexpr int kAesBlock = 16;
constexpr int kIdentityMax = 32;  // bytes of an identity file that are used

struct IdentityFile {
    int bit;
    const char* path;
};

// The fixed order in which the selector's bits are tried.
constexpr IdentityFile kIdentityFiles[] = {
    {RADIO_ID_IMEI, varn_paths::kImeiFile}, {RADIO_ID_KMEM, varn_paths::kKmemFile},
    {RADIO_ID_MDN, varn_paths::kMdnFile},  {RADIO_ID_MEID, varn_paths::kMeidFile},
    {RADIO_ID_ESN, varn_paths::kEsnFile}, {RADIO_ID_MDN2, varn_paths::kMdn2File},
    {RADIO_ID_DLNKM, varn_paths::kDlnkmFile},
};

// Fills the first bytes of `out` (16, zero-filled) from the file; a missing or
// short file leaves zero bytes. Every file of the store is opened as one
// another program may have replaced: only a regular file is read, anything
// else counts as missing.
void read_key_file(const char* path, const char* log_name, unsigned char (&out)[kAesBlock]) {
    UniqueFd fd = open_regular(phone_path(path), O_RDONLY);
    if (!fd) {
        LOGD("Error opening file %s\n", log_name);
        return;
    }
    if (read_fully(fd.get(), out, sizeof out) < 0) memset(out, 0, sizeof out);
}

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

int dr_aes_crypt(const unsigned char* input, unsigned char* output, int length, int encrypt) {
    unsigned char key[kAesBlock] = {};
    unsigned char iv[kAesBlock] = {};
    read_key_file(varn_paths::kRadioKeyFile, "AESKEY_FILE", key);
    read_key_file(varn_paths::kRadioVectorFile, "IV_FILE", iv);

    const int failed = encrypt ? -1 : -2;
    CipherCtx c;
    bool ready = c.ctx && EVP_CipherInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                 EVP_CIPHER_CTX_set_padding(c.ctx, 0) == 1;
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    if (!ready) return failed;
    if (length <= 0 || !input || !output) return 1;

    // Whole blocks straight through; a partial last block is taken as the
    // 16-byte block that starts there, its missing bytes zero, and only its
    // first length mod 16 bytes are written: the output is exactly `length`.
    const int whole = length - length % kAesBlock;
    int n = 0;
    if (whole > 0 && EVP_CipherUpdate(c.ctx, output, &n, input, whole) != 1) return failed;
    if (whole < length) {
        unsigned char in_block[kAesBlock] = {};
        unsigned char out_block[kAesBlock] = {};
        BoundedBuffer(reinterpret_cast<char*>(in_block), sizeof in_block)
            .append(input + whole, static_cast<size_t>(length - whole));
        int m = 0;
        if (EVP_CipherUpdate(c.ctx, out_block, &m, in_block, kAesBlock) != 1 || m != kAesBlock) return failed;
        BoundedBuffer(reinterpret_cast<char*>(output + whole), static_cast<size_t>(length - whole))
            .append(out_block, static_cast<size_t>(length - whole));
        OPENSSL_cleanse(out_block, sizeof out_block);
    }
    return 1;
}

int dr_read_radio_identity(char* output, int selector) {
    if (!output) return 0;
    UniqueFd fd;
    for (const IdentityFile& f : kIdentityFiles) {
        if (!(selector & f.bit)) continue;
        fd = open_regular(phone_path(f.path), O_RDONLY);
        if (fd) break;  // the first file that opens is the one used
    }
    if (!fd) {
        LOGE("Error opening file for %d \n", selector);
        return 0;
    }
    LOGD("Opened file for %d \n", selector);

    unsigned char cipher[100] = {};
    ssize_t got = read_fully(fd.get(), cipher, kIdentityMax);
    fd.reset();
    if (got <= 0) return 0;

    unsigned char plain[kIdentityMax] = {};
    int n = static_cast<int>(got);
    int len;
    if (dr_aes_crypt(cipher, plain, n, 0) == 1) {
        // The value is the text up to the first zero byte: what follows it in
        // the deciphered block never reaches the caller, which is given the
        // text and its terminator (at most 33 bytes).
        len = static_cast<int>(strnlen(reinterpret_cast<const char*>(plain), static_cast<size_t>(n)));
        BoundedBuffer(output, kIdentityMax + 1).append(plain, static_cast<size_t>(len)).append('\0');
    } else {
        len = static_cast<int>(strnlen(output, kIdentityMax));
    }
    OPENSSL_cleanse(plain, sizeof plain);
    return len;
}

namespace {

// The value after the request; a value that does not fit behind a long
// request is refused whole (the ERROR framing), never cut.
int32_t append_identity(char* buffer, int32_t length, int selector, const char* who) {
    char value[100] = {};
    int n = dr_read_radio_identity(value, selector);
    BoundedBuffer out(buffer, AT_BUFFER_SIZE, static_cast<size_t>(length));
    out.append(value, static_cast<size_t>(n));
    if (!out.ok()) {
        LOGE("[%s] no room for a value of %d bytes after %d bytes\n", who, n, length);
        return -1;
    }
    return static_cast<int32_t>(out.size());
}

}  // namespace

int32_t dr_process_get_esn(char* buffer, int32_t length) {
    return append_identity(buffer, length, RADIO_ID_ESN, "dr_process_get_esn");
}

int32_t dr_process_pbdyn(char* buffer, int32_t length) {
    return append_identity(buffer, length, RADIO_ID_MDN | RADIO_ID_MDN2, "dr_process_pbdyn");
}
