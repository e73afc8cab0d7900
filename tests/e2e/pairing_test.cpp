// Authorisation and pairing against the real daemon. The test plays the PC:
// it derives the real key from the fake key and the phone's identity on its
// own, answers challenges with the digest of real key and challenge, and
// checks that no secret ever reaches the daemon's log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/apps.h"
#include "support/identity.h"
#include "support/phone.h"
#include "platform/paths.h"

using namespace varn_test;

namespace {

constexpr char kOk[] = "\r\nOK\r\n";
constexpr const char* kRealKeyFile = varn_paths::rel::kRealKeyFile;

std::string hex(const std::string& bytes, bool upper) {
    static const char* lower_digits = "0123456789abcdef";
    static const char* upper_digits = "0123456789ABCDEF";
    const char* d = upper ? upper_digits : lower_digits;
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// No part of any secret in the log: every 6-byte piece of it, raw (as a %s
// cut at a zero byte would leave it) or in hexadecimal of either case.
void expect_not_in_log(const std::string& log, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        ASSERT_GE(secret.size(), 16u);
        for (size_t i = 0; i + 6 <= secret.size(); ++i) {
            std::string piece = secret.substr(i, 6);
            if (piece.find('\0') == std::string::npos) {
                EXPECT_EQ(log.find(piece), std::string::npos) << "raw bytes of a secret at " << i;
            }
            EXPECT_EQ(log.find(hex(piece, false)), std::string::npos) << hex(piece, false);
            EXPECT_EQ(log.find(hex(piece, true)), std::string::npos) << hex(piece, true);
        }
    }
}

// The PC's end of the handshake.
class Pc {
public:
    explicit Pc(DrPeer& peer) : peer_(peer) {}

