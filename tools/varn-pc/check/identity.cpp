// The identity group: the bare values of AT*GET*ESN and AT#PBDYN?.
#include <stdio.h>
#include <string.h>

#include <map>

#include "check/context.h"

namespace varn_pc::check {

namespace {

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

}  // namespace

std::vector<Entry> identity_checks() {
    return {
        {{"identity.values", "identity", "identity", "AT*GET*ESN and AT#PBDYN? answer a bare value of up to 32 bytes",
          false, 15},
         identity_values},
    };
}

}  // namespace varn_pc::check
