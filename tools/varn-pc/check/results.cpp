// The results of a check run as text lines, one JSON object or a JUnit XML document.
#include <ctype.h>
#include <stdio.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "check/check.h"
#include "xml_text.h"

namespace varn_pc::check {

namespace {

// Shared by text_line and list_text so that their columns line up. It is a minimum: a longer id is
// printed whole and pushes the rest to the right.
constexpr int kIdWidth = 26;

// Three decimals, so 1.23456 becomes "1.235". The JSON and JUnit documents both use it and show
// the same rounding.
std::string seconds(double s) {
    char text[32];
    snprintf(text, sizeof text, "%.3f", s);
    return text;
}

// Text for XML content and attributes. The results carry escaped bytes
// only, so every character is printable ASCII.
std::string xml(std::string_view s) {
    std::string text(s);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    return varn_text::xml_escape(text);
}

// Adds both values as soon as one is set, because an empty `received` tells something when a reply
// was expected. With both empty, as for a challenge that never changed, the detail stands alone.
std::string failure_text(const Result& r) {
    std::string t = r.detail;
    if (!r.expected.empty() || !r.received.empty())
        t += "; expected \"" + r.expected + "\", received \"" + r.received + "\"";
    return t;
}

std::string lower(std::string s) {
    // The cast to unsigned char is needed: tolower is undefined for negative values, which a plain
    // char above 0x7f can have.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Writes one line without indentation. The replace handler puts a substitute character where a
// string is not valid UTF-8; the default handler would throw and lose the whole document.
std::string dump(const nlohmann::ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace); }

}  // namespace

const char* status_word(Status s) {
    switch (s) {
        case Status::Pass: return "PASS";
        case Status::Fail: return "FAIL";
        case Status::Skip: return "SKIP";
    }
    // Reached for a value outside the three enumerators.
    return "?";
}

Summary summarise(const std::vector<Result>& results) {
    Summary s;
    for (const Result& r : results) {
        ++s.total;
        // Whatever is neither Pass nor Fail counts as skipped, so the three counts add up to the
        // total.
        if (r.status == Status::Pass) ++s.passed;
        else if (r.status == Status::Fail) ++s.failed;
        else ++s.skipped;
    }
    return s;
}

std::string text_line(const Result& r) {
    char head[64];
    snprintf(head, sizeof head, "%s  %-*s ", status_word(r.status), kIdWidth, r.info->id);
    // The rule is added as a string and not through snprintf, so a long one is not cut at the 64
    // bytes of `head`.
    std::string line = head + std::string(r.info->rule);
    if (r.status == Status::Fail) line += ": " + failure_text(r);
    else if (!r.detail.empty()) line += " (" + r.detail + ")";
    return line;
}

std::string text_summary(const Summary& s) {
    return std::to_string(s.total) + " checks: " + std::to_string(s.passed) + " passed, " + std::to_string(s.failed) +
           " failed, " + std::to_string(s.skipped) + " skipped";
}

std::string json_document(const std::vector<Result>& results, const std::string& target, int exit_status,
                          const std::string& code, const std::string& message) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Result& r : results) {
        // The ordered type keeps the keys in the order written here. The seconds go through text
        // and back to a number, so 1.23456 is stored as 1.235.
        nlohmann::ordered_json j{{"id", r.info->id},       {"group", r.info->group},
                         {"section", r.info->section}, {"rule", r.info->rule},
                         {"status", lower(status_word(r.status))}, {"detail", r.detail},
                         {"seconds", std::stod(seconds(r.seconds))}};
        // Present for failures alone, even when empty, so a reader must not expect these keys on
        // other results.
        if (r.status == Status::Fail) {
            j["expected"] = r.expected;
            j["received"] = r.received;
        }
        list.push_back(j);
    }
    Summary s = summarise(results);
    nlohmann::ordered_json doc{{"target", target},
                       {"results", list},
                       {"summary", {{"total", s.total}, {"passed", s.passed}, {"failed", s.failed}, {"skipped", s.skipped}}}};
    // The exit status alone decides whether there is an error object; `code` and `message` are
    // ignored when it is 0.
    if (exit_status != 0) doc["error"] = {{"code", code}, {"message", message}, {"exit_status", exit_status}};
    return dump(doc);
}

std::string junit_document(const std::vector<Result>& results, const std::string& target, const std::string& error) {
    Summary s = summarise(results);
    // An error of the run itself is written as a test case of its own and must be counted, or the
    // totals would not match the elements. Five results and an error give tests="6" and
    // errors="1".
    int errors = error.empty() ? 0 : 1;
    double total = 0;
    for (const Result& r : results) total += r.seconds;
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // Built once for both the outer and the inner element, since there is a single suite.
    std::string counts = "tests=\"" + std::to_string(s.total + errors) + "\" failures=\"" + std::to_string(s.failed) +
                         "\" skipped=\"" + std::to_string(s.skipped) + "\" errors=\"" + std::to_string(errors) +
                         "\" time=\"" + seconds(total) + "\"";
    out += "<testsuites name=\"varn-pc check\" " + counts + ">\n";
    out += "  <testsuite name=\"varn-pc check " + xml(target) + "\" " + counts + ">\n";
    if (errors)
        out += "    <testcase classname=\"varn.check\" name=\"run\" time=\"0.000\">\n      <error message=\"" + xml(error) +
               "\" type=\"run\">" + xml(error) + "</error>\n    </testcase>\n";
    for (const Result& r : results) {
        out += "    <testcase classname=\"varn.check." + xml(r.info->group) + "\" name=\"" + xml(r.info->id) +
               "\" time=\"" + seconds(r.seconds) + "\"";
        if (r.status == Status::Pass) {
            out += "/>\n";
            continue;
        }
        out += ">\n";
        // The attribute holds the short detail, while the body adds the rule and the expected and
        // received bytes.
        if (r.status == Status::Fail)
            out += "      <failure message=\"" + xml(r.detail) + "\" type=\"" + xml(r.info->section) + "\">" +
                   xml(std::string(r.info->rule) + ": " + failure_text(r)) + "</failure>\n";
        else
            out += "      <skipped message=\"" + xml(r.detail) + "\"/>\n";
        out += "    </testcase>\n";
    }
    out += "  </testsuite>\n</testsuites>\n";
    return out;
}

std::string list_text(const std::vector<Info>& checks) {
    std::string out;
    for (const Info& i : checks) {
        char head[128];
        // The "#" is joined to the section first so that the padding covers both. The temporary
        // string lives until the call has ended, so its c_str() stays valid for snprintf.
        snprintf(head, sizeof head, "%-*s %-9s %-22s %s", kIdWidth, i.id, i.group, (std::string("#") + i.section).c_str(),
                 i.changes ? "[changes] " : "");
        out += head + std::string(i.rule) + "\n";
    }
    return out;
}

std::string list_json(const std::vector<Info>& checks) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // Each inner list is made up of pairs that start with a string, which the JSON library turns
    // into an object and not an array.
    for (const Info& i : checks)
        list.push_back({{"id", i.id},
                        {"group", i.group},
                        {"section", i.section},
                        {"rule", i.rule},
                        {"changes", i.changes},
                        {"bound_seconds", i.bound_s}});
    return dump(nlohmann::ordered_json{{"checks", list}});
}

}  // namespace varn_pc::check