    // Sends `request` and takes its reply: the echo and `head`, then one of
    // the payloads "FAIL\r\n", "SUCCESS\r\n" or a key reply, then OK (it
    // waits long enough for a broadcast to be sent first).
    std::string exchange(const std::string& request, const std::string& head, Millis timeout = 8000ms) {
        peer_.send(request);
        std::string reply = peer_.recv_n(head.size() + 6 + 6, timeout);
        size_t full = reply.size();
        if (reply.size() > head.size() && reply[head.size()] == '"') full = head.size() + 20 + 6;
        if (reply.size() > head.size() && reply[head.size()] == 'S') full = head.size() + 9 + 6;
        if (full > reply.size()) reply += peer_.recv_n(full - reply.size(), timeout);
        return reply;
    }
    // AT+CERTKEY or AT+SECUKEY: the 16 bytes of a well-framed key reply, or
    // the payload itself when it is not one.
    std::string key(const std::string& command) {
        std::string request = command + "\r";
        std::string head = request + "+" + command.substr(3) + ":";
        std::string reply = exchange(request, head);
        if (reply.size() == head.size() + 26 && reply.compare(0, head.size(), head) == 0 &&
            reply[head.size()] == '"' && reply.compare(head.size() + 17, 3, "\"\r\n") == 0 &&
            reply.compare(head.size() + 20, 6, kOk) == 0)
            return reply.substr(head.size() + 1, 16);
        return reply.size() > head.size() ? reply.substr(head.size()) : "bad: " + escape(reply);
    }
    // AT+AUTHKEY= with the one unexamined byte and `auth`: the payload.
    std::string authkey(const std::string& auth) {
        std::string request = "AT+AUTHKEY=\x7f" + auth + "\r";
        std::string head = request + "+AUTHKEY:";
        std::string reply = exchange(request, head);
        if (reply.size() < head.size() + 6 || reply.compare(0, head.size(), head) != 0) return "bad: " + escape(reply);
        EXPECT_EQ(reply.substr(reply.size() - 6), kOk);
        return reply.substr(head.size(), reply.size() - head.size() - 6);
    }
    // AT+DEVAUTH: the payload.
    std::string devauth() {
        std::string head = "AT+DEVAUTH\r+DEVAUTH:";
        std::string reply = exchange("AT+DEVAUTH\r", head);
        if (reply.size() < head.size() + 6 || reply.compare(0, head.size(), head) != 0) return "bad: " + escape(reply);
        EXPECT_EQ(reply.substr(reply.size() - 6), kOk);
        return reply.substr(head.size(), reply.size() - head.size() - 6);
    }
    // The whole answer to a challenge under `real`.
    std::string authenticate(const std::string& real) {
        std::string challenge = key("AT+SECUKEY");
        EXPECT_EQ(challenge.size(), 16u) << escape(challenge);
        return authkey(sha1(real + challenge));
    }

private:
    DrPeer& peer_;
};

class PairingE2e : public testing::Test {
protected:
    void SetUp() override {
        RadioIdentity ids;
        ids.imei = imei;
        ids.meid = "A1000049C3E1F2";
        write_radio_identity(phone.root, ids);
        phone.boot();
    }
    Phone phone;
    Pc pc{phone.peer};
    const std::string imei = "356938035643809";
};

// The PC's own view of the phone's identity: the bytes that follow the fake
// key in the real key's digest input.
std::string fixed(std::string value, size_t n) {
    value.resize(n, '\0');
    return value;
}

struct HandshakeCase {
    const char* name;
    std::string model;
    RadioIdentity ids;
    std::vector<std::pair<std::string, std::string>> props;
    std::string identity;  // as the PC derives it
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

RadioIdentity identity(std::optional<std::string> imei, std::optional<std::string> meid) {
    RadioIdentity r;
    r.imei = std::move(imei);
    r.meid = std::move(meid);
    r.mdn = "01051234567";
    return r;
}

class Handshake : public testing::TestWithParam<HandshakeCase> {};

// The complete pairing and authentication: a lock check that waits until the
// app reports the phone unlocked, the fake key, the challenge and the answer.
TEST_P(Handshake, PairsAndAuthenticates) {
    const HandshakeCase& c = GetParam();
    Phone phone;
    Pc pc(phone.peer);
    phone.root.set_prop("ro.product.model", c.model);
    for (const auto& [k, v] : c.props) phone.root.set_prop(k, v);
    write_radio_identity(phone.root, c.ids);
    phone.root.set_prop("sim.app.lock", "True");
    phone.boot();

    EXPECT_EQ(pc.devauth(), "WAIT\r\n");
    phone.root.set_prop("sim.app.lock", "False");
    EXPECT_EQ(pc.devauth(), "SUCCESS\r\n");
    EXPECT_EQ(am_args(wait_am_calls(phone.root, 2)), (std::vector<std::string>{kGetLockStatus, kGetLockStatus}));

    std::string fake = pc.key("AT+CERTKEY");
    ASSERT_EQ(fake.size(), 16u) << escape(fake);
    const std::string real = sha1(fake + c.identity);
    EXPECT_EQ(phone.root.read(kRealKeyFile), real);

    std::string challenge = pc.key("AT+SECUKEY");
    ASSERT_EQ(challenge.size(), 16u) << escape(challenge);
    const std::string auth = sha1(real + challenge);
    EXPECT_EQ(pc.authkey(auth), "SUCCESS\r\n");
    // The reply follows the broadcast.
    auto calls = wait_am_calls(phone.root, 3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].args, kAuthKeyOk);

