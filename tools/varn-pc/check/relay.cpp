// The relay group: the switch to the OBEX server, its end and the way back
// to AT requests.
#include <stdio.h>
#include <string.h>

#include <map>

#include "check/context.h"

namespace varn_pc::check {

namespace {

const std::string kWakeUp = "the OBEX server taking the link after AT+SYNCML=DUXELSTART";
const std::string kReturn = "AT requests served again after the relay's Disconnect";
constexpr milliseconds kWakeUpBound{1000}, kReturnBound{1000};

std::optional<milliseconds> relay_again_wake(Ctx& c) { return relay_once(c, true); }
std::optional<milliseconds> relay_again_return(Ctx& c) { return relay_once(c, false); }

const std::string kObexConnect("\x80\x00\x07\x10\x00\x20\x00", 7);
const std::string kObexDisconnect("\x81\x00\x03", 3);

// AT+SYNCML=DUXELSTART, the silence after it, then OBEX Connect until the
// server answers; `wake` is when the Connect it answered was sent.
Outcome start(Ctx& c, milliseconds& wake) {
    c.wire.drain();
    auto begun = Clock::now();
    c.wire.send("AT+SYNCML=DUXELSTART\r");
    c.relaying = true;
    // No reply: the next bytes are the OBEX server's. It needs a moment to
    // connect, and what comes before it is dropped.
    std::string got = c.wire.quiet(700ms);
    if (!got.empty()) return fail("AT+SYNCML=DUXELSTART was answered: the phone must hand the link over silently", "", got);
    for (int attempt = 0; attempt < 4; ++attempt) {
        wake = std::chrono::duration_cast<milliseconds>(Clock::now() - begun);
        c.wire.send(kObexConnect);
        got = c.wire.read_until(
            [](std::string_view g) {
                return g.size() >= 3 && g.size() >= static_cast<size_t>((static_cast<unsigned char>(g[1]) << 8) |
                                                                        static_cast<unsigned char>(g[2]));
            },
            2s);
        if (!got.empty()) break;
    }
    got += c.wire.quiet(kSettle);
    const char shape[] = "\\xa0<length, 2 bytes>\\x10<flags><max packet size, 2 bytes>...";
    if (got.empty()) return fail_shape("no OBEX response to Connect: the phone's server did not take the link", shape, got);
    size_t len = got.size() >= 3 ? (static_cast<unsigned char>(got[1]) << 8) | static_cast<unsigned char>(got[2]) : 0;
    if (static_cast<unsigned char>(got[0]) != 0xA0 || len < 7 || got.size() != len)
        return fail_shape("not an OBEX Success response of its stated length", shape, got);
    c.obex_open = true;
    return pass();
}

Outcome disconnect(Ctx& c) {
    c.wire.drain();
    c.disconnected_at = Clock::now();
    c.wire.send(kObexDisconnect);
    // The server's Success (0xA0 0x00 0x03) ends the relay on the phone and
    // is not passed on.
    std::string got = c.wire.quiet(500ms);
    c.obex_open = false;
    if (!got.empty())
        return fail(got == "\xA0\x00\x03" ? "the server's answer to Disconnect reached the PC: the phone did not end the relay"
                                          : "bytes after Disconnect",
                    "", got);
    return pass();
}

// The first AT request answered after the Disconnect; `back` is when, after it.
Outcome come_back(Ctx& c, milliseconds& back) {
    const std::string request = "AT+PASSWORDINPUT\r", reply = echoed(request, kPasswordReply);
    c.wire.pause(300ms);
    std::string got;
    while (!c.wire.expired()) {
        got = c.wire.ask_exact(request, reply, 3s);
        if (got == reply) {
            c.relaying = false;
            back = std::chrono::duration_cast<milliseconds>(Clock::now() - c.disconnected_at) - kSettle;
            return pass();
        }
    }
    return fail("no AT reply after the OBEX session ended: the link did not return to AT requests", reply, got);
}

Outcome relay_start(Ctx& c) {
    milliseconds wake{0};
    Outcome o = start(c, wake);
    if (o.status == Status::Pass) c.timings.push_back({"relay", kWakeUp, kWakeUpBound, wake, false, relay_again_wake});
    return o;
}

Outcome relay_disconnect(Ctx& c) {
    if (!c.obex_open) return skip("needs the OBEX session of relay.start");
    return disconnect(c);
}

Outcome relay_return(Ctx& c) {
    milliseconds back{0};
    Outcome o = come_back(c, back);
    if (o.status == Status::Pass) c.timings.push_back({"relay", kReturn, kReturnBound, back, false, relay_again_return});
    return o;
}

}  // namespace

// One whole relay, start to return, timed again.
std::optional<milliseconds> relay_once(Ctx& c, bool wake_up) {
    milliseconds wake{0}, back{0};
    if (start(c, wake).status != Status::Pass || disconnect(c).status != Status::Pass ||
        come_back(c, back).status != Status::Pass)
        return std::nullopt;
    return wake_up ? wake : back;
}

void relay_timings(Ctx& c) {
    milliseconds wake{0}, back{0};
    if (start(c, wake).status != Status::Pass) return;
    c.timings.push_back({"relay", kWakeUp, kWakeUpBound, wake, false, relay_again_wake});
    if (disconnect(c).status != Status::Pass || come_back(c, back).status != Status::Pass) return;
    c.timings.push_back({"relay", kReturn, kReturnBound, back, false, relay_again_return});
}

std::vector<Entry> relay_checks() {
    return {
        {{"relay.start", "relay", "relay",
          "AT+SYNCML=DUXELSTART hands the link to the phone's OBEX server, which answers Connect", false, 15},
         relay_start},
        {{"relay.disconnect", "relay", "relay-end",
          "the server's answer to an OBEX Disconnect ends the relay and is not passed on", false, 10},
         relay_disconnect},
        {{"relay.return", "relay", "relay-end", "after the OBEX session the link serves AT requests again", false, 15},
         relay_return},
    };
}

}  // namespace varn_pc::check
