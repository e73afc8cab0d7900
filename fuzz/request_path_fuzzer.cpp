// The whole request path from a received chunk: routing, lookup, dispatch,
// every handler but the restart, and the relay's PC side, over the fuzzers'
// phone. An input is a script of parts separated by "|~|"; the first byte of
// a part says what it does:
//   c<bytes>        the PC sends <bytes> as one chunk (at most 4096 are received)
//   f<sel><bytes>   the phone file chosen by <sel> (fuzz_phone.h) now holds <bytes>
//   x<sel>          that file is removed
//   l<sel><kind>    a FIFO (kind 0), a link to a root-only secret (1) or a
//                   directory (2) is put at the path kPlantable[sel] (kind mod 3)
//   N<app><kind>    that app leaves such a node in place of its status file
//   p<key>=<value>  a system property is set
//   a<app><bytes>   the app (l lock, m limit, s service data) answers <bytes>
//   n<app>          that app does not answer
//   d<bytes>        df prints <bytes>;  D: df cannot be started
//   k<0|1>          signals to the server succeed (0) or fail (1)
//   s / e           the object-exchange server connects / the relay ends
// Every reply is checked against the framings and payloads its row allows.
#include <string>

#include "support/fuzz_phone.h"

using namespace varn_fuzz;

namespace {

App app_of(char c) {
    switch (c) {
    case 'l': return App::kLock;
    case 'm': return App::kLimit;
    default: return App::kSvc;
    }
}

Node node_of(char c) {
    switch (static_cast<uint8_t>(c) % 3) {
    case 0: return Node::kFifo;
    case 1: return Node::kLinkToSecret;
    default: return Node::kDirectory;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input;
    int chunks = 0;
    for (std::string_view part : split_parts(data, size)) {
        if (part.empty()) continue;
        std::string_view arg = part.substr(1);
        switch (part[0]) {
        case 'c':
            // A long script of chunks adds little; keep each input quick.
            if (++chunks > 64) return 0;
            route(arg);
            break;
        case 'f':
            if (!arg.empty()) put_file(file_by_selector(static_cast<uint8_t>(arg[0])), arg.substr(1));
            break;
        case 'x':
            if (!arg.empty()) remove_file(file_by_selector(static_cast<uint8_t>(arg[0])));
            break;
        case 'l':
            if (arg.size() >= 2)
                plant(kPlantable[static_cast<uint8_t>(arg[0]) % kPlantableCount], node_of(arg[1]));
            break;
        case 'N':
            if (arg.size() >= 2) app_plant(app_of(arg[0]), node_of(arg[1]));
            break;
        case 'p': {
            size_t eq = arg.find('=');
            if (eq != std::string_view::npos) set_prop(arg.substr(0, eq), arg.substr(eq + 1));
            break;
        }
        case 'a':
            if (!arg.empty()) app_answer(app_of(arg[0]), std::string(arg.substr(1)));
            break;
        case 'n':
            if (!arg.empty()) app_answer(app_of(arg[0]), std::nullopt);
            break;
        case 'd': df_output(std::string(arg)); break;
        case 'D': df_output(std::nullopt); break;
        case 'k': signal_result(!arg.empty() && arg[0] == '1' ? -1 : 0); break;
        case 's': attach_server(); break;
        case 'e': detach_server(); break;
        default: break;
        }
        take_server_bytes();
    }
    return 0;
}
