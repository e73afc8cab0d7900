// Identity, key and vector files of every length, and the real key file. The
// input's parts ("|~|") are the key file, the vector file, the first and the
// second phone-number file and the real key; a missing part is a missing
// file. Each value read is compared with AES-128-CBC deciphering done here
// (the first 32 bytes at most, a partial block read as zero-filled, the text
// up to its first zero byte), and AT+AUTHKEY= with the digest of the real key
// and the challenge must succeed while any other 20 bytes fail.
#include <openssl/evp.h>
#include <string.h>

#include <optional>
#include <string>

#include "core/at_command.h"
#include "security/security.h"
#include "support/fuzz_phone.h"
#include "platform/paths.h"

using namespace varn_fuzz;

namespace {

constexpr const char* kKey = varn_paths::rel::kRadioKeyFile;
constexpr const char* kVector = varn_paths::rel::kRadioVectorFile;
constexpr const char* kMdn = varn_paths::rel::kMdnFile;
constexpr const char* kMdn2 = varn_paths::rel::kMdn2File;
constexpr const char* kEsn = varn_paths::rel::kEsnFile;
constexpr const char* kRealKey = varn_paths::rel::kRealKeyFile;

std::string first16(const std::optional<std::string>& file) {
    std::string out = file ? file->substr(0, 16) : "";
    out.resize(16, '\0');
    return out;
}

std::string deciphered(const std::optional<std::string>& key, const std::optional<std::string>& vector,
                       const std::string& cipher_file) {
    std::string cipher = cipher_file.substr(0, 32);
    size_t n = cipher.size();
    if (n == 0) return "";
    std::string blocks = cipher;
    blocks.resize((n + 15) / 16 * 16, '\0');
    std::string k = first16(key), iv = first16(vector);
    unsigned char plain[48] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outl = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(k.data()),
                                   reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_DecryptUpdate(ctx, plain, &outl, reinterpret_cast<const unsigned char*>(blocks.data()),
                          static_cast<int>(blocks.size())) != 1)
        fail("reference deciphering failed");
    EVP_CIPHER_CTX_free(ctx);
    std::string text(reinterpret_cast<char*>(plain), n);
    return text.substr(0, text.find('\0'));
}

std::string sha1(const std::string& in) {
    unsigned char md[20];
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(md), 20);
}

void check_read(int selector, const std::string& want) {
    char out[100] = {};
    int n = dr_read_radio_identity(out, selector);
    if (n < 0 || n > 32 || static_cast<size_t>(n) != strlen(out) || want != out)
        fail("selector %d: read %d \"%s\", expected \"%s\"", selector, n, out, want.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    Input input;
    std::vector<std::string_view> parts = split_parts(data, size);
    std::optional<std::string> key = part_at(parts, 0), vector = part_at(parts, 1), mdn = part_at(parts, 2),
                               mdn2 = part_at(parts, 3), real = part_at(parts, 4);
    const char* files[] = {kKey, kVector, kMdn, kMdn2, kRealKey};
    std::optional<std::string> contents[] = {key, vector, mdn, mdn2, real};
    for (int i = 0; i < 5; ++i) {
        if (contents[i]) put_file(files[i], *contents[i]);
        else remove_file(files[i]);
    }
    if (mdn) put_file(kEsn, *mdn);
    else remove_file(kEsn);

    // 0x48: the first file, else the second; 0x08 and 0x40 each alone.
    std::string first = mdn ? deciphered(key, vector, *mdn) : "";
    std::string second = mdn2 ? deciphered(key, vector, *mdn2) : "";
    check_read(0x08, first);
    check_read(0x40, second);
    check_read(0x48, mdn ? first : second);

    std::string buffer;
    const std::string esn_request = "AT*GET*ESN\r\n";
    int r = call_handler(14, esn_request, &buffer);
    if (r < 0 || buffer.substr(esn_request.size(), static_cast<size_t>(r) - esn_request.size()) != first)
        fail("AT*GET*ESN returned %d, expected the value \"%s\"", r, first.c_str());

    // The challenge is all zero before any AT+SECUKEY.
    std::string real_key = real ? real->substr(0, 20) : "";
    real_key.resize(20, '\0');
    std::string digest = sha1(real_key + std::string(16, '\0'));
    for (int wrong = 0; wrong < 2; ++wrong) {
        std::string auth = digest;
        if (wrong) auth[static_cast<uint8_t>(auth[0]) % 20] ^= 0x01;
        std::string request = "AT+AUTHKEY=x" + auth + "\r\n";
        r = call_handler(9, request, &buffer);
        std::string payload = r > 0 ? buffer.substr(request.size() + 9, static_cast<size_t>(r) - request.size() - 9) : "";
        std::string want = real && !wrong ? "SUCCESS\r\n" : "FAIL\r\n";
        if (payload != want) fail("AT+AUTHKEY= (%s key) answered \"%s\"", wrong ? "wrong" : "right", payload.c_str());
    }
    return 0;
}
