// The checks. Each holds the phone to one rule of its wire protocol
// (docs/PROTOCOL.md, the section named in the table at the end), within the
// time given there: a phone that is silent, busy or locked costs at most that
// time and ends the check with the reason.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>

#include "check/wire.h"
#include "protocol.h"

namespace varn_pc::check {

namespace {

using namespace std::chrono_literals;

bool all_of(std::string_view s, int (*pred)(int)) {
    return std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

// ---------------------------------------------------------------------------
// What the checks share during one run: the link, and answers that several
// checks build on (the device report, the catalogue, the pairing keys).

struct Report {
    enum State { Unknown, Full, Busy, Empty, Broken } state = Unknown;
    std::string text;  // the report after "+DEVCONINFO: "
    int busy_replies = 0;
    Outcome failure;  // why there is no full report
};

struct Pairing {
    enum State { Unknown, Done, Failed } devauth = Unknown, certkey = Unknown, auth = Unknown;
    Outcome devauth_failure, certkey_failure, auth_failure;
    std::string fake_key, real_key, derivation;
};

struct Ctx {
    Ctx(const Settings& s, Link& link) : settings(s), wire(s, link) {}
    const Settings& settings;
    Wire wire;
    Report report;
    std::optional<std::vector<std::string>> profiles;
    Outcome profiles_failure;
    Pairing pairing;
    bool obex_open = false;
};

using CheckFn = Outcome (*)(Ctx&);

// A request and the exact reply it must get.
struct Row {
    std::string request, reply;
};

Outcome rows(Wire& w, const std::vector<Row>& table, milliseconds wait) {
    for (const Row& r : table)
        if (Outcome o = exact(w, r.request, r.reply, wait); o.status != Status::Pass) return o;
    return pass();
}

std::string echoed(std::string_view request, std::string_view text) {
    return std::string(request) + std::string(text) + std::string(kOk);
}

const std::string kPasswordReply = "+PASSWORDINPUT:SUCCESS\r\n";

// ---------------------------------------------------------------------------
// framing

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

// ---------------------------------------------------------------------------
// input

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

// Nothing at all arrives for `wait`, then the phone still answers.
Outcome silent_then_answers(Ctx& c, std::string_view request, const std::string& what, milliseconds wait,
                            milliseconds answer_wait) {
    c.wire.drain();
    c.wire.send(request);
    std::string got = c.wire.quiet(wait);
    if (!got.empty()) return fail(what + " was answered", "", got);
    return exact(c.wire, "AT+PASSWORDINPUT\r", echoed("AT+PASSWORDINPUT\r", kPasswordReply), answer_wait);
}

Outcome input_etx(Ctx& c) {
    return silent_then_answers(c, "AT+PASSWORDINPUT\x03", "a request ending with 0x03", 1000ms, 5s);
}

std::string padded(std::string_view command, size_t total, std::string_view end) {
    std::string r(command);
    r.append(total - command.size() - end.size(), 'X');
    return r + std::string(end);
}

Outcome input_long(Ctx& c) {
    std::string request = padded("AT+PASSWORDINPUT", 4060, "\r");
    return exact(c.wire, request, echoed(request, kPasswordReply), 10s);
}

Outcome input_oversize(Ctx& c) {
    return silent_then_answers(c, padded("AT+PASSWORDINPUT", 4095, "\r"), "a request of 4095 bytes", 1500ms, 5s);
}

Outcome input_stray_disconnect(Ctx& c) {
    // The phone stops its companion apps (two broadcasts) before it reads on.
    return silent_then_answers(c, std::string_view("\x81\x00\x03", 3), "an OBEX Disconnect outside a relay",
                               1000ms, 15s);
}

// ---------------------------------------------------------------------------
// battery

struct Battery {
    bool ok = false;
    int level = -1, mv = -1;
};

Battery parse_battery(std::string_view t) {
    Battery b;
    if (t.size() != 29 || !starts_with(t, "\r\nBATGETLEVEL=") || t.substr(15, 6) != " VOLT=" ||
        t.substr(25) != "mV\r\n" || !isdigit(static_cast<unsigned char>(t[14])) || !all_of(t.substr(21, 4), isdigit))
        return b;
    b.ok = true;
    b.level = t[14] - '0';
    b.mv = std::stoi(std::string(t.substr(21, 4)));
    return b;
}

const char kBatteryShape[] = "\\r\\nBATGETLEVEL=<digit> VOLT=<4 digits>mV\\r\\n (29 bytes)";

Outcome battery_format(Ctx& c) {
    for (const char* request : {"AT+BATGETLEVEL?\r", "at+batgetlevel?NOW\r\n"}) {
        Wire::Framed f = c.wire.ask_framed(request, 5s, [](std::string_view) { return std::optional<size_t>(29); });
        if (!f.ok) return f.failure;
        if (!parse_battery(f.text).ok)
            return fail_shape(std::string("request \"") + escape(request) + "\": not the battery template",
                              kBatteryShape, f.text);
    }
    return pass();
}

Outcome battery_range(Ctx& c) {
    Wire::Framed f = c.wire.ask_framed("AT+BATGETLEVEL?\r", 5s, [](std::string_view) { return std::optional<size_t>(29); });
    if (!f.ok) return f.failure;
    Battery b = parse_battery(f.text);
    if (!b.ok) return fail_shape("not the battery template", kBatteryShape, f.text);
    static const std::map<int, std::vector<int>> volts{{0, {3600}}, {1, {3640}}, {2, {3700}}, {3, {3800}},
                                                       {4, {3900}}, {5, {4020}}, {6, {4150, 4210}}};
    auto it = volts.find(b.level);
    if (it == volts.end())
        return fail_shape("level " + std::to_string(b.level) + " is outside 0 to 6", "BATGETLEVEL=0 to 6", f.text);
    if (std::find(it->second.begin(), it->second.end(), b.mv) == it->second.end()) {
        std::string want;
        for (int v : it->second) want += (want.empty() ? "" : " or ") + std::to_string(v) + "mV";
        return fail_shape("level " + std::to_string(b.level) + " goes with " + want, "VOLT=" + want, f.text);
    }
    return pass("level " + std::to_string(b.level) + ", " + std::to_string(b.mv) + " mV");
}

// ---------------------------------------------------------------------------
// storage

Outcome storage_report(Ctx& c) {
    const std::string request = "AT+SIZECHECK=\r";
    std::string raw = c.wire.ask_exact(request, std::string(kOk), 10s);
    if (raw == kOk) return skip("the phone could not run df: OK alone, no listing");
    // The reply was read as far as it differs from OK alone; read the rest.
    if (!ends_with(raw, kOk)) raw += c.wire.read_until([](std::string_view g) { return ends_with(g, kOk); }, 10s);
    if (!starts_with(raw, request) || !ends_with(raw, kOk) || raw.size() < request.size() + kOk.size())
        return fail_shape("not framed as echo, listing, OK", escape(request) + "<listing>\\r\\nOK\\r\\n", raw);
    std::string listing = raw.substr(request.size(), raw.size() - request.size() - kOk.size());
    if (listing.size() > 1998) return fail_shape("the listing is longer than 1998 bytes", "at most 1998 bytes", listing);
    if (listing.find_first_of(" \n") != std::string::npos)
        return fail_shape("the listing holds a space or a line feed", "columns joined by ':', lines by ';'", listing);
    if (ends_with(listing, ";")) return fail_shape("the listing ends with ';'", "no ';' after the last line", listing);
    std::vector<std::string> lines = split(listing, ';');
    size_t columns = split(lines.front(), ':').size();
    if (columns < 2) return fail_shape("the header line has no columns", "Filesystem:Size:...", lines.front());
    for (const std::string& line : lines)
        if (!line.empty() && split(line, ':').size() != columns)
            return fail_shape("a line has not the header's " + std::to_string(columns) + " columns", lines.front(), line);
    return pass(std::to_string(lines.size() - 1) + " file systems");
}

// ---------------------------------------------------------------------------
// identity

Outcome identity_values(Ctx& c) {
    for (const char* request : {"AT*GET*ESN\r", "AT#PBDYN?\r"}) {
        Wire::Framed f = c.wire.ask_framed(request, 5s);
        if (!f.ok) return f.failure;
        if (f.text.size() > 32 || f.text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            return fail_shape(std::string("request \"") + escape(request) + "\": not a value of up to 32 characters",
                              "up to 32 characters, no line end", f.text);
    }
    return pass();
}

// ---------------------------------------------------------------------------
// service information

const std::string kServiceRefusal = "\r\n+CME ERROR:NG";

// "+SVCIFPGM:1,1," model, number, 7 versions by '/', date, 3 values by '/', identity, ",OK\r\n"
std::string service_line_fault(std::string_view text) {
    const std::string head = "+SVCIFPGM:1,1,", tail = ",OK\r\n";
    if (!starts_with(text, head) || !ends_with(text, tail) || text.size() < head.size() + tail.size())
        return "does not begin with +SVCIFPGM:1,1, and end with ,OK\\r\\n";
    std::vector<std::string> f = split(text.substr(head.size(), text.size() - head.size() - tail.size()), ',');
    if (f.size() != 6) return std::to_string(f.size()) + " values between heading and OK, not 6";
    if (split(f[2], '/').size() != 7) return "the versions are not 7 values joined by '/'";
    if (split(f[4], '/').size() != 3) return "manufacture date, barcode and serial are not 3 values joined by '/'";
    for (const std::string& v : f)
        for (const std::string& part : split(v, '/'))
            if (part.empty()) return "an empty value (a missing one reads NONE)";
    return "";
}

const char kServiceShape[] =
    "+SVCIFPGM:1,1,<model>,<number>,<7 versions by '/'>,<date>,<date>/<barcode>/<serial>,<identity>,OK\\r\\n";

Outcome service_info(Ctx& c) {
    Wire::Framed f = c.wire.ask_framed("AT+SVCIFPGM=1,1\r", 10s);
    if (!f.ok) return f.failure;
    if (std::string why = service_line_fault(f.text); !why.empty()) return fail_shape(why, kServiceShape, f.text);
    return pass();
}

Outcome service_args(Ctx& c) {
    struct Arg {
        std::string request;
        bool accepted;
    };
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

Outcome service_data(Ctx& c) {
    // The phone asks its companion app and waits up to ten seconds for it.
    Wire::Framed f = c.wire.ask_framed("AT+SVCIFPGM=1,2\r", 20s);
    if (!f.ok) return f.failure;
    if (f.text == kServiceRefusal) return pass("refused: the companion app had no data (or a media scan runs)");
    const std::string head = "+SVCIFPGM:1,2,";
    std::vector<std::string> t;
    if (starts_with(f.text, head) && ends_with(f.text, "\r\n"))
        t = split(std::string_view(f.text).substr(head.size(), f.text.size() - head.size() - 2), ',');
    bool ok = t.size() == 7 && t[6] == "OK" && std::none_of(t.begin() + 1, t.end(), [](auto& v) { return v == "-1"; });
    if (!ok)
        return fail_shape("neither seven values ending in OK nor the refusal",
                          "+SVCIFPGM:1,2,<6 values>,OK\\r\\n or \\r\\n+CME ERROR:NG", f.text);
    return pass();
}

// ---------------------------------------------------------------------------
// device connection report

std::vector<std::pair<std::string, std::string>> parse_elements(std::string_view r, bool& ok) {
    std::vector<std::pair<std::string, std::string>> out;
    ok = false;
    size_t i = 0;
    for (;;) {
        size_t open = r.find('(', i);
        if (open == std::string_view::npos) return out;
        std::string name(r.substr(i, open - i));
        if (name.empty() || !all_of(name, isupper)) return out;
        // A value ends at the ")" that closes the element: one followed by ";" or the end mark.
        size_t close = open;
        do {
            close = r.find(')', close + 1);
        } while (close != std::string_view::npos && r[close + 1] != ';' && !starts_with(r.substr(close + 1), "\r\n#OK#"));
        if (close == std::string_view::npos) return out;
        out.emplace_back(name, std::string(r.substr(open + 1, close - open - 1)));
        if (r.substr(close + 1) == "\r\n#OK#\r\n") {
            ok = true;
            return out;
        }
        i = close + 2;
    }
}

// Asks for the report until it comes in full, BUSY answers waited out for
// the run's wait time.
Report& device_report(Ctx& c) {
    Report& r = c.report;
    if (r.state != Report::Unknown) return r;
    const std::string request = "AT+DEVCONINFO\r", heading = "+DEVCONINFO: ";
    auto give_up = Clock::now() + std::chrono::seconds(c.settings.wait_s);
    for (;;) {
        // The phone asks its companion apps (two seconds a question) first.
        Wire::Framed f = c.wire.ask_framed(request, 25s);
        if (f.raw == kOk) {
            r.state = Report::Empty;
            r.failure = fail_shape("answered OK alone: no report (the phone cannot read its mount table)",
                                   escape(request) + "+DEVCONINFO: <report>\\r\\n#OK#\\r\\n\\r\\nOK\\r\\n", f.raw);
            return r;
        }
        if (!f.ok) {
            r.state = Report::Broken;
            r.failure = f.failure;
            return r;
        }
        if (!starts_with(f.text, heading)) {
            r.state = Report::Broken;
            r.failure = fail_shape("the report does not begin with \"+DEVCONINFO: \"", "+DEVCONINFO: ...", f.text);
            return r;
        }
        r.text = f.text.substr(heading.size());
        if (r.text != "BUSY") {
            r.state = Report::Full;
            return r;
        }
        ++r.busy_replies;
        if (Clock::now() + 1s >= give_up || Clock::now() + 1s >= c.wire.deadline()) {
            r.state = Report::Busy;
            r.failure = skip("the phone answered BUSY for " + std::to_string(c.settings.wait_s) +
                             " s (" + std::to_string(r.busy_replies) +
                             " times): it has not finished booting, its radio versions are unknown or a companion "
                             "app does not answer (--wait sets the time)");
            return r;
        }
        c.wire.pause(1s);
    }
}

Outcome report_busy(Ctx& c) {
    Report& r = device_report(c);
    if (r.state != Report::Full) return r.failure;  // SKIP while busy, FAIL for a reply out of shape
    return pass(r.busy_replies ? "answered in full after " + std::to_string(r.busy_replies) + " BUSY replies"
                               : "answered in full at once, no BUSY seen");
}

Outcome need_report(Ctx& c) {
    Report& r = device_report(c);
    if (r.state == Report::Full) return pass();
    if (r.state == Report::Busy) return r.failure;
    return skip("no report to look at: " + r.failure.detail);
}

Outcome report_order(Ctx& c) {
    if (Outcome o = need_report(c); o.status != Status::Pass) return o;
    Report& r = c.report;
    bool ok = false;
    auto elements = parse_elements(r.text, ok);
    std::string names;
    for (auto& e : elements) names += (names.empty() ? "" : " ") + e.first;
    std::vector<std::string> want{"BASE", "VER", "HIDVER", "MNC", "MCC", "PRD", "SN", "IMEI", "UN",
                                  "PN",   "CON", "LOCK",   "LIMIT", "SDP", "HVID"};
    if (!elements.empty() && elements.front().first == "MN") want.insert(want.begin(), "MN");
    std::string expected;
    for (auto& n : want) expected += (expected.empty() ? "" : " ") + n;
    if (!ok)
        return fail_shape("not a series of NAME(value) elements closed by \\r\\n#OK#\\r\\n",
                          "NAME(value);...SDP(RUNTIME);HVID(...)\\r\\n#OK#\\r\\n", r.text);
    if (names != expected) return fail_shape("the elements are not in the report's order", expected, names);
    size_t sdp = r.text.find("SDP(");
    if (r.text.substr(sdp, 14) != "SDP(RUNTIME);H")
        return fail_shape("SDP is not followed directly by ;HVID", "SDP(RUNTIME);HVID(", r.text.substr(sdp));
    return pass(elements.front().first == "MN" ? "" : "no MN element (the model has no name to show)");
}

// The value rules of the report's elements.
std::string element_fault(const std::string& name, const std::string& v) {
    auto hexish = [](std::string_view s) { return all_of(s, isalnum); };
    if (name == "MN") return v.empty() ? "empty (an unnamed model leaves the element out)" : "";
    if (name == "BASE") return v == "QX-R4410" ? "" : "not QX-R4410";
    if (name == "VER") return std::count(v.begin(), v.end(), '/') == 3 ? "" : "not four fields joined by '/'";
    if (name == "MNC") return all_of(v, isdigit) ? "" : "not digits";
    if (name == "MCC") return all_of(v, isdigit) && v.size() <= 3 ? "" : "not up to 3 digits";
    if (name == "PRD") return v.empty() ? "empty (an unknown code reads as X)" : "";
    if (name == "SN") return v.empty() ? "empty (an unknown serial reads as one space)" : "";
    if (name == "IMEI") return v.size() <= 32 && hexish(v) ? "" : "not up to 32 letters and digits";
    if (name == "UN")
        return v.empty() || (v[0] == 'C' && (v.size() == 13 || v.size() == 15) &&
                             std::none_of(v.begin(), v.end(), [](char ch) { return islower(static_cast<unsigned char>(ch)); }))
                   ? ""
                   : "neither empty nor C and 12 or 14 capitals and digits";
    if (name == "PN") return v.size() <= 32 ? "" : "longer than 32 characters";
    if (name == "CON") return v == "AT,MTP" || v == "AT,MTP,MTP" ? "" : "neither AT,MTP nor AT,MTP,MTP";
    if (name == "LOCK") return v == "DEVICE" || v == "NONE" ? "" : "neither DEVICE nor NONE";
    if (name == "LIMIT") return v == "TRUE" || v == "FALSE" ? "" : "neither TRUE nor FALSE";
    if (name == "SDP") return v == "RUNTIME" ? "" : "not RUNTIME";
    if (name == "HVID") return v == "Data:196609,Cache:262145,System:327681" ? "" : "not the fixed partition list";
    return "";  // HIDVER: a firmware may replace it with any text
}

Outcome report_values(Ctx& c) {
    if (Outcome o = need_report(c); o.status != Status::Pass) return o;
    bool ok = false;
    auto elements = parse_elements(c.report.text, ok);
    if (!ok) return skip("the report cannot be taken apart (report.order says why)");
    for (auto& [name, value] : elements)
        if (std::string why = element_fault(name, value); !why.empty())
            return fail_shape(name + ": " + why, name + "(...) by its rule", name + "(" + value + ")");
    return pass();
}

// ---------------------------------------------------------------------------
// profiles

// The catalogue carries an OK line of its own before the final one.
std::optional<size_t> catalogue_length(std::string_view rest) {
    std::optional<size_t> n = up_to_ok(rest);
    return n ? std::optional<size_t>(*n + kOk.size()) : std::nullopt;
}

Outcome catalogue(Ctx& c) {
    if (c.profiles) return pass();
    if (c.profiles_failure.status != Status::Pass) return c.profiles_failure;
    // The phone starts its companion apps (two broadcasts) before it answers.
    Wire::Framed f = c.wire.ask_framed("AT+PROF=?\r", 15s, catalogue_length);
    if (!f.ok) return c.profiles_failure = f.failure;
    const char shape[] = "+PROF:<name>,<name>,...\\r\\nOK\\r\\n";
    if (!starts_with(f.text, "+PROF:") || !ends_with(f.text, kOk))
        return c.profiles_failure = fail_shape("not a catalogue", shape, f.text);
    std::string list = f.text.substr(6, f.text.size() - 6 - kOk.size());
    if (list.empty() || list.size() > 199)
        return c.profiles_failure = fail_shape("the list is empty or longer than 199 characters", shape, f.text);
    std::vector<std::string> names = split(list, ',');
    for (const std::string& n : names)
        if (n.empty() || n.find_first_of(" \t\r\n\"") != std::string::npos)
            return c.profiles_failure = fail_shape("an empty name or one with a space or quote", shape, f.text);
    c.profiles = names;
    return pass(std::to_string(names.size()) + " profiles");
}

Outcome profile_catalogue(Ctx& c) { return catalogue(c); }

// A size request for the first profile of the catalogue that has a file.
struct Sized {
    Outcome outcome;
    std::string name;
    size_t size = 0;
};

Sized size_first_profile(Ctx& c) {
    Sized s;
    if (Outcome o = catalogue(c); o.status != Status::Pass) {
        s.outcome = skip("no catalogue to take a profile from (profile.catalogue says why)");
        return s;
    }
    for (const std::string& name : *c.profiles) {
        std::string request = "AT+PROF=\"" + name + "\"\r";
        Wire::Framed f = c.wire.ask_framed(request, 5s);
        if (!f.ok) {
            s.outcome = f.failure;
            return s;
        }
        if (f.text == "+CME ERROR:2000\r\n") continue;
        unsigned long n = 0;
        if (sscanf(f.text.c_str(), "+PROF:3GNORMAL,%lu,", &n) != 1 ||
            f.text != "+PROF:3GNORMAL," + std::to_string(n) + ",#OK#\r\n") {
            s.outcome = fail_shape("request \"" + escape(request) + "\": not a size reply",
                                   "+PROF:3GNORMAL,<size>,#OK#\\r\\n or +CME ERROR:2000\\r\\n", f.text);
            return s;
        }
        s.name = name;
        s.size = n;
        return s;
    }
    s.outcome = skip("no profile of the catalogue has a definition file on the phone");
    return s;
}

const std::string kContinue = "AT+PROF=CONTINUE\r";
const std::string kEndReply = "+PROF:OK\r\n";

Outcome profile_transfer(Ctx& c) {
    Sized s = size_first_profile(c);
    if (s.outcome.status != Status::Pass) return s.outcome;
    size_t got = 0;
    for (int chunk = 1;; ++chunk) {
        if (c.wire.expired())
            return skip(s.name + ": the transfer of " + std::to_string(s.size) + " bytes outlasted the check's time at " +
                        std::to_string(got));
        Wire::Framed f = c.wire.ask_framed(kContinue, 5s, profile_chunk_length, false);
        if (!f.ok) return f.failure;
        size_t want = std::min<size_t>(128, s.size - got);
        if (want == 0) {
            if (f.text != kEndReply) return fail(s.name + ": all bytes delivered, yet no end reply", kEndReply, f.text);
            return pass(s.name + ": " + std::to_string(s.size) + " bytes in " + std::to_string(chunk - 1) + " chunks");
        }
        std::string head = "+PROF:" + std::to_string(want) + ",";
        if (f.text == kEndReply)
            return fail_shape(s.name + ": the chunks ended after " + std::to_string(got) + " of the " +
                                  std::to_string(s.size) + " bytes the size reply announced",
                              escape(head) + "<" + std::to_string(want) + " bytes>#OK#\\r\\n", f.text);
        std::optional<std::string_view> data = profile_chunk_data(f.text);
        if (!data || data->size() != want || !starts_with(f.text, head))
            return fail_shape(s.name + ": chunk " + std::to_string(chunk) + " is not the next " + std::to_string(want) +
                                  " bytes",
                              escape(head) + "<" + std::to_string(want) + " bytes>#OK#\\r\\n", f.text);
        got += want;
    }
}

Outcome profile_end(Ctx& c) {
    Sized s = size_first_profile(c);
    if (s.outcome.status != Status::Pass) return s.outcome;
    // Through to the end, however the chunks came; then the end reply, every time.
    for (size_t i = 0; i <= s.size / 128 + 2; ++i) {
        Wire::Framed f = c.wire.ask_framed(kContinue, 5s, profile_chunk_length, false);
        if (!f.ok) return f.failure;
        if (f.text == kEndReply) {
            for (int again = 0; again < 2; ++again)
                if (Outcome o = exact(c.wire, kContinue, echoed(kContinue, kEndReply), 5s); o.status != Status::Pass)
                    return o;
            return pass();
        }
    }
    return fail(s.name + ": no end reply after " + std::to_string(s.size / 128 + 3) + " chunk requests", kEndReply);
}

Outcome profile_errors(Ctx& c) {
    const std::string error = "+CME ERROR:2000\r\n";
    std::vector<Row> table{
        {"AT+PROF=\"VarnCheckNoSuchProfile\"\r", echoed("AT+PROF=\"VarnCheckNoSuchProfile\"\r", error)},
        {kContinue, echoed(kContinue, error)},
        {"AT+PROF=\"../../system/build\"\r", echoed("AT+PROF=\"../../system/build\"\r", error)},
        {kContinue, echoed(kContinue, error)},
        {"AT+PROF=continue\r", echoed("AT+PROF=continue\r", "")},
        {"AT+PROF=\r", echoed("AT+PROF=\r", "")},
    };
    return rows(c.wire, table, 5s);
}

// ---------------------------------------------------------------------------
// pairing

// The 20-byte key frame: a quote, 16 raw bytes, a quote, CR LF.
std::optional<size_t> key_length(std::string_view heading, std::string_view rest) {
    if (rest.size() <= heading.size()) return std::nullopt;
    if (rest[heading.size()] == '"') return heading.size() + 20;
    return up_to_ok(rest);
}

bool key_frame(std::string_view text, std::string_view heading, std::string& key) {
    if (text.size() != heading.size() + 20 || !starts_with(text, heading) || text[heading.size()] != '"' ||
        text.substr(heading.size() + 17) != "\"\r\n")
        return false;
    key = std::string(text.substr(heading.size() + 1, 16));
    return true;
}

Outcome devauth(Ctx& c) {
    Pairing& p = c.pairing;
    if (p.devauth == Pairing::Done) return pass();
    if (p.devauth == Pairing::Failed) return p.devauth_failure;
    auto give_up = Clock::now() + std::chrono::seconds(c.settings.wait_s);
    int waits = 0;
    for (;;) {
        // The phone asks its companion app for the lock state (two seconds) first.
        Wire::Framed f = c.wire.ask_framed("AT+DEVAUTH\r", 10s);
        if (!f.ok) {
            p.devauth = Pairing::Failed;
            return p.devauth_failure = f.failure;
        }
        if (f.text == "+DEVAUTH:SUCCESS\r\n") {
            p.devauth = Pairing::Done;
            return pass(waits ? "SUCCESS after " + std::to_string(waits) + " WAIT replies" : "");
        }
        if (f.text != "+DEVAUTH:WAIT\r\n") {
            p.devauth = Pairing::Failed;
            return p.devauth_failure = fail_shape("neither SUCCESS nor WAIT",
                                                  "+DEVAUTH:SUCCESS\\r\\n or +DEVAUTH:WAIT\\r\\n", f.text);
        }
        ++waits;
        if (Clock::now() + 1s >= give_up || Clock::now() + 1s >= c.wire.deadline()) {
            p.devauth = Pairing::Failed;
            return p.devauth_failure = skip("the phone is locked: AT+DEVAUTH answered WAIT for " +
                                            std::to_string(c.settings.wait_s) + " s (unlock it, or give --wait more time)");
        }
        c.wire.pause(1s);
    }
}

Outcome pairing_devauth(Ctx& c) { return devauth(c); }

Outcome certkey(Ctx& c) {
    Pairing& p = c.pairing;
    if (p.certkey == Pairing::Done) return pass();
    if (p.certkey == Pairing::Failed) return p.certkey_failure;
    if (Outcome o = devauth(c); o.status != Status::Pass) {
        p.certkey = Pairing::Failed;
        return p.certkey_failure = skip("needs AT+DEVAUTH to answer SUCCESS first: " + o.detail);
    }
    Wire::Framed f = c.wire.ask_framed("AT+CERTKEY\r", 5s,
                                       [](std::string_view rest) { return key_length("+CERTKEY:", rest); });
    p.certkey = Pairing::Failed;
    if (!f.ok) return p.certkey_failure = f.failure;
    if (f.text == "+CERTKEY:FAIL\r\n")
        return p.certkey_failure = fail("refused right after AT+DEVAUTH answered SUCCESS", "+CERTKEY:\"<16 bytes>\"\r\n",
                                        f.text);
    if (!key_frame(f.text, "+CERTKEY:", p.fake_key))
        return p.certkey_failure = fail_shape("not a key frame", "+CERTKEY:\"<16 bytes>\"\\r\\n (29 bytes)", f.text);
    p.certkey = Pairing::Done;
    return pass("the phone is paired again, with a key this run keeps in memory only");
}

Outcome pairing_certkey(Ctx& c) { return certkey(c); }

// A fresh challenge.
Outcome challenge(Ctx& c, std::string& out) {
    Wire::Framed f = c.wire.ask_framed("AT+SECUKEY\r", 5s,
                                       [](std::string_view rest) { return key_length("+SECUKEY:", rest); });
    if (!f.ok) return f.failure;
    if (!key_frame(f.text, "+SECUKEY:", out))
        return fail_shape("AT+SECUKEY: not a key frame", "+SECUKEY:\"<16 bytes>\"\\r\\n (29 bytes)", f.text);
    return pass();
}

// AT+AUTHKEY= with `answer`; `accepted` tells the phone's verdict.
Outcome answer(Ctx& c, const std::string& response, bool& accepted) {
    // One byte the phone does not look at, then the 20 bytes. A successful
    // check is announced to the companion app (two seconds) before the reply.
    std::string request = "AT+AUTHKEY=\"" + response + "\r";
    Wire::Framed f = c.wire.ask_framed(request, 10s);
    if (!f.ok) return f.failure;
    if (f.text != "+AUTHKEY:SUCCESS\r\n" && f.text != "+AUTHKEY:FAIL\r\n")
        return fail_shape("AT+AUTHKEY=: neither SUCCESS nor FAIL", "+AUTHKEY:SUCCESS\\r\\n or +AUTHKEY:FAIL\\r\\n", f.text);
    accepted = f.text == "+AUTHKEY:SUCCESS\r\n";
    return pass();
}

std::string field(const Report& r, const std::string& name) {
    bool ok = false;
    for (auto& [k, v] : parse_elements(r.text, ok))
        if (k == name) return v;
    return "";
}

// What the phone may have put after the fake key, most likely first, with its name.
std::vector<std::pair<std::string, std::string>> identities(Ctx& c) {
    std::vector<std::pair<std::string, std::string>> out;
    Report& r = device_report(c);
    std::string id = r.state == Report::Full ? field(r, "IMEI") : "";
    std::string model = r.state == Report::Full ? field(r, "MN") : "";
    std::string serial = r.state == Report::Full ? field(r, "SN") : "";
    auto fixed = [](std::string v, size_t n) {
        v.resize(n, '\0');
        return v;
    };
    if (starts_with(model, "QRT-B731K")) out.push_back({fixed(id, 14), "the MEID, 14 bytes"});
    if (!id.empty()) {
        out.push_back({fixed(id, 15), "the IMEI, 15 bytes"});
        out.push_back({fixed(id, 14), "the MEID, 14 bytes"});
    }
    out.push_back({serial.empty() ? " " : serial, "the serial number"});
    return out;
}

Outcome auth(Ctx& c) {
    Pairing& p = c.pairing;
    if (p.auth == Pairing::Done) return pass();
    if (p.auth == Pairing::Failed) return p.auth_failure;
    p.auth = Pairing::Failed;
    if (Outcome o = certkey(c); o.status != Status::Pass)
        return p.auth_failure = skip("needs the key of AT+CERTKEY: " + o.detail);
    std::string tried;
    for (auto& [id, what] : identities(c)) {
        std::string key = real_key(p.fake_key, id), chal;
        if (Outcome o = challenge(c, chal); o.status != Status::Pass) return p.auth_failure = o;
        bool accepted = false;
        if (Outcome o = answer(c, auth_response(key, chal), accepted); o.status != Status::Pass) return p.auth_failure = o;
        if (!accepted) {
            tried += (tried.empty() ? "" : ", ") + what;
            continue;
        }
        // The challenge stays in force until the next one.
        if (Outcome o = answer(c, auth_response(key, chal), accepted); o.status != Status::Pass) return p.auth_failure = o;
        if (!accepted)
            return p.auth_failure = fail("the same good response, sent again before a new challenge, was refused",
                                         "+AUTHKEY:SUCCESS\r\n", "+AUTHKEY:FAIL\r\n");
        p.real_key = key;
        p.derivation = what;
        p.auth = Pairing::Done;
        return pass("key = SHA-1(fake key, " + what + ")");
    }
    return p.auth_failure = fail("no key derivation was accepted (tried SHA-1 of the fake key and " + tried + ")",
                                 "+AUTHKEY:SUCCESS\r\n", "+AUTHKEY:FAIL\r\n");
}

Outcome pairing_auth_good(Ctx& c) { return auth(c); }

Outcome pairing_auth_wrong(Ctx& c) {
    // With the real key when there is one: then only the one wrong byte is wrong.
    std::string key = auth(c).status == Status::Pass ? c.pairing.real_key : std::string(20, '\0');
    std::string chal;
    if (Outcome o = challenge(c, chal); o.status != Status::Pass) return o;
    std::string wrong = auth_response(key, chal);
    wrong[19] = static_cast<char>(wrong[19] ^ 0x01);
    bool accepted = false;
    if (Outcome o = answer(c, wrong, accepted); o.status != Status::Pass) return o;
    if (accepted)
        return fail("a response wrong in its last bit was accepted", "+AUTHKEY:FAIL\r\n", "+AUTHKEY:SUCCESS\r\n");
    if (Outcome o = answer(c, wrong.substr(0, 10), accepted); o.status != Status::Pass) return o;
    if (accepted)
        return fail("a response of 10 bytes was accepted", "+AUTHKEY:FAIL\r\n", "+AUTHKEY:SUCCESS\r\n");
    return pass();
}

Outcome pairing_auth_stale(Ctx& c) {
    if (Outcome o = auth(c); o.status != Status::Pass) return skip("needs the key found by pairing.auth-good: " + o.detail);
    const std::string& key = c.pairing.real_key;
    std::string first, second;
    if (Outcome o = challenge(c, first); o.status != Status::Pass) return o;
    // Challenges drawn within the same second are the same: ask until it changes.
    for (;;) {
        if (Outcome o = challenge(c, second); o.status != Status::Pass) return o;
        if (second != first) break;
        if (c.wire.expired()) return fail("AT+SECUKEY kept giving the same challenge", "", "");
        c.wire.pause(300ms);
    }
    bool accepted = false;
    if (Outcome o = answer(c, auth_response(key, first), accepted); o.status != Status::Pass) return o;
    if (accepted)
        return fail("the response to the earlier challenge was accepted after a new one", "+AUTHKEY:FAIL\r\n",
                    "+AUTHKEY:SUCCESS\r\n");
    if (Outcome o = answer(c, auth_response(key, second), accepted); o.status != Status::Pass) return o;
    if (!accepted)
        return fail("the response to the new challenge was refused", "+AUTHKEY:SUCCESS\r\n", "+AUTHKEY:FAIL\r\n");
    return pass();
}

// ---------------------------------------------------------------------------
// device control

Outcome control_sync_ums_refused(Ctx& c) {
    std::vector<Row> table;
    for (const char* r : {"AT*SYNC*UMS=;\r", "AT*SYNC*UMS=\r", "AT*SYNC*UMS= 1\r"})
        table.push_back({r, echoed(r, kError)});
    return rows(c.wire, table, 5s);
}

Outcome control_mount_ums(Ctx& c) { return rows(c.wire, {{"AT*MOUNT*UMS\r", std::string(kOk)}}, 10s); }

Outcome control_sync_ums(Ctx& c) {
    return rows(c.wire,
                {{"AT*SYNC*UMS\r", "OK UMS : 0" + std::string(kOk)}, {"AT*SYNC*UMS=1\r", "OK UMS : 0" + std::string(kOk)}},
                15s);
}

Outcome control_restart(Ctx& c) {
    c.wire.drain();
    c.wire.send("AT+QRD?\r");
    std::string got = c.wire.quiet(2500ms);
    if (!got.empty()) return fail("AT+QRD? was answered: the phone goes down without a reply", "", got);
    auto start = Clock::now();
    const std::string request = "AT+PASSWORDINPUT\r", reply = echoed(request, kPasswordReply);
    while (!c.wire.expired()) {
        // A handset that restarts takes its USB device with it: open it again.
        if (c.wire.gone() || !c.wire.send("")) c.wire.reopen();
        if (c.wire.ask_exact(request, reply, 2s) == reply)
            return pass("the phone answered again after " +
                        seconds_text(std::chrono::duration_cast<milliseconds>(Clock::now() - start) / 1000 * 1000));
        c.wire.pause(1s);
    }
    return fail("the phone did not answer again within the check's time after AT+QRD?", reply, "");
}

// ---------------------------------------------------------------------------
// relay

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

// ---------------------------------------------------------------------------

struct Entry {
    Info info;
    CheckFn fn;
};

// id, group, section of docs/PROTOCOL.md, rule, acts on the phone, seconds at most
const std::vector<Entry>& entries() {
    static const std::vector<Entry> table{
        {{"framing.text", "framing", "reply-framing",
          "a handler's text comes after the request echoed, then \\r\\nOK\\r\\n", false, 15}, framing_text},
        {{"framing.ok-alone", "framing", "reply-framing",
          "a command with nothing to say is answered \\r\\nOK\\r\\n alone, without echo", false, 15}, framing_ok_alone},
        {{"framing.error", "framing", "reply-framing",
          "a refused request is the echo and \\r\\nERROR\\r\\n, with no OK after it (ATZ)", true, 15}, framing_error},
        {{"input.na", "input", "na", "unknown input and one- or two-byte input are answered NA", false, 30}, input_na},
        {{"input.prefix", "input", "matching",
          "only the table's command texts are taken, whatever follows them; near misses are NA", false, 60},
         input_prefix},
        {{"input.case", "input", "matching", "command texts match in any letter case; the echo keeps the request's",
          false, 15},
         input_case},
        {{"input.etx", "input", "request-size", "a request ending with 0x03 is dropped without a reply", false, 15},
         input_etx},
        {{"input.long", "input", "request-size", "a request of 4060 bytes is answered in full", false, 15}, input_long},
        {{"input.oversize", "input", "request-size", "a chunk of 4095 bytes is dropped without a reply", false, 15},
         input_oversize},
        {{"input.stray-disconnect", "input", "na",
          "an OBEX Disconnect outside a relay gets no reply and the phone answers on", false, 25},
         input_stray_disconnect},
        {{"battery.format", "battery", "battery", "the battery reply is the fixed 29-byte template", false, 15},
         battery_format},
        {{"battery.range", "battery", "battery", "the battery level is 0 to 6 with its fixed voltage", false, 10},
         battery_range},
        {{"storage.report", "storage", "storage",
          "the storage report is df's table, columns joined by ':' and lines by ';'", false, 25},
         storage_report},
        {{"identity.values", "identity", "identity", "AT*GET*ESN and AT#PBDYN? answer a bare value of up to 32 bytes",
          false, 15},
         identity_values},
        {{"service.info", "service", "service-information", "AT+SVCIFPGM=1,1 answers the 14 service facts", false, 15},
         service_info},
        {{"service.args", "service", "service-information",
          "AT+SVCIFPGM= takes exactly 1,1 or 1,2 and refuses the rest with \\r\\n+CME ERROR:NG", false, 60},
         service_args},
        {{"service.data", "service", "service-information",
          "AT+SVCIFPGM=1,2 answers the companion app's seven values, or the refusal", false, 25},
         service_data},
        {{"report.busy", "report", "device-report",
          "AT+DEVCONINFO answers the report, or BUSY until the phone is ready (waited out)", false, 90},
         report_busy},
        {{"report.order", "report", "device-report", "the report's elements come in their fixed order", false, 90},
         report_order},
        {{"report.values", "report", "device-report", "each element of the report holds a value of its form", false, 90},
         report_values},
        {{"profile.catalogue", "profile", "profiles", "AT+PROF=? lists the profile categories", false, 20},
         profile_catalogue},
        {{"profile.transfer", "profile", "profiles",
          "a profile's chunks deliver exactly the bytes its size reply announced, 128 at a time", false, 120},
         profile_transfer},
        {{"profile.end", "profile", "profiles", "after the last chunk every further chunk request gets the end reply",
          false, 120},
         profile_end},
        {{"profile.errors", "profile", "profiles",
          "a missing or unsafe profile name and the chunks after it get +CME ERROR:2000", false, 30},
         profile_errors},
        {{"pairing.devauth", "pairing", "pairing", "AT+DEVAUTH answers SUCCESS on an unlocked phone (WAIT waited out)",
          false, 90},
         pairing_devauth},
        {{"pairing.certkey", "pairing", "pairing",
          "AT+CERTKEY after SUCCESS hands out a 16-byte key (this pairs the phone again)", false, 100},
         pairing_certkey},
        {{"pairing.auth-good", "pairing", "key-derivation",
          "the response SHA-1(real key, challenge) is accepted, twice for one challenge", false, 150},
         pairing_auth_good},
        {{"pairing.auth-wrong", "pairing", "authentication", "a wrong or short response is refused", false, 150},
         pairing_auth_wrong},
        {{"pairing.auth-stale", "pairing", "authentication",
          "the response to an earlier challenge is refused once a new one was drawn", false, 150},
         pairing_auth_stale},
        {{"control.sync-ums-refused", "control", "device-control",
          "AT*SYNC*UMS= with a parameter that is no letter or digit is refused", false, 20},
         control_sync_ums_refused},
        {{"control.mount-ums", "control", "device-control", "AT*MOUNT*UMS is answered \\r\\nOK\\r\\n alone", true, 15},
         control_mount_ums},
        {{"control.sync-ums", "control", "device-control", "AT*SYNC*UMS is answered OK UMS : 0 without echo", true, 40},
         control_sync_ums},
        {{"relay.start", "relay", "relay",
          "AT+SYNCML=DUXELSTART hands the link to the phone's OBEX server, which answers Connect", false, 15},
         relay_start},
        {{"relay.disconnect", "relay", "relay-end",
          "the server's answer to an OBEX Disconnect ends the relay and is not passed on", false, 10},
         relay_disconnect},
        {{"relay.return", "relay", "relay-end", "after the OBEX session the link serves AT requests again", false, 15},
         relay_return},
        {{"control.restart", "control", "device-control",
          "AT+QRD? restarts the phone without a reply; it answers again afterwards", true, 180},
         control_restart},
    };
    return table;
}

}  // namespace

std::vector<Info> catalogue() {
    std::vector<Info> out;
    for (const Entry& e : entries()) out.push_back(e.info);
    return out;
}

std::vector<Info> select(const std::vector<std::string>& only, std::string& error) {
    std::vector<Info> out;
    for (const std::string& word : only) {
        bool known = std::any_of(entries().begin(), entries().end(),
                                 [&](const Entry& e) { return word == e.info.id || word == e.info.group; });
        if (!known) {
            error = "no check or group is called '" + word + "' (see --list)";
            return {};
        }
    }
    for (const Entry& e : entries())
        if (only.empty() || std::any_of(only.begin(), only.end(),
                                        [&](const std::string& w) { return w == e.info.id || w == e.info.group; }))
            out.push_back(e.info);
    return out;
}

void run(const Settings& s, Link& link, const std::vector<Info>& checks,
         const std::function<void(const Result&)>& on_result) {
    auto ctx = std::make_unique<Ctx>(s, link);
    for (const Info& info : checks) {
        const Entry* e = nullptr;
        for (const Entry& x : entries())
            if (!strcmp(x.info.id, info.id)) e = &x;
        Result r;
        r.info = &e->info;
        auto start = Clock::now();
        Outcome o;
        if (info.changes && !s.allow_changes) {
            o = skip("acts on the phone: runs only with --allow-changes");
        } else {
            ctx->wire.set_deadline(start + std::chrono::seconds(info.bound_s));
            ctx->wire.drain();
            o = e->fn(*ctx);
        }
        r.status = o.status;
        r.detail = o.detail;
        r.expected = o.expected;
        r.received = o.received;
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        on_result(r);
    }
}

}  // namespace varn_pc::check