    ASSERT_TRUE(phone.daemon.wait_log("VARN_AUTHKEY_OK sending intent result = 1."));
    expect_not_in_log(phone.daemon.log(), {fake, fake + c.identity, real, auth});
}

INSTANTIATE_TEST_SUITE_P(
    Identities, Handshake,
    testing::Values(
        HandshakeCase{"Imei", "QRT-A520", identity("356938035643809", "A1000049C3E1F2"), {}, "356938035643809"},
        HandshakeCase{"ShortImei", "QRT-A520", identity("35693803564380", {}), {}, fixed("35693803564380", 15)},
        HandshakeCase{"MeidFallback", "QRT-A520", identity({}, "A1000049C3E1F2"), {}, "A1000049C3E1F2"},
        HandshakeCase{"SerialNumber", "QRT-A520", identity({}, {}), {{"ro.serialno", "R58M12ABCDE"}}, "R58M12ABCDE"},
        HandshakeCase{"OneSpaceSerial", "QRT-A520", identity({}, {}), {}, " "},
        HandshakeCase{"B731KMeid", "QRT-B731K", identity("356938035643809", "A1000049C3E1F2"), {},
                      "A1000049C3E1F2"}),
    [](const testing::TestParamInfo<HandshakeCase>& info) { return std::string(info.param.name); });

// The lock query: asked once, then polled until a definite answer; a pass
// counts only for the AT+CERTKEY that follows it.
TEST(LockQuery, IsPolledUntilAnsweredAndAskedAgainAfter) {
    Phone phone;
    Pc pc(phone.peer);
    write_radio_identity(phone.root, identity("356938035643809", {}));
    phone.boot();
    const std::string lock_file = varn_paths::rel::kLockStatusFile;

    EXPECT_EQ(pc.devauth(), "WAIT\r\n");  // the app does not answer: asked once
    EXPECT_EQ(pc.devauth(), "WAIT\r\n");  // outstanding: only polled
    EXPECT_EQ(wait_am_calls(phone.root, 1).size(), 1u);
    phone.root.write(lock_file, "False\n");  // a line end makes it another text
    EXPECT_EQ(pc.devauth(), "WAIT\r\n");
    phone.root.write(lock_file, "False");  // the app's late answer
    EXPECT_EQ(pc.devauth(), "SUCCESS\r\n");
    EXPECT_EQ(wait_am_calls(phone.root, 1).size(), 1u);
    EXPECT_EQ(pc.key("AT+CERTKEY").size(), 16u);

    phone.root.set_prop("sim.app.lock", "Invalid");
    EXPECT_EQ(pc.devauth(), "WAIT\r\n");  // a definite answer was had: asked again
    EXPECT_EQ(am_args(wait_am_calls(phone.root, 2)), (std::vector<std::string>{kGetLockStatus, kGetLockStatus}));
    std::string before = phone.root.read(kRealKeyFile);
    EXPECT_EQ(pc.key("AT+CERTKEY"), "FAIL\r\n\r\nOK\r\n");  // the earlier pass no longer counts
    EXPECT_EQ(phone.root.read(kRealKeyFile), before);
    EXPECT_TRUE(phone.daemon.wait_log("VARN_GET_LOCK_STATUS sending intent result = 1."));
}

TEST(B731K, WithoutMeidRefusesToPair) {
    Phone phone;
    Pc pc(phone.peer);
    phone.root.set_prop("ro.product.model", "QRT-B731K");
    write_radio_identity(phone.root, identity("356938035643809", {}));
    phone.root.set_prop("sim.app.lock", "False");
    phone.boot();
    EXPECT_EQ(pc.devauth(), "SUCCESS\r\n");
    EXPECT_EQ(pc.key("AT+CERTKEY"), "FAIL\r\n\r\nOK\r\n");
    EXPECT_FALSE(phone.root.exists(kRealKeyFile));
    EXPECT_TRUE(phone.daemon.wait_log("no MEID on this model"));
}

TEST_F(PairingE2e, CertKeyWithoutPassedLockCheckFails) {
    phone.root.write(kRealKeyFile, sha1("paired earlier"), 0600);
    EXPECT_EQ(pc.key("AT+CERTKEY"), "FAIL\r\n\r\nOK\r\n");
    EXPECT_EQ(phone.root.read(kRealKeyFile), sha1("paired earlier"));
}

TEST_F(PairingE2e, EarlierPairingAuthenticatesAloneAlsoAfterRestart) {
    const std::string real = sha1("paired on an earlier day");
    phone.root.write(kRealKeyFile, real, 0600);
    EXPECT_EQ(pc.authenticate(real), "SUCCESS\r\n");
    EXPECT_EQ(am_args(wait_am_calls(phone.root, 1)), std::vector<std::string>{kAuthKeyOk});
    EXPECT_EQ(phone.daemon.stop(), 0);
    phone.daemon.start();
    ASSERT_TRUE(phone.peer.accept(10000ms));
    EXPECT_EQ(pc.authenticate(real), "SUCCESS\r\n");
    EXPECT_EQ(pc.authenticate(sha1("some other key")), "FAIL\r\n");
}

TEST_F(PairingE2e, AuthenticationLeavesNoSecretInTheLog) {
    const std::string real = sha1("a key that must stay private");
    phone.root.write(kRealKeyFile, real, 0600);
    std::string challenge = pc.key("AT+SECUKEY");
    std::string auth = sha1(real + challenge);
    EXPECT_EQ(pc.authkey(auth), "SUCCESS\r\n");
    std::string wrong = auth;
    wrong[3] ^= 1;
    EXPECT_EQ(pc.authkey(wrong), "FAIL\r\n");
    ASSERT_TRUE(phone.daemon.wait_log("[ret AUTHKEY]AT+AUTHKEY=+AUTHKEY:FAIL", 5000ms));
    expect_not_in_log(phone.daemon.log(), {real, auth, wrong});
}

// A live answer (its challenge stays valid, so a logged copy could be
// replayed) placed where the daemon does not expect it: each chunk is sent
// on its own once the one before has been answered.
struct Placement {
    const char* name;
    std::vector<std::string> (*chunks)(const std::string& answer);  // answer: the unexamined byte and the key
};

void PrintTo(const Placement& p, std::ostream* os) { *os << p.name; }

class HostileAuthKey : public PairingE2e, public testing::WithParamInterface<Placement> {};

TEST_P(HostileAuthKey, NeverReachesTheLog) {
    const std::string real = sha1("a key placed badly");
    phone.root.write(kRealKeyFile, real, 0600);
    const std::string challenge = pc.key("AT+SECUKEY");
    ASSERT_EQ(challenge.size(), 16u);
    const std::string auth = sha1(real + challenge);
    for (const std::string& chunk : GetParam().chunks("\x7f" + auth)) {
        // A right answer is replied to only after its broadcast. A piece
        // that happens to end in 0x03 (the answer is a digest of a fresh
        // challenge) is dropped without a reply, as every such request is.
        std::string reply = phone.peer.request(chunk);
        if (varn_peer::answer_to(chunk) == varn_peer::Answer::Nothing)
            EXPECT_EQ(reply, "") << escape(chunk);
        else
            EXPECT_FALSE(reply.empty()) << escape(chunk);
    }
    EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk);  // everything before it is handled
    expect_not_in_log(phone.daemon.log(), {auth, real});
}

