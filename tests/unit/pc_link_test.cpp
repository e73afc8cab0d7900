// varn-pc's framing of one exchange over a pseudo-terminal: a reply is taken
// only when it is this request's; late replies to other requests, and NA
// before a known request's reply, are skipped; OBEX bytes say the phone relays.
// Every wait ends by its deadline and every buffer has its bound; the
// phone's text is escaped before people see it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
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

// The phone's text for people: printable characters kept (UTF-8 included),
// every control character, every byte that is not UTF-8 and the backslash escaped.
TEST(PcEscape, TextForPeople) {
    struct {
        std::string text, shown;
    } cases[] = {
        {"QRT-A520", "QRT-A520"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb1", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb1"},  // é € and an emoji
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"a\r\nb\tc\x7f", "a\\r\\nb\\x09c\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"\x9b" "31m", "\\x9b31m"},                        // an 8-bit CSI
        {"\xc2\x9b" "31m \xc2\x85", "\\xc2\\x9b31m \\xc2\\x85"},  // C1 controls written in UTF-8
        {"\xc2\xa0", "\xc2\xa0"},                          // the first character past them
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xc0\xaf \xe0\x80\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf"},  // overlong forms
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},               // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},      // past U+10FFFF
        {"\xe2\x82", "\\xe2\\x82"},                        // cut short
        {std::string("nul\0here", 8), "nul\\x00here"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_text(c.text), c.shown) << escape(c.text);
    // A line escaped already keeps its backslashes; what is raw still gets escaped.
    EXPECT_EQ(terminal_safe("got \\r\\n and \x1b[2J"), "got \\r\\n and \\x1b[2J");
    EXPECT_EQ(text_width("caf\xc3\xa9"), 4u);
    EXPECT_EQ(escape_short(std::string(100, 'x'), 8), "xxxxxxxx... (100 bytes)");
}

// A phone at the other end of a pseudo-terminal that the test drives.
struct Pty {
    int master = -1, slave = -1;
    char name[128];
    Pty() {
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        termios tio{};
        tcgetattr(slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    ~Pty() {
        close(master);
        close(slave);
    }
};

// A phone that sends without end cannot hold the PC: the bytes it keeps are
// bounded by the longest reply, and the exchange ends as soon as they pass it.
TEST(PcLinkBounds, AFloodEndsTheExchangeAtTheLongestReply) {
    Pty pty;
    Link link;
    ASSERT_EQ(link.open(pty.name, false), "");
    std::atomic<bool> stop{false};
    // Writes that never block: once the PC stops reading, a blocking write
    // of a whole block could wait for room for ever and never see `stop`.
    fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    std::thread phone([&] {
        std::string flood(4096, 'x');
        while (!stop) {
            pollfd p{pty.master, POLLOUT, 0};
            if (poll(&p, 1, 100) > 0 && write(pty.master, flood.data(), flood.size()) < 0 && errno != EAGAIN) return;
        }
    });
    std::string stale = link.drain();
    EXPECT_LE(stale.size(), kMaxReply + 8192);
    Reply r = transact(link, kBattery, text_payload, Millis(30000));
    stop = true;
    phone.join();
    EXPECT_EQ(r.status, Reply::TooLong);
    EXPECT_LE(r.raw.size(), kMaxReply + 8192);
}

// A far end that takes nothing: writes give up at the link's deadline
// instead of blocking, and say so.
TEST(PcLinkBounds, AWriteToAStalledLinkEndsAtTheDeadline) {
    Pty pty;  // the master is never read
    Link link;
    ASSERT_EQ(link.open(pty.name, false), "");
    link.set_deadline(Clock::now() + Millis(300));
    EXPECT_FALSE(link.send(std::string(1 << 20, '\0')));
    EXPECT_TRUE(link.timed_out());
    EXPECT_FALSE(link.gone());
    // The same through transact, with a deadline of its own.
    Reply r = transact(link, std::string(1 << 20, 'A'), text_payload, Millis(300));
    EXPECT_EQ(r.status, Reply::Timeout);
}
