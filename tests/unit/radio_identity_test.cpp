// The enciphered radio identity store: the cipher, the selector's order and
// the value rules, and the two commands that answer with one value.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "core/at_command.h"
#include "platform/phone_root.h"
#include "security/security.h"
#include "support/identity.h"

using namespace varn_test;

namespace {

// AES-128-CBC without padding, as the test's own oracle.
std::string aes_cbc(const std::string& in, const std::string& key, const std::string& iv, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(in.size(), '\0');
    int n = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                reinterpret_cast<const unsigned char*>(iv.data()), encrypt),
              1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                               reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())),
              1);
    return out;
}

class IdentityStore : public testing::Test {
protected:
    void SetUp() override {
        setenv("VARN_ROOT", root.path().c_str(), 1);
        ASSERT_EQ(phone_root_init(false), 0);
    }
    // Reads with `selector` into a zero-filled buffer; the value as a string.
    std::string read(int selector, int* result = nullptr) {
        char out[50] = {};
        int n = dr_read_radio_identity(out, selector);
        if (result) *result = n;
        EXPECT_EQ(static_cast<size_t>(n), strnlen(out, sizeof out));
        // Nothing of the block after the value's zero byte reaches the caller.
        EXPECT_EQ(std::string(out + n, sizeof out - static_cast<size_t>(n)), std::string(sizeof out - static_cast<size_t>(n), '\0'));
        return std::string(out, static_cast<size_t>(n));
    }
    PhoneRoot root;
};

TEST_F(IdentityStore, DeciphersWholeBlocksAndAPartialLastBlock) {
    write_radio_identity(root, {});
    std::string plain = "0123456789abcdefFEDCBA9876543210";  // 32 bytes
    std::string cipher = aes_cbc(plain, kIdentityKey, kIdentityIv, true);
    unsigned char out[40];
    memset(out, 0xAA, sizeof out);
    ASSERT_EQ(dr_aes_crypt(reinterpret_cast<const unsigned char*>(cipher.data()), out, 32, 0), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 32), plain);
    EXPECT_EQ(out[32], 0xAA);

    // 20 bytes: the last 4 are the first 4 of the block that starts there,
    // its missing cipher bytes taken as zeros, chained on the first block.
    std::string partial = cipher.substr(0, 20);
    std::string tail_block = cipher.substr(16, 4) + std::string(12, '\0');
    std::string want_tail = aes_cbc(tail_block, kIdentityKey, cipher.substr(0, 16), false).substr(0, 4);
    memset(out, 0xAA, sizeof out);
    ASSERT_EQ(dr_aes_crypt(reinterpret_cast<const unsigned char*>(partial.data()), out, 20, 0), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), plain.substr(0, 16));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 16, 4), want_tail);
    EXPECT_EQ(out[20], 0xAA);

    // Enciphering runs the other way through the same files.
    ASSERT_EQ(dr_aes_crypt(reinterpret_cast<const unsigned char*>(plain.data()), out, 32, 1), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 32), cipher);
}

TEST_F(IdentityStore, MissingOrShortKeyFilesLeaveZeroBytes) {
    const std::string zero(16, '\0');
    // Neither key nor vector: all zero.
    root.write(kImeiFile, encipher_identity("356938035643809", zero, zero));
    EXPECT_EQ(read(RADIO_ID_IMEI), "356938035643809");
    // A key file of 10 bytes: key bytes 10 to 15 are zero; the vector is read afresh.
    root.write(kIdentityKeyFile, kIdentityKey.substr(0, 10));
    root.write(kIdentityIvFile, kIdentityIv);
    root.write(kImeiFile, encipher_identity("35693803564380", kIdentityKey.substr(0, 10) + std::string(6, '\0'),
                                            kIdentityIv));
    EXPECT_EQ(read(RADIO_ID_IMEI), "35693803564380");
}

