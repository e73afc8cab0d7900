// The service group: AT+SVCIFPGM='s arguments, its service facts (1,1) and
// the companion app's data (1,2).
#include <stdio.h>
#include <string.h>

#include <map>
#include <tuple>

#include "check/context.h"

namespace varn_pc::check {

namespace {

// Sends the AT+SVCIFPGM requests and judges the answers by shape and, where the facts are known,
// by value. service_line_fault takes a 1,1 answer apart and returns its first fault as text, empty
// when there is none; service_info and service_args fail on that text, while service_truth uses it
// to make sure the line can be indexed. service_data does the same work for the 1,2 answer with
// rules of its own. A framed reply is looked at only after its ok flag, and a failed one is handed
// back as the outcome.
const std::string kServiceRefusal = "\r\n+CME ERROR:NG";

// "+SVCIFPGM:1,1," model, number, 7 versions by '/', date, 3 values by '/', identity, ",OK\r\n"
std::string service_line_fault(std::string_view text) {
    const std::string head = "+SVCIFPGM:1,1,", tail = ",OK\r\n";
    // The length test matters because heading and tail can share a comma: "+SVCIFPGM:1,1,OK\r\n"
    // passes both other tests with 18 bytes, but 14 + 5 are needed. Without it the subtraction
    // below would wrap round.
    if (!starts_with(text, head) || !ends_with(text, tail) || text.size() < head.size() + tail.size())
        return "does not begin with +SVCIFPGM:1,1, and end with ,OK\\r\\n";
    std::vector<std::string> f = split(text.substr(head.size(), text.size() - head.size() - tail.size()), ',');
    // The counts are checked from the outside in: 6 values by comma, of which the third holds 7
    // and the fifth holds 3, so 1 + 1 + 7 + 1 + 3 + 1 = 14 facts. service_truth relies on these
    // counts for its indexes.
    if (f.size() != 6) return std::to_string(f.size()) + " values between heading and OK, not 6";
    if (split(f[2], '/').size() != 7) return "the versions are not 7 values joined by '/'";
    if (split(f[4], '/').size() != 3) return "manufacture date, barcode and serial are not 3 values joined by '/'";
    for (size_t i = 0; i < f.size(); ++i) {
        std::vector<std::string> parts = split(f[i], '/');
        for (size_t j = 0; j < parts.size(); ++j) {
            std::string_view v = parts[j];
            if (v.empty()) return "an empty value (a missing one reads NONE)";
            // The hardware version read from the factory file keeps that file's line end.
            if (i == 2 && j == 0 && ends_with(v, "\n")) v.remove_suffix(ends_with(v, "\r\n") ? 2 : 1);
            // Tested after the trimming above, so a line end is forgiven in the first version
            // alone and is a fault in any other value.
            if (control_byte(v)) return "a control byte inside a value";
        }
    }
    return "";
}

// Shown to the reader of a failure as the expected form and never parsed; the backslashes are
// doubled so that the line end is printed, not sent.
const char kServiceShape[] =
    "+SVCIFPGM:1,1,<model>,<number>,<7 versions by '/'>,<date>,<date>/<barcode>/<serial>,<identity>,OK\\r\\n";

Outcome service_info(Ctx& c) {
    Wire::Framed f = c.wire.ask_framed("AT+SVCIFPGM=1,1\r", 10s);
    if (!f.ok) return f.failure;
    if (std::string why = service_line_fault(f.text); !why.empty()) return fail_shape(why, kServiceShape, f.text);
    return pass();
}

// Each row is one request with the verdict expected of it, and the first row that goes wrong ends
// the check. A refused row must match echo and refusal exactly; an accepted one must give a
// well-formed 1,1 line.
Outcome service_args(Ctx& c) {
    struct Arg {
        std::string request;
        bool accepted;
    };
    // The rows mark the edges of what is taken: empty fields between commas are passed over and a
    // space before the first number is allowed, but a space before the second is not. The last two
    // probe the length: 15 bytes of command, 283 spaces and the CR make 299 bytes and are
    // accepted, while 284 spaces make 300 and are refused.
    std::vector<Arg> table{{"AT+SVCIFPGM=\r", false},        {"AT+SVCIFPGM=1\r", false},
                           {"AT+SVCIFPGM=1,1,1\r", false},   {"AT+SVCIFPGM=2,1\r", false},
                           {"AT+SVCIFPGM=1,3\r", false},     {"AT+SVCIFPGM=1, 1\r", false},
                           {"AT+SVCIFPGM=,,1,,1\r", true},   {"AT+SVCIFPGM= 1,1\r", true},
                           {padded("AT+SVCIFPGM=1,1", 299, "\r").replace(15, 283, 283, ' '), true},
                           {padded("AT+SVCIFPGM=1,1", 300, "\r").replace(15, 284, 284, ' '), false}};
    for (const Arg& a : table) {
        if (!a.accepted) {
            if (Outcome o = exact(c.wire, a.request, echoed(a.request, kServiceRefusal), 10s); o.status != Status::Pass)
                return o;
            continue;
        }
        Wire::Framed f = c.wire.ask_framed(a.request, 10s);
        if (!f.ok) return f.failure;
        if (std::string why = service_line_fault(f.text); !why.empty())
            return fail_shape("request \"" + escape(a.request) + "\" (taken as 1,1): " + why, kServiceShape, f.text);
    }
    return pass();
}

Outcome service_truth(Ctx& c) {
    const Facts& facts = c.truth.facts();
    std::optional<std::string> want = c.truth.service_line();
    // Any one of the three facts is enough to go on, since each is compared by itself further
    // down.
    if (!want && !facts.model && !facts.serial && !facts.imei) return no_truth(c, "the service facts");
    Wire::Framed f = c.wire.ask_framed("AT+SVCIFPGM=1,1\r", 10s);
    if (!f.ok) return f.failure;
    // A known whole line settles the check byte for byte; the comparison value by value is only
    // for when single facts are all there is.
    if (want) {
        if (f.text != *want) return fail("the service facts are not the phone's own", *want, f.text);
        return pass();
    }
    // A malformed line is skipped here so that one fault is not reported by two checks. Past this
    // point v has 6 entries and dates has 3, which makes the indexes below valid.
    if (!service_line_fault(f.text).empty()) return skip("the line cannot be taken apart (service.info says why)");
    // 14 is the length of "+SVCIFPGM:1,1," and 5 that of ",OK\r\n", the same cut as in
    // service_line_fault.
    std::vector<std::string> v = split(f.text.substr(14, f.text.size() - 14 - 5), ',');
    std::vector<std::string> dates = split(v[4], '/');
    // For sales class kCtc the serial is expected to read NONE, whatever serial the facts hold.
    bool ctc = facts.sales_code && sales_class(*facts.sales_code) == kCtc;
    std::vector<std::tuple<const char*, std::optional<std::string>, std::string>> named{
        {"model", facts.model, v[0]},
        {"serial number", ctc ? std::optional<std::string>("NONE") : facts.serial, dates[2]},
        {"device identity", facts.imei, v[5]}};
    // A fact that is not known is passed over, not failed.
    for (auto& [what, fact, got] : named)
        if (fact && got != *fact) return fail(std::string("the ") + what + " is not the phone's", *fact, got);
    return pass();
}

Outcome service_data(Ctx& c) {
    // The phone asks its companion app and waits up to ten seconds for it.
    auto asked = Clock::now();
    Wire::Framed f = c.wire.ask_framed("AT+SVCIFPGM=1,2\r", 20s);
    if (!f.ok) return f.failure;
    if (std::optional<std::string> want = c.truth.service_data()) {
        if (f.text != *want)
            return fail(*want == kServiceRefusal ? "the companion app has no data, yet the phone answered"
                                                 : "not the companion app's answer",
                        *want, f.text);
        // Its broadcast, then a second before it looks for the app's file.
        if (f.text != kServiceRefusal)
            record_time(c, "broadcast", "AT+SVCIFPGM=1,2 (a broadcast, then one look a second later)", 3000ms,
                        asked + kSettle, true,
                        [](Ctx& cc) { return time_request(cc, "AT+SVCIFPGM=1,2\r", up_to_ok, 20s); });
        return pass();
    }
    if (f.text == kServiceRefusal) return pass("refused: the companion app had no data (or a media scan runs)");
    const std::string head = "+SVCIFPGM:1,2,";
    std::vector<std::string> t;
    // The heading ends in a comma, so it cannot overlap the CR LF and the length cannot go below
    // zero. On a wrong frame t stays empty and fails the count below.
    if (starts_with(f.text, head) && ends_with(f.text, "\r\n"))
        t = split(std::string_view(f.text).substr(head.size(), f.text.size() - head.size() - 2), ',');
    // The count comes first, which keeps t[6] and t.begin() + 1 in range. The first value is left
    // out of the search, so "-1" is a fault from the second value on.
    bool ok = t.size() == 7 && t[6] == "OK" && std::none_of(t.begin() + 1, t.end(), [](auto& v) { return v == "-1"; });
    if (!ok)
        return fail_shape("neither seven values ending in OK nor the refusal",
                          "+SVCIFPGM:1,2,<6 values>,OK\\r\\n or \\r\\n+CME ERROR:NG", f.text);
    return pass();
}

}  // namespace

std::vector<Entry> service_checks() {
    return {
        {{"service.info", "service", "service-information", "AT+SVCIFPGM=1,1 answers the 14 service facts", false, 15},
         service_info},
        {{"service.truth", "service", "values",
          "AT+SVCIFPGM=1,1 answers the phone's own facts", false, 15},
         service_truth},
        {{"service.args", "service", "service-information",
          "AT+SVCIFPGM= takes exactly 1,1 or 1,2 and refuses the rest with \\r\\n+CME ERROR:NG", false, 60},
         service_args},
        {{"service.data", "service", "service-information",
          "AT+SVCIFPGM=1,2 answers the companion app's seven values, or the refusal", false, 25},
         service_data},
    };
}

}  // namespace varn_pc::check
