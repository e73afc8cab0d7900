// Authorisation and pairing, called directly: the lock-status decision, the
// real key's inputs for every identity case, the key file as a secret at
// rest, the auth-key check and the 20-byte key reply.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>

#include "core/at_command.h"
#include "platform/phone_root.h"
#include "security/security.h"
#include "support/identity.h"
#include "platform/paths.h"

using namespace varn_test;

namespace {

// These tests call the authorisation and pairing handlers directly on a request buffer and compare
// replies, globals and files. Pairing runs in stages: a passed lock check sets gDevAuthPassed, the
// certkey step then replies with a 16-byte fake key and stores SHA-1 of that key plus the phone's
// identity, and secukey leaves a challenge in gSecuKey. The authkey step accepts SHA-1 of the
// stored key followed by that challenge. Because the stages share globals and one key file, the
// fixture resets the globals before each test, and a test may set them by hand to enter at a later
// stage.
constexpr const char* kRealKeyFile = varn_paths::rel::kRealKeyFile;
constexpr const char* kLockFile = varn_paths::rel::kLockStatusFile;
constexpr const char* kLimitFile = varn_paths::rel::kLimitStatusFile;

// The length is given because the challenge is raw bytes and may contain zeros.
std::string challenge() { return std::string(reinterpret_cast<const char*>(gSecuKey), 16); }

class Pairing : public testing::Test {
protected:
    void SetUp() override {
        setenv("VARN_ROOT", root.path().c_str(), 1);
        ASSERT_EQ(phone_root_init(false), 0);
        // These globals outlive a fixture object, so without the reset a passed check or a
        // challenge would carry over into the next test.
        gLockQuerySent = 0;
        gDevAuthPassed = 0;
        memset(gSecuKey, 0, sizeof gSecuKey);
    }
    // Runs `handler` on `request` behind which the row's prefix is placed, as
    // dispatch does; returns the payload, and the result through `result`.
    std::string run(AtHandler handler, const std::string& request, const std::string& prefix,
                    int* result = nullptr) {
        memset(buf, 0, sizeof buf);
        memcpy(buf, request.data(), request.size());
        memcpy(buf + request.size(), prefix.data(), prefix.size());
        // Handlers append at this offset and return the new total length: for certkey the
        // request's 11 bytes and the prefix's 9 give 20.
        int start = static_cast<int>(request.size() + prefix.size());
        int r = handler(buf, start);
        if (result) *result = r;
        // A result below the start, such as a negative error, yields an empty payload instead of a
        // huge length from the cast.
        return r >= start ? std::string(buf + start, static_cast<size_t>(r - start)) : std::string();
    }
    std::string certkey(int* r = nullptr) { return run(dr_process_certkey, "AT+CERTKEY\r", "+CERTKEY:", r); }
    std::string secukey() { return run(dr_process_secukey, "AT+SECUKEY\r", "+SECUKEY:"); }
    std::string authkey(const std::string& key) {
        // A single 0x01 byte stands between the equals sign and the raw key bytes.
        return run(dr_process_authkey, "AT+AUTHKEY=\x01" + key + "\r", "+AUTHKEY:");
    }
    PhoneRoot root;
    char buf[AT_BUFFER_SIZE];
};

TEST_F(Pairing, Sha1OfKnownInputs) {
    unsigned char out[20];
    // The function hands back its output pointer, and the digest is 20 raw bytes, not hex text.
    EXPECT_EQ(dr_sha1_digest("abc", 3, out), out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 20),
              std::string("\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0\xd8\x9d", 20));
    EXPECT_EQ(dr_sha1_digest("", 0, out), out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 20), sha1(""));
}

