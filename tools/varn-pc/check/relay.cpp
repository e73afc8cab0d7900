// The relay group: the switch to the OBEX server, its end and the way back
// to AT requests.
#include <stdio.h>
#include <string.h>

#include <map>

#include "check/context.h"

namespace varn_pc::check {

namespace {

const std::string kObexConnect("\x80\x00\x07\x10\x00\x20\x00", 7);
const std::string kObexDisconnect("\x81\x00\x03", 3);

Outcome relay_start(Ctx& c) {
    c.wire.drain();
    c.wire.send("AT+SYNCML=DUXELSTART\r");
    // No reply: the next bytes are the OBEX server's. It needs a moment to
    // connect, and what comes before it is dropped.
    std::string got = c.wire.quiet(700ms);
    if (!got.empty()) return fail("AT+SYNCML=DUXELSTART was answered: the phone must hand the link over silently", "", got);
    for (int attempt = 0; attempt < 4; ++attempt) {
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

Outcome relay_disconnect(Ctx& c) {
    if (!c.obex_open) return skip("needs the OBEX session of relay.start");
    c.wire.drain();
    c.wire.send(kObexDisconnect);
    // The server's Success (0xA0 0x00 0x03) ends the relay on the phone and
    // is not passed on.
    std::string got = c.wire.quiet(1000ms);
    c.obex_open = false;
    if (!got.empty())
        return fail(got == "\xA0\x00\x03" ? "the server's answer to Disconnect reached the PC: the phone did not end the relay"
                                          : "bytes after Disconnect",
                    "", got);
    return pass();
}

Outcome relay_return(Ctx& c) {
    const std::string request = "AT+PASSWORDINPUT\r", reply = echoed(request, kPasswordReply);
    c.wire.pause(300ms);
    std::string got;
    while (!c.wire.expired()) {
        got = c.wire.ask_exact(request, reply, 3s);
        if (got == reply) return pass();
    }
    return fail("no AT reply after the OBEX session ended: the link did not return to AT requests", reply, got);
}

}  // namespace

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