TEST_F(IdentityStore, SelectorOrderAndFirstFileWins) {
    RadioIdentity ids;
    ids.mdn = "01051234567";
    ids.mdn2 = "01099998888";
    write_radio_identity(root, ids);
    EXPECT_EQ(read(RADIO_ID_MDN | RADIO_ID_MDN2), "01051234567");
    EXPECT_EQ(read(RADIO_ID_MDN2), "01099998888");
    root.remove(kMdnFile);
    EXPECT_EQ(read(RADIO_ID_MDN | RADIO_ID_MDN2), "01099998888");

    // The device identity (0x32): IMEI, else MEID, else ESN; a file that opens
    // ends the search even when it deciphers to an empty text.
    RadioIdentity dev;
    dev.meid = "A1000049C3E1F2";
    dev.esn = "80C3E1F2";
    write_radio_identity(root, dev);
    EXPECT_EQ(read(0x32), "A1000049C3E1F2");
    root.remove(kMeidFile);
    EXPECT_EQ(read(0x32), "80C3E1F2");
    dev.imei = "";
    write_radio_identity(root, dev);
    int n = -1;
    EXPECT_EQ(read(0x32, &n), "");
    EXPECT_EQ(n, 0);
    // Bit 0x01 selects nothing; an unselected file is never read.
    EXPECT_EQ(read(0x01), "");
    EXPECT_EQ(read(RADIO_ID_KMEM | RADIO_ID_DLNKM), "");
}

TEST_F(IdentityStore, ValueLengths) {
    write_radio_identity(root, {});
    struct Case {
        std::string plain;  // exactly what is enciphered
        std::string value;
    } cases[] = {
        {std::string(32, 'Z'), std::string(32, 'Z')},                      // 32 bytes, no zero byte
        {std::string(16, 'Y'), std::string(16, 'Y')},                      // a 16-byte file: at most 16
        {std::string("abc\0def", 7) + std::string(9, 'x'), "abc"},         // text ends at the first zero
        {"12345678901234567890" + std::string(12, '\0'), "12345678901234567890"},
    };
    for (const Case& c : cases) {
        root.write(kEsnFile, aes_cbc(c.plain, kIdentityKey, kIdentityIv, true));
        EXPECT_EQ(read(RADIO_ID_ESN), c.value);
    }
    // Only the first 32 bytes of a longer file count.
    root.write(kEsnFile, aes_cbc(std::string(48, 'W'), kIdentityKey, kIdentityIv, true));
    EXPECT_EQ(read(RADIO_ID_ESN), std::string(32, 'W'));
}

TEST_F(IdentityStore, NoValueLeavesOutputUntouched) {
    char out[50];
    memset(out, 0, sizeof out);
    out[0] = 'q';
    EXPECT_EQ(dr_read_radio_identity(out, RADIO_ID_ESN), 0);  // no file
    root.write(kEsnFile, "");
    EXPECT_EQ(dr_read_radio_identity(out, RADIO_ID_ESN), 0);  // nothing to read
    EXPECT_EQ(out[0], 'q');
    EXPECT_EQ(dr_read_radio_identity(nullptr, RADIO_ID_ESN), 0);
}

TEST_F(IdentityStore, EsnAndNumberCommandsAppendTheBareValue) {
    RadioIdentity ids;
    ids.esn = "80C3E1F2";
    ids.mdn2 = "01051234567";
    write_radio_identity(root, ids);
    char buf[AT_BUFFER_SIZE] = "AT*GET*ESN\r";
    EXPECT_EQ(dr_process_get_esn(buf, 11), 19);
    EXPECT_EQ(std::string(buf, 19), "AT*GET*ESN\r80C3E1F2");
    char pb[AT_BUFFER_SIZE] = "AT#PBDYN?\r";
    EXPECT_EQ(dr_process_pbdyn(pb, 10), 21);
    EXPECT_EQ(std::string(pb, 21), "AT#PBDYN?\r01051234567");
    root.remove(kEsnFile);
    char none[AT_BUFFER_SIZE] = "AT*GET*ESN\r";
    EXPECT_EQ(dr_process_get_esn(none, 11), 11);
    EXPECT_EQ(none[11], '\0');
    // A value that does not fit behind a long request is refused whole, never cut.
    write_radio_identity(root, ids);
    for (auto handler : {dr_process_pbdyn, dr_process_get_esn}) {
        char full[AT_BUFFER_SIZE] = {};
        EXPECT_LT(handler(full, AT_BUFFER_SIZE - 4), 0);
        EXPECT_EQ(std::string(full + AT_BUFFER_SIZE - 4, 4), std::string(4, '\0'));
    }
}

}  // namespace