TEST_F(Pairing, KeyReplyCarriesEveryByteUnchanged) {
    // The quotes, line ends and zeros inside the key would break any copy that treats it as text
    // or escapes it.
    const unsigned char key[16] = {0x00, 0x22, 0x0D, 0x0A, 0x22, 0x00, 0xff, 0x0A,
                                   0x0D, 0x03, 0x00, 0x00, 0x22, 0x22, 0x0D, 0x0A};
    char out[AT_BUFFER_SIZE] = "AT+SECUKEY\r+SECUKEY:";
    // A quote, 16 key bytes, a quote, CR and LF make 20 bytes, so the length goes from 20 to 40.
    ASSERT_EQ(dr_append_key_reply(out, 20, key), 40);
    EXPECT_EQ(std::string(out + 20, 20), "\"" + std::string(reinterpret_cast<const char*>(key), 16) + "\"\r\n");
    EXPECT_EQ(dr_append_key_reply(out, AT_BUFFER_SIZE - 19, key), -1);  // never a cut frame
    // Exactly 20 free bytes are enough, so no room is kept for a NUL; with 19 the whole reply is
    // refused.
    EXPECT_EQ(dr_append_key_reply(out, AT_BUFFER_SIZE - 20, key), AT_BUFFER_SIZE);
}

struct LockCase {
    // No value means the file does not exist, which is a different case from an empty file.
    std::optional<std::string> file;
    const char* payload;
    // Expected gLockQuerySent after the call; it starts at 1, so 0 means the file's answer closed
    // the outstanding query.
    int query_sent;
    int passed;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << (c.file ? escape(*c.file) : "(no file)"); }

class LockDecision : public Pairing, public testing::WithParamInterface<LockCase> {};

TEST_P(LockDecision, FollowsTheStatusFile) {
    const LockCase& c = GetParam();
    if (c.file) root.write(kLockFile, *c.file);
    gLockQuerySent = 1;  // a query is outstanding: the request only reads the file
    gDevAuthPassed = 1;  // cleared on entry, whatever the file says
    int r = 0;
    EXPECT_EQ(run(dr_process_devauth, "AT+DEVAUTH\r", "+DEVAUTH:", &r), c.payload);
    // Request and prefix take 11 + 9 = 20 bytes, and the payload's length is added to that.
    EXPECT_EQ(r, 20 + static_cast<int>(strlen(c.payload)));
    EXPECT_EQ(gLockQuerySent, c.query_sent);
    EXPECT_EQ(gDevAuthPassed, c.passed);
}

// The match is exact: "False" passes, while "False\n" and "false" count as no answer and leave the
// query outstanding. "True" and "Invalid" also reply WAIT, but they do close it.
INSTANTIATE_TEST_SUITE_P(
    Status, LockDecision,
    testing::Values(LockCase{std::nullopt, "WAIT\r\n", 1, 0}, LockCase{"True", "WAIT\r\n", 0, 0},
                    LockCase{"False", "SUCCESS\r\n", 0, 1}, LockCase{"Invalid", "WAIT\r\n", 0, 0},
                    LockCase{"False\n", "WAIT\r\n", 1, 0}, LockCase{"false", "WAIT\r\n", 1, 0},
                    LockCase{"", "WAIT\r\n", 1, 0}));

TEST_F(Pairing, StatusReadersFillTheCallersBuffer) {
    char b[100];
    // The filler byte makes it visible whether a reader wrote to the buffer at all.
    memset(b, 'x', sizeof b);
    EXPECT_EQ(dr_process_get_itpoicy_lock_status(b, sizeof b), 0);
    EXPECT_EQ(b[0], 'x');  // untouched when the file is missing
    root.write(kLimitFile, std::string(150, 'L'));
    EXPECT_EQ(dr_process_get_itpoicy_lock_status(b, sizeof b), 1);
    EXPECT_EQ(std::string(b), std::string(99, 'L'));  // at most size - 1, always ended
    root.write(kLockFile, "");
    memset(b, 'x', sizeof b);
    // An empty file still counts as read: the result is 1 and the text is empty, unlike the 0 for
    // a missing file.
    EXPECT_EQ(dr_process_get_lock_status(b, sizeof b), 1);
    EXPECT_EQ(b[0], '\0');
}