INSTANTIATE_TEST_SUITE_P(
    Placements, HostileAuthKey,
    testing::Values(
        Placement{"AfterALineEnd", [](const std::string& a) { return std::vector<std::string>{"\r\nAT+AUTHKEY=" + a + "\r"}; }},
        Placement{"AfterASpace", [](const std::string& a) { return std::vector<std::string>{" AT+AUTHKEY=" + a + "\r"}; }},
        Placement{"MixedCase", [](const std::string& a) { return std::vector<std::string>{"aT+AuThKeY=" + a + "\r"}; }},
        Placement{"BehindAnotherRequest",
                  [](const std::string& a) { return std::vector<std::string>{"AT+PASSWORDINPUT\r\nat+authkey=" + a + "\r"}; }},
        Placement{"BehindTheCertificateKeyRequest",
                  [](const std::string& a) { return std::vector<std::string>{"AT+CERTKEY\r\nAT+AUTHKEY=" + a + "\r"}; }},
        Placement{"InAProfileName", [](const std::string& a) { return std::vector<std::string>{"AT+PROF=AT+AUTHKEY=" + a}; }},
        Placement{"InAProfileSizeRequest",
                  [](const std::string& a) {
                      // The record of a refused name stays for the chunk requests that follow.
                      return std::vector<std::string>{"AT+PASSWORDINPUT\rAT+PROF=\"AT+AUTHKEY=" + a + "\"\r",
                                                      "AT+PROF=\"AT+AUTHKEY=" + a + "\"\r", "AT+PROF=CONTINUE\r"};
                  }},
        Placement{"InAServiceArgument",
                  [](const std::string& a) { return std::vector<std::string>{"AT+SVCIFPGM=AT+AUTHKEY=" + a + "\r"}; }},
        Placement{"TwiceInOneChunk",
                  [](const std::string& a) { return std::vector<std::string>{"AT+AUTHKEY=" + a + "\rAT+AUTHKEY=" + a + "\r"}; }},
        Placement{"CutInTheKey",
                  [](const std::string& a) {
                      return std::vector<std::string>{"AT+AUTHKEY=" + a.substr(0, 8), a.substr(8) + "\r"};
                  }},
        Placement{"CutInTheCommandText",
                  [](const std::string& a) { return std::vector<std::string>{"AT+AUTH", "KEY=" + a + "\r"}; }},
        Placement{"CutAfterTheCommandText",
                  [](const std::string& a) { return std::vector<std::string>{"At+AuthKey=", a + "\r"}; }},
        Placement{"InThreePieces",
                  [](const std::string& a) {
                      return std::vector<std::string>{"AT+AUTHKEY=" + a.substr(0, 4), a.substr(4, 9), a.substr(13) + "\r"};
                  }},
        // Relative to another AT+AUTHKEY=: inside its window, merged, cut, after a short one.
        Placement{"CutInsideAnotherOnesWindow",
                  [](const std::string& a) {
                      return std::vector<std::string>{"AT+AUTHKEY=" + std::string(19, 'Q'), "AT+AUTHKEY=" + a.substr(0, 3),
                                                      a.substr(3) + "\r"};
                  }},
        Placement{"WholeInsideAnotherOnesWindow",
                  [](const std::string& a) {
                      return std::vector<std::string>{"AT+AUTHKEY=" + std::string(19, 'Q'), "AT+AUTHKEY=" + a + "\r"};
                  }},
        Placement{"MergedIntoAShortOne",
                  [](const std::string& a) { return std::vector<std::string>{"AT+AUTHKEY=QQQQQAT+AUTHKEY=" + a + "\r"}; }},
        Placement{"MergedIntoAShortOneAndCut",
                  [](const std::string& a) {
                      return std::vector<std::string>{"AT+AUTHKEY=QQQQQAT+AUTHKEY=" + a.substr(0, 7), a.substr(7, 6),
                                                      a.substr(13) + "\r"};
                  }},
        Placement{"AfterAShortOne",
                  [](const std::string& a) { return std::vector<std::string>{"AT+AUTHKEY=", "AT+AUTHKEY=" + a + "\r"}; }},
        Placement{"CutAfterAShortOneWithALineEnd",
                  [](const std::string& a) {
                      return std::vector<std::string>{"AT+AUTHKEY=\r\n", "AT+AUTHKEY=" + a.substr(0, 6), a.substr(6) + "\r"};
                  }},
        Placement{"CutAfterAShortOneWithAZero",
                  [](const std::string& a) {
                      return std::vector<std::string>{std::string("AT+AUTHKEY=\0ab", 14), "AT+AUTHKEY=" + a.substr(0, 2),
                                                      a.substr(2, 2), a.substr(4) + "\r"};
                  }}),
    [](const testing::TestParamInfo<Placement>& info) { return std::string(info.param.name); });

