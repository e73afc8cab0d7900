// The report group: the device report, BUSY waited out, its elements' order,
// forms and, where the phone's facts are known, values.
#include <stdio.h>
#include <string.h>

#include <map>

#include "check/context.h"

namespace varn_pc::check {

// Judges the phone's answer to AT+DEVCONINFO, asked for once and kept in c.report for the checks
// to share. device_report polls past BUSY and settles the state, need_report lets the later checks
// go on only when that state is Full, and parse_elements cuts the text into name and value pairs
// in the order received. From these, report_order compares the names, report_values tests each
// value by element_fault, and report_truth compares with known facts. parse_elements sets ok only
// when the closing mark ends the text; otherwise the pairs read so far are still returned, so
// callers must look at ok before trusting them as complete.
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
        // A ")" inside a value is stepped over: in "PN(1)2);CON(" the first ")" is followed by
        // "2", so the search goes on and the value is "1)2".
        do {
            close = r.find(')', close + 1);
        } while (close != std::string_view::npos && r[close + 1] != ';' && !starts_with(r.substr(close + 1), "\r\n#OK#"));
        if (close == std::string_view::npos) return out;
        out.emplace_back(name, std::string(r.substr(open + 1, close - open - 1)));
        // The whole remainder is compared, so anything after the mark leaves ok false.
        if (r.substr(close + 1) == "\r\n#OK#\r\n") {
            ok = true;
            return out;
        }
        // Skips the ")" and the ";" to land on the next name.
        i = close + 2;
    }
}

