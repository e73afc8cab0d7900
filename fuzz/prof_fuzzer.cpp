// AT+PROF= tokens and profile files: the input's parts ("|~|") are the
// content of the profile "Fuzz", then any number of request tails sent after
// "AT+PROF=". After the requests the whole profile is fetched once more by
// its size request and CONTINUE until the end: the chunks, put together, must
// be the file byte for byte, in the size announced. Every reply is checked by
// the request path's framing and payload rules.
#include <string>

#include "support/fuzz_phone.h"

using namespace varn_fuzz;

namespace {

std::string payload_of(const std::string& request, const std::string& reply) {
    const std::string ok = "\r\nOK\r\n";
    if (reply.size() < request.size() + ok.size()) return "";
    return reply.substr(request.size(), reply.size() - request.size() - ok.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    Input input;
    std::vector<std::string_view> parts = split_parts(data, size);
    std::string profile(parts[0]);
    put_file("system/etc/varn/Fuzz.xml", profile);
    for (size_t i = 1; i < parts.size() && i < 32; ++i) {
        std::string request = "AT+PROF=" + std::string(parts[i]);
        std::optional<std::string> reply = route(request);
        // A name that could leave the profile folder is refused (a request
        // the link drops, ending in End of Text, gets no reply at all).
        if (reply && !reply->empty() && !parts[i].empty() && parts[i][0] == '"') {
            std::string p = payload_of(request, *reply);
            std::string token(parts[i].substr(0, parts[i].find_first_of(" \t\r\n\v\f")));
            std::string name = token.size() > 2 ? token.substr(1, std::min<size_t>(token.size(), 49) - 2) : "";
            name = name.substr(0, name.find('\0'));  // the name as the path is built from it
            if ((name.find('/') != std::string::npos || name.find("..") != std::string::npos) &&
                p != "+CME ERROR:2000\r\n")
                fail("profile name \"%s\" not refused: %s", name.c_str(), p.c_str());
        }
    }

    const std::string size_request = "AT+PROF=\"Fuzz\"\r\n";
    std::string p = payload_of(size_request, route(size_request).value_or(""));
    std::string want = "+PROF:3GNORMAL," + std::to_string(profile.size()) + ",#OK#\r\n";
    if (p != want) fail("size request answered \"%s\", expected \"%s\"", p.c_str(), want.c_str());
    std::string fetched;
    const std::string more = "AT+PROF=CONTINUE\r\n";
    for (size_t round = 0; round <= profile.size() / 128 + 1; ++round) {
        p = payload_of(more, route(more).value_or(""));
        if (p == "+PROF:OK\r\n") break;
        size_t comma = p.find(',');
        if (comma == std::string::npos) fail("chunk reply \"%s\"", p.c_str());
        size_t n = std::stoul(p.substr(6, comma - 6));
        fetched += p.substr(comma + 1, n);
    }
    if (fetched != profile) fail("fetched %zu bytes differ from the profile of %zu", fetched.size(), profile.size());
    if (p != "+PROF:OK\r\n") fail("no end after the whole profile: \"%s\"", p.c_str());
    return 0;
}