// One identity case of the real key: what the phone holds, and the bytes that
// follow the fake key in the digest input.
struct IdentityCase {
    const char* name;
    // The model decides whether the IMEI is considered at all, as the B731K rows show.
    std::string model;
    RadioIdentity ids;
    std::map<std::string, std::string> props;
    std::string bytes;
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

// No value leaves that identity file out, while an empty string gives a file that deciphers to
// empty text. The ESN is filled in every time, so a key that used it would fail the digest check.
RadioIdentity ids(std::optional<std::string> imei, std::optional<std::string> meid) {
    RadioIdentity r;
    r.imei = std::move(imei);
    r.meid = std::move(meid);
    r.esn = "80C3E1F2";  // never part of the key
    return r;
}

class RealKey : public Pairing, public testing::WithParamInterface<IdentityCase> {};

TEST_P(RealKey, IsTheDigestOfFakeKeyAndIdentity) {
    const IdentityCase& c = GetParam();
    root.set_prop("ro.product.model", c.model);
    for (const auto& [k, v] : c.props) root.set_prop(k, v);
    write_radio_identity(root, c.ids);
    // Setting the flag by hand stands in for a passed AT+DEVAUTH, so no lock file is needed here.
    gDevAuthPassed = 1;
    int r = 0;
    std::string reply = certkey(&r);
    ASSERT_EQ(reply.size(), 20u);
    EXPECT_EQ(r, 20 + 20);
    ASSERT_EQ(reply.front(), '"');
    ASSERT_EQ(reply.substr(17), "\"\r\n");
    // The fake key is only known from the reply, so the expected digest has to be built from what
    // the handler sent.
    std::string fake = reply.substr(1, 16);
    EXPECT_EQ(root.read(kRealKeyFile), sha1(fake + c.bytes));
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this name would fail the regular-file
    // check.
    ASSERT_EQ(lstat(root.at(kRealKeyFile).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(gDevAuthPassed, 1);  // only AT+DEVAUTH clears it
}

// An IMEI is cut or zero-padded to 15 bytes: the 16-digit one loses its last digit and the
// 14-digit one gains a zero byte. A MEID is fitted to 14 in the same way. When both are absent or
// empty, ril.serialnumber comes next, then ro.serialno, then one space, each at its own length.
// The B731K models take the MEID even when an IMEI is present.
INSTANTIATE_TEST_SUITE_P(
    Cases, RealKey,
    testing::Values(
        IdentityCase{"Imei", "QRT-A520", ids("356938035643809", "A1000049C3E1F2"), {}, "356938035643809"},
        IdentityCase{"ShortImeiEndsInZero", "QRT-A520", ids("35693803564380", {}), {},
                     std::string("35693803564380\0", 15)},
        IdentityCase{"LongImeiIsCut", "QRT-A520", ids("3569380356438091", {}), {}, "356938035643809"},
        IdentityCase{"NoImeiFileUsesMeid", "QRT-A520", ids({}, "A1000049C3E1F2"), {}, "A1000049C3E1F2"},
        IdentityCase{"EmptyImeiUsesMeid", "", ids("", "A1000049C3E1F2FF"), {}, "A1000049C3E1F2"},
        IdentityCase{"ShortMeidEndsInZeros", "QRT-A520", ids({}, "A10000"), {}, std::string("A10000\0\0\0\0\0\0\0\0", 14)},
        IdentityCase{"SerialNumber", "QRT-A520", ids({}, {}), {{"ril.serialnumber", "RIL0042"}, {"ro.serialno", "R58M"}},
                     "RIL0042"},
        IdentityCase{"RoSerialno", "QRT-A520", ids({}, ""), {{"ro.serialno", "R58M12ABCDE"}}, "R58M12ABCDE"},
        IdentityCase{"OneSpaceDefault", "QRT-A520", ids({}, {}), {}, " "},
        IdentityCase{"LongestSerial", "QRT-A520", ids({}, {}), {{"ro.serialno", std::string(91, 's')}},
                     std::string(91, 's')},
        IdentityCase{"B731KUsesItsMeid", "QRT-B731K2", ids("356938035643809", "A1000049C3E1F2"), {},
                     "A1000049C3E1F2"},
        // What the block holds after the value's zero byte is never part of the key.
        IdentityCase{"ShortImeiThenJunk", "QRT-A520", ids(std::string("3569380\0JUNKJUNKJUNK", 20), {}), {},
                     std::string("3569380\0\0\0\0\0\0\0\0", 15)},
        IdentityCase{"BytesAfterTheMeidZero", "QRT-A520", ids({}, std::string("A10000\0JUNKJUNKJUNK", 19)), {},
                     std::string("A10000\0\0\0\0\0\0\0\0", 14)},
        IdentityCase{"B731KMeidThenJunk", "QRT-B731K2", ids({}, std::string("A1000049C3E1\0\xff\xfe", 15)), {},
                     std::string("A1000049C3E1\0\0", 14)}),
    [](const testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.name); });

TEST_F(Pairing, NoKeyWithoutAPassedLockCheck) {
    // The planted text is 20 bytes, as long as a real key, so only its content can show that the
    // file was left alone.
    root.write(kRealKeyFile, "earlier-pairing-key!", 0600);
    int r = 0;
    EXPECT_EQ(certkey(&r), "FAIL\r\n");
    EXPECT_EQ(r, 20 + 6);
    EXPECT_EQ(root.read(kRealKeyFile), "earlier-pairing-key!");
}

TEST_F(Pairing, B731KWithoutMeidRefusesToPair) {
    root.set_prop("ro.product.model", "QRT-B731K");
    // An IMEI is present, so the refusal shows that this model does not fall back to it when the
    // MEID is missing.
    write_radio_identity(root, ids("356938035643809", {}));
    root.write(kRealKeyFile, "earlier-pairing-key!", 0600);
    gDevAuthPassed = 1;
    EXPECT_EQ(certkey(), "FAIL\r\n");
    EXPECT_EQ(root.read(kRealKeyFile), "earlier-pairing-key!");
}

TEST_F(Pairing, KeyFileIsReplacedWholeAndPrivate) {
    write_radio_identity(root, ids("356938035643809", {}));
    gDevAuthPassed = 1;
    // An older, wider file becomes 0600; a symbolic link in its place is
    // replaced, its target never written.
    root.write(kRealKeyFile, "an older, longer and world-readable key file", 0666);
    std::string fake = certkey().substr(1, 16);
    EXPECT_EQ(root.read(kRealKeyFile), sha1(fake + "356938035643809"));
    struct stat st {};
    ASSERT_EQ(stat(root.at(kRealKeyFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    root.write("data/elsewhere", "not a key");
    root.remove(kRealKeyFile);
    root.symlink(root.at("data/elsewhere"), kRealKeyFile);
    fake = certkey().substr(1, 16);
    EXPECT_EQ(root.read("data/elsewhere"), "not a key");
    // stat would report on the link's target, so lstat is needed to see that the link itself gave
    // way to a regular file.
    ASSERT_EQ(lstat(root.at(kRealKeyFile).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(root.read(kRealKeyFile), sha1(fake + "356938035643809"));
    EXPECT_FALSE(root.exists("data/data/com.qel.android.Varn/.realkey.key.tmp"));
}

TEST_F(Pairing, UnwritableKeyFolderStillRepliesWithTheFakeKey) {
    write_radio_identity(root, ids("356938035643809", {}));
    root.remove(varn_paths::rel::kAppFolder);
    // With a plain file in the folder's place, no path below it can be created, even for root,
    // whom permission bits would not stop.
    root.write(varn_paths::rel::kAppFolder, "a file where the folder should be");
    gDevAuthPassed = 1;
    std::string reply = certkey();
    EXPECT_EQ(reply.size(), 20u);
    EXPECT_EQ(reply.substr(17), "\"\r\n");
}

TEST_F(Pairing, ChallengeIsFreshAndKept) {
    std::string a = secukey();
    ASSERT_EQ(a.size(), 20u);
    // Each call overwrites gSecuKey, so a reply must be compared with it before the next request.
    EXPECT_EQ(a.substr(1, 16), challenge());
    std::string b = secukey();
    EXPECT_EQ(b.substr(1, 16), challenge());
    EXPECT_NE(a, b);
}

TEST_F(Pairing, AuthKeyIsCheckedAgainstTheStoredKeyAndChallenge) {
    const std::string real = sha1("a stored real key");
    EXPECT_EQ(authkey(std::string(20, 'k')), "FAIL\r\n");  // no key file
    root.write(kRealKeyFile, real, 0600);
    secukey();
    // This must follow the secukey call, since the expected digest covers the challenge that call
    // stored.
    const std::string good = sha1(real + challenge());
    EXPECT_EQ(authkey(good), "SUCCESS\r\n");
    EXPECT_EQ(authkey(good), "SUCCESS\r\n");  // the challenge is not consumed
    std::string wrong = good;
    // Flipping one bit of the last byte shows that the comparison reaches the 20th byte.
    wrong[19] ^= 1;
    EXPECT_EQ(authkey(wrong), "FAIL\r\n");
    // Too short to hold the 20 bytes (the prefix behind it does not count).
    EXPECT_EQ(run(dr_process_authkey, "AT+AUTHKEY=\x01" + good.substr(0, 19), "+AUTHKEY:"), "FAIL\r\n");
    // A short key file is padded with zero bytes.
    root.write(kRealKeyFile, real.substr(0, 10), 0600);
    // The expected digest covers the 10 stored bytes, 10 zero bytes and then the challenge, so the
    // key always enters at its full 20 bytes.
    EXPECT_EQ(authkey(sha1(real.substr(0, 10) + std::string(10, '\0') + challenge())), "SUCCESS\r\n");
    // A key file reached through a symbolic link is not a key file.
    root.write("data/elsewhere", real);
    root.symlink(root.at("data/elsewhere"), kRealKeyFile);
    EXPECT_EQ(authkey(good), "FAIL\r\n");
}

TEST_F(Pairing, AuthKeyIsComparedOverAllTwentyBytes) {
    const std::string real = sha1("another stored real key");
    root.write(kRealKeyFile, real, 0600);
    // Find a challenge whose encoded key has a zero byte before its end.
    std::string encoded;
    size_t zero = std::string::npos;
    // The first zero must lie at index 18 or lower so that one more byte follows it. About 7 in
    // 100 digests qualify, so the limit of 10000 tries is ample.
    for (unsigned i = 0; zero == std::string::npos || zero >= 19; ++i) {
        ASSERT_LT(i, 10000u);
        // Only the leading bytes change with the counter; the rest of the challenge stays zero
        // from SetUp.
        memcpy(gSecuKey, &i, sizeof i);
        encoded = sha1(real + challenge());
        zero = encoded.find('\0');
    }
    std::string after_zero = encoded;
    // A string comparison would stop at the zero and accept this key, as the only difference lies
    // right behind it.
    after_zero[zero + 1] ^= 0x5a;
    EXPECT_EQ(authkey(after_zero), "FAIL\r\n");
    EXPECT_EQ(authkey(encoded), "SUCCESS\r\n");
}

TEST_F(Pairing, AuthKeyBeforeAnyChallengeUsesSixteenZeroBytes) {
    const std::string real = sha1("a third real key");
    // No secukey call is made, so the challenge is still the zeros that SetUp wrote.
    root.write(kRealKeyFile, real, 0600);
    EXPECT_EQ(authkey(sha1(real + std::string(16, '\0'))), "SUCCESS\r\n");
}

TEST_F(Pairing, PasswordInputAlwaysSucceeds) {
    int r = 0;
    EXPECT_EQ(run(dr_process_passwordinput, "AT+PASSWORDINPUT=1234\r", "+PASSWORDINPUT:", &r), "SUCCESS\r\n");
    // The request is 22 bytes, the prefix 15 and "SUCCESS" with its line end 9, so 46 in all.
    EXPECT_EQ(r, 22 + 15 + 9);
}

}  // namespace