// Asks for the report until it comes in full, BUSY answers waited out for
// the run's wait time.
Report& device_report(Ctx& c) {
    Report& r = c.report;
    // Any settled state, a failed one too, is final: the phone is not asked again, and later
    // callers get the same text and failure.
    if (r.state != Report::Unknown) return r;
    const std::string request = "AT+DEVCONINFO\r", heading = "+DEVCONINFO: ";
    auto give_up = Clock::now() + std::chrono::seconds(c.settings.wait_s);
    for (;;) {
        // The phone asks its companion apps (two seconds a question) first.
        auto asked = Clock::now();
        Wire::Framed f = c.wire.ask_framed(request, 25s);
        // Tested ahead of f.ok, so that a bare OK gets a state and message of its own instead of
        // the general framing failure.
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
        // From here on the text starts at the first element's name, which is what parse_elements
        // expects.
        r.text = f.text.substr(heading.size());
        if (r.text != "BUSY") {
            // Full promises only the heading and that the text is not BUSY; whether the elements
            // are well formed is left to the checks.
            r.state = Report::Full;
            // A time is recorded only when the very first answer was the report; after a BUSY the
            // phone is no longer in the same starting condition.
            if (r.busy_replies == 0) {
                // Its broadcasts and polls, as far as the phone's facts tell; at most 7.6 s.
                std::optional<double> s = c.truth.report_seconds();
                // Without a computed time the 7.6 s bound is used, passed as 7600 ms, and
                // s.has_value() tells record_time which of the two it got.
                record_time(c, "report", "AT+DEVCONINFO", milliseconds(static_cast<long>(s.value_or(7.6) * 1000)),
                            asked + kSettle, s.has_value(), again_report());
            }
            return r;
        }
        ++r.busy_replies;
        // The pause below lasts one second, so the loop stops if that would reach either limit:
        // with a wait of 30 s, a BUSY at 29 s or later is the last. The run's own deadline can end
        // the wait sooner.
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

namespace {

// Only here does an Empty or Broken report count as a failure; the other checks turn it into a
// skip through need_report, so one bad reply is not reported several times.
Outcome report_busy(Ctx& c) {
    Report& r = device_report(c);
    if (r.state != Report::Full) return r.failure;  // SKIP while busy, FAIL for a reply out of shape
    return pass(r.busy_replies ? "answered in full after " + std::to_string(r.busy_replies) + " BUSY replies"
                               : "answered in full at once, no BUSY seen");
}

}  // namespace

Outcome need_report(Ctx& c) {
    Report& r = device_report(c);
    if (r.state == Report::Full) return pass();
    // This failure was built by skip, so it is handed on as it is.
    if (r.state == Report::Busy) return r.failure;
    return skip("no report to look at: " + r.failure.detail);
}

namespace {

Outcome report_order(Ctx& c) {
    if (Outcome o = need_report(c); o.status != Status::Pass) return o;
    Report& r = c.report;
    bool ok = false;
    auto elements = parse_elements(r.text, ok);
    std::string names;
    for (auto& e : elements) names += (names.empty() ? "" : " ") + e.first;
    std::vector<std::string> want{"BASE", "VER", "HIDVER", "MNC", "MCC", "PRD", "SN", "IMEI", "UN",
                                  "PN",   "CON", "LOCK",   "LIMIT", "SDP", "HVID"};
    // MN is optional, but only in first place: anywhere else it makes the names differ from the
    // expected list.
    if (!elements.empty() && elements.front().first == "MN") want.insert(want.begin(), "MN");
    std::string expected;
    for (auto& n : want) expected += (expected.empty() ? "" : " ") + n;
    if (!ok)
        return fail_shape("not a series of NAME(value) elements closed by \\r\\n#OK#\\r\\n",
                          "NAME(value);...SDP(RUNTIME);HVID(...)\\r\\n#OK#\\r\\n", r.text);
    // Comparing the joined names catches a missing, repeated or foreign element as well as a
    // swapped one.
    if (names != expected) return fail_shape("the elements are not in the report's order", expected, names);
    size_t sdp = r.text.find("SDP(");
    // The 14 characters run up to the H of HVID, so the value RUNTIME and the separator are tested
    // together.
    if (r.text.substr(sdp, 14) != "SDP(RUNTIME);H")
        return fail_shape("SDP is not followed directly by ;HVID", "SDP(RUNTIME);HVID(", r.text.substr(sdp));
    // Reading front() needs no test for empty here, since the names have just matched a list that
    // is never empty.
    return pass(elements.front().first == "MN" ? "" : "no MN element (the model has no name to show)");
}

// The value rules of the report's elements.
std::string element_fault(const std::string& name, const std::string& v) {
    auto hexish = [](std::string_view s) { return all_of(s, isalnum); };
    if (name == "MN") return v.empty() ? "empty (an unnamed model leaves the element out)" : "";
    if (name == "BASE") return v == "QX-R4410" ? "" : "not QX-R4410";
    // Three slashes make four fields, and a field may be empty: "A/B//" passes.
    if (name == "VER") return std::count(v.begin(), v.end(), '/') == 3 ? "" : "not four fields joined by '/'";
    if (name == "MNC") return all_of(v, isdigit) ? "" : "not digits";
    if (name == "MCC") return all_of(v, isdigit) && v.size() <= 3 ? "" : "not up to 3 digits";
    if (name == "PRD") return v.empty() ? "empty (an unknown code reads as X)" : "";
    if (name == "SN") return v.empty() ? "empty (an unknown serial reads as one space)" : "";
    if (name == "IMEI") return v.size() <= 32 && hexish(v) ? "" : "not up to 32 letters and digits";
    // The sizes count the leading C, so 12 or 14 characters after it make 13 or 15.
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
    for (auto& [name, value] : elements) {
        // Comes before the element's own rule, so it also covers elements whose rule would accept
        // any text.
        if (std::optional<size_t> at = control_byte(value))
            return fail_shape(name + ": a control byte at " + std::to_string(*at) + " of its value",
                              name + "(<printable text>)", name + "(" + value + ")");
        if (std::string why = element_fault(name, value); !why.empty())
            return fail_shape(name + ": " + why, name + "(...) by its rule", name + "(" + value + ")");
    }
    return pass();
}

Outcome report_truth(Ctx& c) {
    const Facts& facts = c.truth.facts();
    std::optional<std::string> want = c.truth.report();
    // Decided before need_report, so that with nothing to compare the phone is not asked for a
    // report.
    if (!c.truth.sim() && !facts.model && !facts.serial && !facts.imei && !facts.phone_number)
        return no_truth(c, "the report");
    if (c.truth.sim() && !want) return skip("the phone's facts leave this report open (an app answering late)");
    if (Outcome o = need_report(c); o.status != Status::Pass) return o;
    bool ok = false;
    auto got = parse_elements(c.report.text, ok);
    if (want) {
        if (c.report.text == *want) return pass();
        bool wok = false;
        auto expected = parse_elements(*want, wok);
        // Runs to the longer list, so an element missing on either side shows as "(none)".
        for (size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
            std::string g = i < got.size() ? got[i].first + "(" + got[i].second + ")" : "(none)";
            std::string e = i < expected.size() ? expected[i].first + "(" + expected[i].second + ")" : "(none)";
            if (g != e) return fail("an element is not the phone's own value", e, g);
        }
        // Reached when the parsed elements agree but the raw text does not, as with a different
        // ending.
        return fail("the report is not the phone's own", *want, c.report.text);
    }
    std::string model = facts.model.value_or("");
    // For names starting with HALDORN only the part after the first "-" is expected: "HALDORN-A12"
    // gives "A12", and "HALDORN A12", having no "-", gives an empty value. Other names stay whole.
    if (model.rfind("HALDORN", 0) == 0) model = model.find('-') == std::string::npos ? "" : model.substr(model.find('-') + 1);
    std::vector<std::pair<const char*, std::optional<std::string>>> named{
        {"MN", facts.model ? std::optional(model) : std::nullopt}, {"SN", facts.serial}, {"IMEI", facts.imei},
        {"PN", facts.phone_number}};
    // Facts that are not known are passed over, and the first mismatch ends the check.
    for (auto& [name, fact] : named)
        if (fact && field(c.report, name) != *fact)
            return fail(std::string(name) + " is not the phone's", std::string(name) + "(" + *fact + ")",
                        std::string(name) + "(" + field(c.report, name) + ")");
    return pass();
}

}  // namespace

// The skip text in report_values quotes the id report.order, so renaming that entry means changing
// the text too.
std::vector<Entry> report_checks() {
    return {
        {{"report.busy", "report", "device-report",
          "AT+DEVCONINFO answers the report, or BUSY until the phone is ready (waited out)", false, 90},
         report_busy},
        {{"report.order", "report", "device-report", "the report's elements come in their fixed order", false, 90},
         report_order},
        {{"report.values", "report", "device-report", "each element of the report holds a value of its form", false, 90},
         report_values},
        {{"report.truth", "report", "values", "each element of the report holds the phone's own value", false, 90},
         report_truth},
    };
}

}  // namespace varn_pc::check