// A short AT+AUTHKEY= hides no byte of the request after it: every line that
// shows that request shows it whole.
class AfterShortAuthKey : public PairingE2e, public testing::WithParamInterface<std::string> {};

TEST_P(AfterShortAuthKey, TheNextRequestIsLoggedWhole) {
    phone.peer.send(GetParam());
    EXPECT_FALSE(phone.peer.recv(5000ms).empty());
    phone.peer.recv_all(300ms);
    const std::string req = "AT+PASSWORDINPUT\r";
    EXPECT_EQ(phone.peer.request(req), req + "+PASSWORDINPUT:SUCCESS\r\n" + kOk);
    const std::string log = phone.daemon.log();
    for (const std::string& line :
         {"find at-command:" + req + "\n", "Message:" + req + "\n", "-------- buffer is =" + req + "\n",
          "[ret PASSWORDINPUT]" + req + "+PASSWORDINPUT:SUCCESS\r\n(len:"})
        EXPECT_NE(log.find(line), std::string::npos) << escape(line) << "\n" << log;
}

INSTANTIATE_TEST_SUITE_P(ShortAnswers, AfterShortAuthKey,
                         testing::Values(std::string("AT+AUTHKEY="), std::string("AT+AUTHKEY=\r\n"),
                                         std::string("AT+AUTHKEY=\0abc", 15), std::string("AT+AUTHKEY=x0123456789")));

