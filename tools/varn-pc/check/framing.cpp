// The framing group: the three framings every named command is answered in
// (text, OK alone, ERROR) and that the result code comes once.
#include <stdio.h>
#include <string.h>

#include <map>

#include "check/context.h"

namespace varn_pc::check {

namespace {

Outcome framing_text(Ctx& c) {
    return rows(c.wire,
                {{"AT+PASSWORDINPUT\r", echoed("AT+PASSWORDINPUT\r", kPasswordReply)},
                 {"AT+PASSWORDINPUT=1234\r\n", echoed("AT+PASSWORDINPUT=1234\r\n", kPasswordReply)}},
                5s);
}

Outcome framing_ok_alone(Ctx& c) {
    return rows(c.wire, {{"AT*UNMOUNT*UMS\r", std::string(kOk)}, {"AT*UNMOUNT*UMS=1\r\n", std::string(kOk)}}, 5s);
}

Outcome framing_error(Ctx& c) {
    const std::string request = "ATZ\r", error = request + std::string(kError);
    c.wire.drain();
    c.wire.send(request);
    std::string got = c.wire.read_until(
        [&](std::string_view g) {
            return g == kOk || g == error || (!starts_with(kOk, g) && !starts_with(error, g));
        },
        5s);
    got += c.wire.quiet(500ms);  // nothing may follow, an OK after the ERROR least of all
    if (got == error) return pass("the wireless marker is present: echo and ERROR, nothing after it");
    if (got == kOk) return pass("no wireless marker: OK alone (the ERROR framing was not seen)");
    return fail_shape("ATZ: " + how_differs(error, got, 5s), escape(error) + " or " + escape(kOk), got);
}

}  // namespace

std::vector<Entry> framing_checks() {
    return {
        {{"framing.text", "framing", "reply-framing",
          "a handler's text comes after the request echoed, then \\r\\nOK\\r\\n", false, 15},
         framing_text},
        {{"framing.ok-alone", "framing", "reply-framing",
          "a command with nothing to say is answered \\r\\nOK\\r\\n alone, without echo", false, 15},
         framing_ok_alone},
        {{"framing.error", "framing", "reply-framing",
          "a refused request is the echo and \\r\\nERROR\\r\\n, with no OK after it (ATZ)", true, 15},
         framing_error},
    };
}

}  // namespace varn_pc::check
