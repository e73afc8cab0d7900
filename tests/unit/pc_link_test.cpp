// varn-pc's framing of one exchange over a pseudo-terminal: a reply is taken
// only when it is this request's; late replies to other requests, and NA
// before a known request's reply, are skipped; OBEX bytes say the phone relays.
#include <gtest/gtest.h>
#include <pty.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "link.h"

namespace {

using namespace varn_pc;

struct Case {
    const char* name;
    std::string request;
    std::string before;  // what the phone sends first, once the request has come
    std::string reply;   // then this
    bool na_answers;
    PayloadEnd end;
    Reply::Status status;
    std::string payload;
    std::string skipped;
};

const std::string kBattery = "AT+BATGETLEVEL?\r";
const std::string kBatteryReply = kBattery + "\r\nBATGETLEVEL=5 VOLT=4020mV\r\n\r\nOK\r\n";

const Case kCases[] = {
    {"plain", kBattery, "", kBatteryReply, false, text_payload, Reply::Ok, "\r\nBATGETLEVEL=5 VOLT=4020mV\r\n", ""},
    {"late_report_first", kBattery, "AT+DEVCONINFO\r+DEVCONINFO: MN(X)\r\n#OK#\r\n\r\nOK\r\n", kBatteryReply, false,
     text_payload, Reply::Ok, "\r\nBATGETLEVEL=5 VOLT=4020mV\r\n", "AT+DEVCONINFO\r+DEVCONINFO: MN(X)\r\n#OK#\r\n\r\nOK\r\n"},
    {"late_catalogue_with_its_own_ok", "AT*UNMOUNT*UMS\r", "AT+PROF=?\r+PROF:A,B\r\nOK\r\n\r\nOK\r\n", "\r\nOK\r\n",
     false, text_payload, Reply::Ok, "", "AT+PROF=?\r+PROF:A,B\r\nOK\r\n\r\nOK\r\n"},
    {"late_error", kBattery, "AT+CERTKEY\r\r\nERROR\r\n", kBatteryReply, false, text_payload, Reply::Ok,
     "\r\nBATGETLEVEL=5 VOLT=4020mV\r\n", "AT+CERTKEY\r\r\nERROR\r\n"},
    {"na_before_a_known_request", kBattery, "NANA", kBatteryReply, false, text_payload, Reply::Ok,
     "\r\nBATGETLEVEL=5 VOLT=4020mV\r\n", "NANA"},
    {"na_answers_an_unknown_one", "HELLO\r", "", "NA", true, text_payload, Reply::NA, "", ""},
    {"error", "ATZ\r", "", "ATZ\r\r\nERROR\r\n", false, text_payload, Reply::Error, "", ""},
    {"obex_answer", kBattery, "", std::string("\xa0\x00\x07\x10\x00\x7f\xff", 7), false, text_payload, Reply::Relay, "",
     ""},
    {"key_frame_with_bytes_like_ok", "AT+SECUKEY\r", "",
     "AT+SECUKEY\r+SECUKEY:\"" + std::string("\r\nOK\r\n\r\nOK\r\n123456\x01", 19) + "\r\nOK\r\n", false,
     key_payload("+SECUKEY:"), Reply::Ok, "+SECUKEY:\"" + std::string("\r\nOK\r\n\r\nOK\r\n123456\x01", 19), ""},
    {"key_frame_out_of_frame", "AT+SECUKEY\r", "", "AT+SECUKEY\r+SECUKEY:\"" + std::string(19, 'k') + "\r\nXX\r\n",
     false, key_payload("+SECUKEY:"), Reply::Garbled, "+SECUKEY:\"" + std::string(19, 'k'), ""},
    {"echo_alone_times_out", kBattery, "", kBattery, false, text_payload, Reply::Timeout, "", ""},
};

class PcLink : public testing::TestWithParam<Case> {};

TEST_P(PcLink, TakesOnlyItsOwnReply) {
    const Case& c = GetParam();
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    Link link;
    ASSERT_EQ(link.open(name, false), "");
    // The phone: reads the request, then answers in two writes.
    std::string got;
    std::thread phone([&] {
        while (got.size() < c.request.size()) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return;
            char buf[256];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) return;
            got.append(buf, static_cast<size_t>(n));
        }
        if (!c.before.empty() && write(master, c.before.data(), c.before.size()) < 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (write(master, c.reply.data(), c.reply.size()) < 0) return;
    });
    std::string skipped;
    Millis wait(c.status == Reply::Timeout ? 300 : 5000);
    Reply r = transact(link, c.request, c.end, wait, [&](const std::string& s) { skipped += s; }, c.na_answers);
    phone.join();
    EXPECT_EQ(got, c.request);
    EXPECT_EQ(r.status, c.status) << escape(r.raw);
    EXPECT_EQ(escape(r.payload), escape(c.payload));
    EXPECT_EQ(escape(skipped), escape(c.skipped));
    close(master);
    close(slave);
}

INSTANTIATE_TEST_SUITE_P(Cases, PcLink, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(PcLinkForeign, LengthOfAReplyToAnotherRequest) {
    struct {
        std::string bytes;
        size_t length;
    } cases[] = {
        {"NA", 2},
        {"\r\nOK\r\n", 6},
        {"AT+X\r\r\nERROR\r\n", 14},
        {"AT+X\r+X:1\r\n\r\nOK\r\n", 17},
        {"AT+X\r+X:1\r\n", 0},                     // not complete yet
        {"at+prof=?\r+PROF:A\r\nOK\r\n", 0},        // its framing's OK is still to come
        {"at+prof=?\r+PROF:A\r\nOK\r\n\r\nOK\r\n", 29},
    };
    for (const auto& c : cases) EXPECT_EQ(foreign_reply_length(c.bytes), c.length) << escape(c.bytes);
}

}  // namespace
