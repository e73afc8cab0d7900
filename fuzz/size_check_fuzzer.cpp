// The size-check squeezing of arbitrary df output: the input is what "df"
// prints. The reply is compared byte for byte with a model of the rule
// (pieces of at most 255 characters, spaces dropped, ':' before a character
// that follows a space, the last character of each piece made ';', reading
// stopped before the piece that would pass 1999 characters, the final ';'
// removed).
#include <string.h>

#include <string>

#include "core/at_command.h"
#include "support/fuzz_phone.h"

using namespace varn_fuzz;

namespace {

std::string squeezed(const std::string& out) {
    std::string work;
    size_t i = 0;
    while (i < out.size()) {
        size_t end = i;
        while (end < out.size() && end - i < 255 && out[end] != '\n') ++end;
        if (end < out.size() && out[end] == '\n' && end - i < 255) ++end;
        std::string piece = out.substr(i, end - i);
        i = end;
        std::string line = piece.substr(0, piece.find('\0'));
        if (work.size() + line.size() > 1999) break;
        for (size_t k = 0; k < line.size(); ++k) {
            if (line[k] == ' ') continue;
            if (k > 0 && line[k - 1] == ' ') work += ':';
            work += line[k];
        }
        if (!work.empty()) work.back() = ';';
    }
    if (!work.empty()) work.pop_back();
    return work;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    Input input;
    std::string out(reinterpret_cast<const char*>(data), size);
    df_output(out);
    const std::string request = "AT+SIZECHECK=\r\n";
    std::string buffer;
    int r = call_handler(10, request, &buffer);
    int len = static_cast<int>(request.size());
    if (r < len) fail("AT+SIZECHECK= returned %d for a request of %d bytes", r, len);
    std::string got = buffer.substr(static_cast<size_t>(len), static_cast<size_t>(r - len));
    std::string want = squeezed(out);
    if (got != want) fail("AT+SIZECHECK= result differs:\n got  %s\n want %s", got.c_str(), want.c_str());
    if (buffer.substr(0, request.size()) != request) fail("AT+SIZECHECK= changed the request");
    return 0;
}
