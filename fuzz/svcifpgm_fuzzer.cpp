// AT+SVCIFPGM= arguments and the service data file: the input's parts ("|~|")
// are the argument after "AT+SVCIFPGM=" and the text the companion app writes
// (no part: the app does not answer). Whether the argument is taken is compared
// with a model of the rule (first word, leading white space skipped, runs of
// commas one separator, tokens cut to 9 characters, exactly "1" then "1" or
// "2", requests of 300 bytes or more refused); a 1,2 line carries the app's
// text when that is seven plain tokens ending in OK.
#include <string.h>

#include <string>
#include <vector>

#include "core/at_command.h"
#include "support/fuzz_phone.h"

using namespace varn_fuzz;

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Comma-separated tokens, runs of commas one separator; `cut` limits each.
std::vector<std::string> tokens(const std::string& word, size_t cut = 9) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < word.size()) {
        while (i < word.size() && word[i] == ',') ++i;
        size_t j = i;
        while (j < word.size() && word[j] != ',') ++j;
        if (j > i) out.push_back(word.substr(i, std::min(j - i, cut)));
        i = j;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    Input input;
    std::vector<std::string_view> parts = split_parts(data, size);
    std::string arg(parts[0]);
    std::optional<std::string> app = parts.size() > 1 ? std::optional<std::string>(std::string(parts[1])) : std::nullopt;
    app_answer(App::kSvc, app);

    std::string request = "AT+SVCIFPGM=" + arg;
    if (request.size() > AT_BUFFER_SIZE - 2) return 0;
    std::string buffer;
    int r = call_handler(11, request, &buffer);
    // A request so long that not even the error text fits after it is
    // answered ERROR by the framing.
    if (r == -1 && request.size() + 15 > static_cast<size_t>(AT_BUFFER_SIZE)) return 0;
    if (r < static_cast<int>(request.size())) fail("AT+SVCIFPGM= returned %d", r);
    std::string p = buffer.substr(request.size(), static_cast<size_t>(r) - request.size());
    const std::string error = "\r\n+CME ERROR:NG";

    // The model leaves out what it cannot decide alike for every reading:
    // zero bytes and the rarer white space.
    if (arg.find_first_of(std::string("\0\v\f", 3)) != std::string::npos) return 0;
    size_t i = 0;
    while (i < arg.size() && blank(arg[i])) ++i;
    size_t j = i;
    while (j < arg.size() && !blank(arg[j])) ++j;
    std::vector<std::string> t = tokens(arg.substr(i, j - i));
    bool taken = request.size() < 300 && t.size() == 2 && t[0] == "1" && (t[1] == "1" || t[1] == "2");
    if (!taken) {
        if (p != error) fail("argument \"%s\" taken: %s", arg.c_str(), p.c_str());
        return 0;
    }
    if (t[1] == "1") {
        if (p.rfind("+SVCIFPGM:1,1,", 0) != 0 || p.size() < 5 || p.substr(p.size() - 5) != ",OK\r\n")
            fail("1,1 line malformed: %s", p.c_str());
        return 0;
    }
    std::string text = app ? app->substr(0, 255) : "";
    text = text.substr(0, text.find('\0'));
    std::vector<std::string> fields = tokens(text, std::string::npos);
    bool plain = app && text.find_first_of("\r\n \t") == std::string::npos && text.find(",,") == std::string::npos &&
                 !text.empty() && text.front() != ',' && text.back() != ',';
    // Tokens after the seventh are ignored.
    bool good = plain && fields.size() >= 7 && fields[6] == "OK";
    for (size_t k = 1; good && k < 7; ++k) good = fields[k] != "-1";
    std::string seven;
    for (size_t k = 0; k < 7 && k < fields.size(); ++k) seven += (k ? "," : "") + fields[k];
    if (!app || (plain && !good)) {
        if (p != error) fail("service data \"%s\" answered %s", text.c_str(), p.c_str());
    } else if (good) {
        if (p != "+SVCIFPGM:1,2," + seven + "\r\n") fail("service data \"%s\" answered %s", text.c_str(), p.c_str());
    } else if (p != error && (p.rfind("+SVCIFPGM:1,2,", 0) != 0 || p.substr(p.size() - 5) != ",OK\r\n")) {
        fail("service data \"%s\" answered %s", text.c_str(), p.c_str());
    }
    return 0;
}
