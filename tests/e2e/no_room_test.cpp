// Requests so long that their reply does not fit the 4096-byte command buffer
// behind them: each is answered with the ERROR framing, the same as any failed
// request, and a reply refused that way changes nothing on the phone: no
// broadcast, no key gate opened, no key written, no transfer restarted.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>

#include "sample_phone.h"
#include "support/apps.h"
#include "support/phone.h"
#include "platform/paths.h"

using namespace varn_test;

namespace {

constexpr size_t kBufferSize = 4096;  // the command buffer
const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
constexpr const char* kRealKeyFile = varn_paths::rel::kRealKeyFile;
constexpr char kDeviceProfile[] = "system/etc/varn/Device.xml";

class NoRoom : public testing::Test {
public:
    void SetUp() override {
        varn_sample::make_sample_phone(phone.root.path());
        phone.boot();
    }
    // Sends `req` and waits for a reply of `size` bytes.
    std::string ask(const std::string& req, size_t size) {
        phone.peer.send(req);
        return phone.peer.recv_n(size, 20000ms);
    }
    // The key the phone stored at an earlier pairing, and a challenge for it.
    std::string challenge() {
        std::string req = "AT+SECUKEY\r\n";
        std::string reply = ask(req, req.size() + 9 + 20 + kOk.size());
        EXPECT_EQ(reply.size(), req.size() + 9 + 20 + kOk.size()) << escape(reply);
        return reply.size() >= req.size() + 26 ? reply.substr(req.size() + 10, 16) : "";
    }
    Phone phone;
    std::string stored_key = std::string("paired-earlier-key\x01\x02", 20);
};

struct Case {
    const char* name;
    const char* prefix;  // the row's reply prefix, placed after the request
    // Steps before the long request; returns the request's first bytes.
    std::function<std::string(NoRoom&)> before;
    // What must hold after it (the phone unchanged).
    std::function<void(NoRoom&)> after;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Refused : public NoRoom, public testing::WithParamInterface<Case> {};

TEST_P(Refused, IsAnsweredErrorAndChangesNothing) {
    const Case& c = GetParam();
    std::string head = c.before(*this);
    // Two bytes of the buffer are left behind the request and its prefix:
    // less than any answer.
    size_t total = 4094 - strlen(c.prefix);
    ASSERT_LT(head.size() + 2, total);
    std::string req = head + std::string(total - head.size() - 2, 'x') + "\r\n";
    size_t calls = read_am_journal(phone.root).size();

    std::string reply = ask(req, req.size() + kError.size());
    EXPECT_TRUE(reply == req + kError) << escape(reply.substr(0, 40)) << " ... "
                                       << escape(reply.substr(reply.size() > 40 ? reply.size() - 40 : 0));
    EXPECT_EQ(phone.peer.recv_all(300ms), "") << "nothing follows the ERROR framing";
    EXPECT_EQ(read_am_journal(phone.root).size(), calls) << "no broadcast for a refused reply";
    c.after(*this);
    EXPECT_TRUE(phone.daemon.running());
}

const Case kCases[] = {
    {"DevAuth", "+DEVAUTH:",
     // The phone is unlocked: a request with room would open the key gate.
     [](NoRoom&) { return std::string("AT+DEVAUTH"); },
     [](NoRoom& t) {
         std::string req = "AT+CERTKEY\r\n";
         EXPECT_EQ(t.ask(req, req.size() + 15 + kOk.size()), req + "+CERTKEY:FAIL\r\n" + kOk) << "the gate opened";
     }},
    {"CertKey", "+CERTKEY:",
     [](NoRoom& t) {
         t.phone.root.write(kRealKeyFile, t.stored_key, 0600);
         t.phone.root.own_by_system(kRealKeyFile);
         std::string req = "AT+DEVAUTH\r\n";
         EXPECT_EQ(t.ask(req, req.size() + 18 + kOk.size()), req + "+DEVAUTH:SUCCESS\r\n" + kOk);
         return std::string("AT+CERTKEY");
     },
     [](NoRoom& t) { EXPECT_EQ(t.phone.root.read(kRealKeyFile), t.stored_key) << "the key was replaced"; }},
    {"AuthKey", "+AUTHKEY:",
     [](NoRoom& t) {
         t.phone.root.write(kRealKeyFile, t.stored_key, 0600);
         t.phone.root.own_by_system(kRealKeyFile);
         return "AT+AUTHKEY=\x01" + sha1(t.stored_key + t.challenge());
     },
     // The same key with room succeeds (TheSameAuthKeyWithRoomSucceeds): refused, it is not announced.
     [](NoRoom& t) { EXPECT_EQ(t.phone.daemon.log_count("VARN_AUTHKEY_OK sending intent"), 0u); }},
    {"ProfileSize", "",
     [](NoRoom& t) {
         std::string req = "AT+PROF=\"Device\"\r\n";
         std::string size = std::to_string(t.phone.root.read(kDeviceProfile).size());
         std::string want = req + "+PROF:3GNORMAL," + size + ",#OK#\r\n" + kOk;
         EXPECT_EQ(t.ask(req, want.size()), want);
         std::string chunk = "AT+PROF=CONTINUE\r\n";
         EXPECT_EQ(t.ask(chunk, chunk.size() + 144 + kOk.size()).size(), chunk.size() + 144 + kOk.size());
         return std::string("AT+PROF=\"Calendar\" ");
     },
     [](NoRoom& t) {
         // The transfer goes on where it was: the second chunk of Device.xml.
         std::string chunk = "AT+PROF=CONTINUE\r\n";
         std::string want = chunk + "+PROF:128," + t.phone.root.read(kDeviceProfile).substr(128, 128) + "#OK#\r\n" + kOk;
         EXPECT_EQ(escape(t.ask(chunk, want.size())), escape(want));
     }},
    {"ProfileCatalogue", "", [](NoRoom&) { return std::string("AT+PROF=? "); }, [](NoRoom&) {}},
    {"ProfileChunk", "",
     [](NoRoom& t) {
         std::string req = "AT+PROF=\"Device\"\r\n";
         std::string size = std::to_string(t.phone.root.read(kDeviceProfile).size());
         EXPECT_EQ(t.ask(req, req.size() + 22 + size.size() + kOk.size()).size(),
                   req.size() + 22 + size.size() + kOk.size());
         return std::string("AT+PROF=CONTINUE ");
     },
     [](NoRoom& t) {
         std::string chunk = "AT+PROF=CONTINUE\r\n";
         std::string want = chunk + "+PROF:128," + t.phone.root.read(kDeviceProfile).substr(0, 128) + "#OK#\r\n" + kOk;
         EXPECT_EQ(escape(t.ask(chunk, want.size())), escape(want)) << "the refused chunk was counted as sent";
     }},
    {"PhoneNumber", "", [](NoRoom&) { return std::string("AT#PBDYN?"); }, [](NoRoom&) {}},
    {"Esn", "", [](NoRoom&) { return std::string("AT*GET*ESN"); }, [](NoRoom&) {}},
    {"DeviceReport", "+DEVCONINFO: ", [](NoRoom&) { return std::string("AT+DEVCONINFO"); },
     [](NoRoom& t) { EXPECT_EQ(t.phone.daemon.log_count("sending intent"), 0u) << "a probe asked the app"; }},
};

INSTANTIATE_TEST_SUITE_P(Cases, Refused, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The AuthKey case's key is the right one: with room it succeeds and is announced.
TEST_F(NoRoom, TheSameAuthKeyWithRoomSucceeds) {
    phone.root.write(kRealKeyFile, stored_key, 0600);
    phone.root.own_by_system(kRealKeyFile);
    std::string req = "AT+AUTHKEY=\x01" + sha1(stored_key + challenge()) + "\r\n";
    std::string reply = ask(req, req.size() + 18 + kOk.size());
    EXPECT_EQ(escape(reply), escape(req + "+AUTHKEY:SUCCESS\r\n" + kOk));
    EXPECT_EQ(am_args(wait_am_calls(phone.root, 1)), std::vector<std::string>{kAuthKeyOk});
}

}  // namespace

namespace {

// Each answer of a command with more than one, at the request length where
// it exactly fills the buffer (request, prefix and answer: 4096 bytes) and
// one byte over. The decision is the answer's own: the exact fit is sent
// and does what it does; one byte over is the ERROR framing and changes
// nothing the answer would have.
struct FitCase {
    const char* name;
    const char* prefix;
    size_t answer;  // the answer's length (0: that of `expected`)
    // Steps before; returns the request's first bytes.
    std::function<std::string(NoRoom&)> before;
    // The answer sent at the exact fit (nullptr: any answer of that length).
    std::function<std::string(NoRoom&)> expected;
    // What holds after the request one byte over.
    std::function<void(NoRoom&)> unchanged;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class Fit : public NoRoom, public testing::WithParamInterface<std::tuple<FitCase, bool>> {};

TEST_P(Fit, ExactFitIsAnsweredOneByteOverIsRefused) {
    const auto& [c, over] = GetParam();
    std::string head = c.before(*this);
    const std::string expected = c.expected ? c.expected(*this) : "";
    const size_t answer = c.answer ? c.answer : expected.size();
    size_t total = kBufferSize - strlen(c.prefix) - answer + (over ? 1 : 0);
    std::string req = head + std::string(total - head.size() - 2, ' ') + "\r\n";
    if (over) {
        std::string reply = ask(req, req.size() + kError.size());
        EXPECT_TRUE(reply == req + kError) << escape(reply.substr(reply.size() > 40 ? reply.size() - 40 : 0));
        c.unchanged(*this);
    } else {
        std::string want_head = req + c.prefix;
        std::string reply = ask(req, want_head.size() + answer + kOk.size());
        ASSERT_EQ(reply.size(), want_head.size() + answer + kOk.size()) << escape(reply.substr(0, 40));
        EXPECT_TRUE(reply.compare(0, want_head.size(), want_head) == 0);
        if (c.expected) {
            EXPECT_EQ(escape(reply.substr(want_head.size(), answer)), escape(expected));
        }
        EXPECT_EQ(reply.substr(reply.size() - kOk.size()), kOk);
    }
    EXPECT_EQ(phone.peer.recv_all(300ms), "");
    EXPECT_TRUE(phone.daemon.running());
}

// Opens the key gate: the phone reports itself unlocked.
void open_gate(NoRoom& t) {
    t.phone.root.set_prop("sim.app.lock", "False");
    std::string req = "AT+DEVAUTH\r\n";
    EXPECT_EQ(t.ask(req, req.size() + 18 + kOk.size()), req + "+DEVAUTH:SUCCESS\r\n" + kOk);
}

void gate_closed(NoRoom& t) {
    std::string req = "AT+CERTKEY\r\n";
    EXPECT_EQ(t.ask(req, req.size() + 15 + kOk.size()), req + "+CERTKEY:FAIL\r\n" + kOk) << "the gate opened";
}

auto text(const char* s) {
    return [s](NoRoom&) { return std::string(s); };
}

void store_key(NoRoom& t) {
    t.phone.root.write(kRealKeyFile, t.stored_key, 0600);
    t.phone.root.own_by_system(kRealKeyFile);
}

const FitCase kFitCases[] = {
    {"DevAuthWait", "+DEVAUTH:", 6,
     [](NoRoom& t) {
         t.phone.root.set_prop("sim.app.lock", "True");
         return std::string("AT+DEVAUTH");
     },
     text("WAIT\r\n"),
     [](NoRoom& t) { EXPECT_EQ(read_am_journal(t.phone.root).size(), 0u) << "a broadcast for a refused reply"; }},
    // The unlocked answer is known only from the app's status, asked by a
    // broadcast: one byte over, that answer is refused and the gate stays shut.
    {"DevAuthSuccess", "+DEVAUTH:", 9,
     [](NoRoom& t) {
         t.phone.root.set_prop("sim.app.lock", "False");
         return std::string("AT+DEVAUTH");
     },
     text("SUCCESS\r\n"), gate_closed},
    {"CertKeyKey", "+CERTKEY:", 20,
     [](NoRoom& t) {
         store_key(t);
         open_gate(t);
         return std::string("AT+CERTKEY");
     },
     nullptr, [](NoRoom& t) { EXPECT_EQ(t.phone.root.read(kRealKeyFile), t.stored_key) << "the key was replaced"; }},
    {"CertKeyFail", "+CERTKEY:", 6, [](NoRoom&) { return std::string("AT+CERTKEY"); }, text("FAIL\r\n"), gate_closed},
    {"SecuKey", "+SECUKEY:", 20, [](NoRoom&) { return std::string("AT+SECUKEY"); }, nullptr, [](NoRoom&) {}},
    {"AuthKeySuccess", "+AUTHKEY:", 9,
     [](NoRoom& t) {
         store_key(t);
         return "AT+AUTHKEY=\x01" + sha1(t.stored_key + t.challenge());
     },
     text("SUCCESS\r\n"),
     [](NoRoom& t) { EXPECT_EQ(t.phone.daemon.log_count("VARN_AUTHKEY_OK sending intent"), 0u) << "announced"; }},
    {"AuthKeyFail", "+AUTHKEY:", 6,
     [](NoRoom& t) {
         store_key(t);
         return "AT+AUTHKEY=\x01" + sha1("not the key" + t.challenge());
     },
     text("FAIL\r\n"), [](NoRoom&) {}},
    // A profile's size, or the error for a name that names none.
    {"ProfileSize", "", 0, [](NoRoom&) { return std::string("AT+PROF=\"Device\""); },
     [](NoRoom& t) {
         return "+PROF:3GNORMAL," + std::to_string(t.phone.root.read(kDeviceProfile).size()) + ",#OK#\r\n";
     },
     [](NoRoom& t) {
         // No transfer began: a chunk request finds none.
         std::string chunk = "AT+PROF=CONTINUE\r\n";
         EXPECT_EQ(t.ask(chunk, chunk.size() + 17 + kOk.size()), chunk + "+CME ERROR:2000\r\n" + kOk);
     }},
    {"ProfileMissing", "", 0, [](NoRoom&) { return std::string("AT+PROF=\"NoSuchProfile\""); },
     text("+CME ERROR:2000\r\n"), [](NoRoom&) {}},
};

INSTANTIATE_TEST_SUITE_P(Answers, Fit, testing::Combine(testing::ValuesIn(kFitCases), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<FitCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_OneByteOver" : "_ExactFit");
                         });

}  // namespace