// The fake key of AT+CERTKEY, and the real key made from it, in any letter
// case and behind or before other requests.
TEST_F(PairingE2e, CertificateKeyNeverReachesTheLog) {
    phone.root.set_prop("sim.app.lock", "False");
    ASSERT_EQ(pc.devauth(), "SUCCESS\r\n");
    std::vector<std::string> secrets;
    for (const std::string request : {"at+CertKey\r", "AT+CERTKEY\r\nAT+PASSWORDINPUT\r", "AT+CERTKEY \r\n"}) {
        phone.peer.send(request);
        std::string head = request + "+CERTKEY:\"";
        std::string reply = phone.peer.recv_n(head.size() + 19 + 6, 5000ms);
        ASSERT_EQ(reply.compare(0, head.size(), head), 0) << escape(reply);
        std::string fake = reply.substr(head.size(), 16);
        ASSERT_EQ(fake.size(), 16u);
        secrets.push_back(fake);
        secrets.push_back(sha1(fake + imei));
    }
    EXPECT_EQ(phone.peer.request("\r\nAT+CERTKEY\r"), "NA");  // no key made
    EXPECT_EQ(phone.peer.request("AT*UNMOUNT*UMS\r"), kOk);
    expect_not_in_log(phone.daemon.log(), secrets);
}

TEST_F(PairingE2e, AuthKeyBeforeAnyChallengeUsesSixteenZeroBytes) {
    const std::string real = sha1("zero challenge");
    phone.root.write(kRealKeyFile, real, 0600);
    EXPECT_EQ(pc.authkey(sha1(real + std::string(16, '\0'))), "SUCCESS\r\n");
}

TEST_F(PairingE2e, WrongShortOrUnkeyedAnswersFail) {
    const std::string real = sha1("a key to be checked");
    std::string challenge = pc.key("AT+SECUKEY");
    ASSERT_EQ(challenge.size(), 16u);
    EXPECT_EQ(pc.authkey(sha1(real + challenge)), "FAIL\r\n");  // no key file yet
    phone.root.write(kRealKeyFile, real, 0600);
    std::string good = sha1(real + challenge);
    EXPECT_EQ(pc.authkey(sha1(challenge + real)), "FAIL\r\n");
    // Too short to hold the 20 bytes.
    std::string short_request = "AT+AUTHKEY=\x7f" + good.substr(0, 10) + "\r";
    EXPECT_EQ(phone.peer.request(short_request), short_request + "+AUTHKEY:FAIL\r\n" + kOk);
    // Differs only after a zero byte: draw challenges until the answer has one.
    std::string answer;
    size_t zero = std::string::npos;
    for (int i = 0; i < 400 && (zero == std::string::npos || zero >= 19); ++i) {
        challenge = pc.key("AT+SECUKEY");
        answer = sha1(real + challenge);
        zero = answer.find('\0');
    }
    ASSERT_LT(zero, 19u);
    std::string after_zero = answer;
    after_zero[zero + 1] ^= 0x21;
    EXPECT_EQ(pc.authkey(after_zero), "FAIL\r\n");
}

class KeyReply : public PairingE2e, public testing::WithParamInterface<char> {};

TEST_P(KeyReply, CarriesQuotesLineEndsAndZerosUnchanged) {
    // Challenges are random: draw until one holds the byte, and prove with an
    // authentication that the phone kept exactly the bytes it sent.
    const std::string real = sha1("framing");
    phone.root.write(kRealKeyFile, real, 0600);
    std::string challenge;
    for (int i = 0; i < 2000 && challenge.find(GetParam()) == std::string::npos; ++i) {
        challenge = pc.key("AT+SECUKEY");
        ASSERT_EQ(challenge.size(), 16u) << escape(challenge);
    }
    ASSERT_NE(challenge.find(GetParam()), std::string::npos);
    EXPECT_EQ(pc.authkey(sha1(real + challenge)), "SUCCESS\r\n") << escape(challenge);
}

INSTANTIATE_TEST_SUITE_P(Bytes, KeyReply, testing::Values('\0', '"', '\r', '\n'),
                         [](const testing::TestParamInfo<char>& info) {
                             return std::string("x") + "0123456789abcdef"[(info.param >> 4) & 15] +
                                    "0123456789abcdef"[info.param & 15];
                         });

}  // namespace
