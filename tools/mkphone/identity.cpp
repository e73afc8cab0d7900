// The sample handset's radio identity store: its IMEI, MEID, ESN and phone
// number, enciphered under a device key and vector of its own.
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "sample_phone.h"
#include "platform/paths.h"

namespace varn_sample {

namespace {

// The sample handset's device key and vector (the store's "mgzc" and "dakl").
const std::string kSampleKey("\x5a\x13\xc7\x02\x9e\x44\xb8\x61\x0d\xf3\x27\x8a\x6c\xe5\x31\x9b", 16);
const std::string kSampleIv("\x84\x2f\x10\xd9\x66\xab\x03\x7e\xc1\x58\x9a\x24\xf0\x0b\x4d\xe7", 16);

}  // namespace

// Pads a copy of the value and runs it through one CBC pass. Its first 16 bytes are mixed with the
// vector, so equal values under the same key and vector give equal output.
std::string encipher_identity(const std::string& value, const std::string& key, const std::string& iv) {
    if (key.size() != 16 || iv.size() != 16 || value.size() > 32)
        throw std::invalid_argument("identity: key and vector of 16 bytes, value of up to 32");
    std::string plain = value;
    // Padding is off below, so the text must fill whole 16-byte blocks. A 15-digit IMEI gets one
    // zero byte, a 17-character value grows to 32 bytes, and an empty value still becomes one
    // block of zeros.
    plain.resize(plain.size() <= 16 ? 16 : 32, '\0');
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(plain.size(), '\0');
    int n = 0;
    auto* k = reinterpret_cast<const unsigned char*>(key.data());
    auto* v = reinterpret_cast<const unsigned char*>(iv.data());
    // With padding off and whole blocks going in, EncryptUpdate hands out all the output and no
    // final step is needed. The check of n confirms that.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
        n != static_cast<int>(plain.size()))
        throw std::runtime_error("identity: cipher failed");
    return out;
}

void write_identity_store(const std::string& root, const std::string& key, const std::string& iv,
                          const RadioIdentity& values) {
    put_file(root, varn_paths::rel::kRadioKeyFile, key);
    put_file(root, varn_paths::rel::kRadioVectorFile, iv);
    // The table holds pointers to the optionals, so an absent value is told from an empty one: the
    // first is skipped, the second still gets a file.
    const std::pair<const char*, const std::optional<std::string>*> files[] = {
        {"ahrh", &values.imei}, {"kmem", &values.kmem},   {"dlnk", &values.mdn},    {"dakl2", &values.meid},
        {"kmem2", &values.esn}, {"dlnk2", &values.mdn2}, {"dlnkm", &values.dlnkm},
    };
    for (const auto& [name, value] : files)
        if (*value) put_file(root, std::string("data/misc/radio/") + name, encipher_identity(**value, key, iv));
}

void make_identity(const std::string& root) {
    const Handset& h = sample_handset();
    RadioIdentity ids;
    ids.imei = h.imei;
    ids.meid = h.meid;
    ids.esn = h.esn;
    ids.mdn = h.phone_number;
    // Both number fields carry the one phone number. kmem and dlnkm stay unset, so no files are
    // written for them.
    ids.mdn2 = h.phone_number;
    write_identity_store(root, kSampleKey, kSampleIv, ids);
}

}  // namespace varn_sample
