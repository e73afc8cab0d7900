// The identity group: the bare values of AT*GET*ESN and AT#PBDYN?.
#include <stdio.h>
#include <string.h>

#include <map>

#include "check/context.h"

namespace varn_pc::check {

namespace {

// Asks the phone for two bare values, AT*GET*ESN and AT#PBDYN?, and judges them twice:
// identity_values by form alone, identity_truth against what is known of the phone. Each check
// sends its own requests and stops at the first bad answer, so neither depends on the other having
// run.
Outcome identity_values(Ctx& c) {
    for (const char* request : {"AT*GET*ESN\r", "AT#PBDYN?\r"}) {
        Wire::Framed f = c.wire.ask_framed(request, 5s);
        if (!f.ok) return f.failure;
        // An empty value passes; only excess length or a control byte fails.
        if (f.text.size() > 32 || control_byte(f.text))
            return fail_shape(std::string("request \"") + escape(request) + "\": not a value of up to 32 characters",
                              "up to 32 characters, no line end", f.text);
    }
    return pass();
}

Outcome identity_truth(Ctx& c) {
    struct Value {
        const char* request;
        std::optional<std::string> want;
    };
    std::vector<Value> values;
    if (c.truth.sim()) values = {{"AT*GET*ESN\r", c.truth.identity(0x20)}, {"AT#PBDYN?\r", c.truth.identity(0x48)}};
    else values = {{"AT*GET*ESN\r", c.truth.facts().esn}, {"AT#PBDYN?\r", c.truth.facts().phone_number}};
    // Stays false when neither value is known, and the check then ends in no_truth instead of
    // passing without having compared anything. One known value is enough for a pass.
    bool any = false;
    for (const Value& v : values) {
        if (!v.want) continue;
        any = true;
        Wire::Framed f = c.wire.ask_framed(v.request, 5s);
        if (!f.ok) return f.failure;
        if (f.text != *v.want)
            return fail(std::string("request \"") + escape(v.request) + "\": not the value the phone holds", *v.want, f.text);
    }
    return any ? pass() : no_truth(c, "the ESN or the phone number");
}

}  // namespace

std::vector<Entry> identity_checks() {
    return {
        {{"identity.values", "identity", "identity", "AT*GET*ESN and AT#PBDYN? answer a bare value of up to 32 bytes",
          false, 15},
         identity_values},
        {{"identity.truth", "identity", "values", "AT*GET*ESN and AT#PBDYN? answer the ESN and number the phone holds",
          false, 15},
         identity_truth},
    };
}

}  // namespace varn_pc::check
