// The input group: what the phone makes of what it is sent, NA for what names
// no command, the matching of command texts, and the requests it drops.
#include <stdio.h>
#include <string.h>

#include <map>

#include "check/context.h"

namespace varn_pc::check {

namespace {

Outcome input_na(Ctx& c) {
    std::vector<Row> table;
    for (const char* r : {"HELLO\r\n", "A", "\r\n", "Z\r", "\x7f", "AT\r", "ATI\r", "+++"}) table.push_back({r, "NA"});
    return rows(c.wire, table, 3s);
}

Outcome input_prefix(Ctx& c) {
    // Near misses of the table's commands: too short by one character, or
    // missing their last one. None of these may be taken for a command.
    std::vector<Row> table;
    for (const char* r : {"AT+DEVCONINF\r", "AT+PROF\r", "AT+BATGETLEVEL\r", "AT*GET*ES\r", "AT+AUTHKEY\r",
                          "AT+CERTKE\r", "AT#PBDYN\r", "AT+SIZECHECK\r", "AT+SVCIFPGM\r", "AT+PASSWORDINPU\r",
                          "AT+DEVAUT\r", "AT+SECUKE\r", "AT*UNMOUNT*UM\r", "AT+SYNCML=DUXELSTAR\r", "AT+CGMI\r"})
        table.push_back({r, "NA"});
    // A command is matched by its text alone, whatever follows it.
    table.push_back({"AT+PASSWORDINPUTXYZ\r", echoed("AT+PASSWORDINPUTXYZ\r", kPasswordReply)});
    table.push_back({"AT+PASSWORDINPUT", echoed("AT+PASSWORDINPUT", kPasswordReply)});
    return rows(c.wire, table, 3s);
}

Outcome input_case(Ctx& c) {
    return rows(c.wire,
                {{"at+passwordinput\r\n", echoed("at+passwordinput\r\n", kPasswordReply)},
                 {"At+PassWordInput\r", echoed("At+PassWordInput\r", kPasswordReply)},
                 {"at*unmount*ums\r", std::string(kOk)}},
                5s);
}

Outcome input_etx(Ctx& c) {
    return silent_then_answers(c, "AT+PASSWORDINPUT\x03", "a request ending with 0x03", 1000ms, 5s);
}

Outcome input_long(Ctx& c) {
    std::string request = padded("AT+PASSWORDINPUT", 4060, "\r");
    return exact(c.wire, request, echoed(request, kPasswordReply), 10s);
}

Outcome input_oversize(Ctx& c) {
    return silent_then_answers(c, padded("AT+PASSWORDINPUT", 4095, "\r"), "a request of 4095 bytes", 1500ms, 5s);
}

const std::string kStrayDisconnect("\x81\x00\x03", 3);

// The time from the Disconnect to the answer of the request sent a second after it.
std::optional<milliseconds> stray_disconnect_time(Ctx& c) {
    auto start = Clock::now();
    if (silent_then_answers(c, kStrayDisconnect, "", 1000ms, 15s).status != Status::Pass) return std::nullopt;
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start) - kSettle;
}

Outcome input_stray_disconnect(Ctx& c) {
    // The phone stops its companion apps (two broadcasts) before it reads on.
    auto start = Clock::now();
    Outcome o = silent_then_answers(c, kStrayDisconnect, "an OBEX Disconnect outside a relay", 1000ms, 15s);
    if (o.status == Status::Pass)
        record_time(c, "broadcast", "\\x81\\x00\\x03 outside a relay (two broadcasts)", 4000ms, start + kSettle, true,
                    stray_disconnect_time);
    return o;
}

}  // namespace

std::vector<Entry> input_checks() {
    return {
        {{"input.na", "input", "na", "unknown input and one- or two-byte input are answered NA", false, 30},
         input_na},
        {{"input.prefix", "input", "matching",
          "only the table's command texts are taken, whatever follows them; near misses are NA", false, 60},
         input_prefix},
        {{"input.case", "input", "matching", "command texts match in any letter case; the echo keeps the request's",
          false, 15},
         input_case},
        {{"input.etx", "input", "request-size", "a request ending with 0x03 is dropped without a reply", false, 15},
         input_etx},
        {{"input.long", "input", "request-size", "a request of 4060 bytes is answered in full", false, 15},
         input_long},
        {{"input.oversize", "input", "request-size", "a chunk of 4095 bytes is dropped without a reply", false, 15},
         input_oversize},
        {{"input.stray-disconnect", "input", "na",
          "an OBEX Disconnect outside a relay gets no reply and the phone answers on", false, 25},
         input_stray_disconnect},
    };
}

}  // namespace varn_pc::check
