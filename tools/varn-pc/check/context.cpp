// The helpers every group of checks uses (context.h): exact rows, padded
// requests, silences, control bytes, the record of times.
#include "check/context.h"

namespace varn_pc::check {

// Sends requests over the shared wire and turns what comes back into an Outcome or a time. Where
// silence is expected or a time is taken, the link is drained first, so that late bytes of an
// earlier exchange do not count. The times gather in Ctx::timings, each with a function that can
// measure it again.
std::optional<size_t> control_byte(std::string_view v) {
    for (size_t i = 0; i < v.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        if (c < 0x20 || c == 0x7f) return i;
    }
    return std::nullopt;
}

// Stops at the first row that does not pass and returns its outcome; an empty table passes.
Outcome rows(Wire& w, const std::vector<Row>& table, milliseconds wait) {
    for (const Row& r : table)
        if (Outcome o = exact(w, r.request, r.reply, wait); o.status != Status::Pass) return o;
    return pass();
}

std::string padded(std::string_view command, size_t total, std::string_view end) {
    std::string r(command);
    // total must be at least the two lengths together, or the unsigned subtraction wraps. A 4-byte
    // command, a total of 10 and a 1-byte end give 5 X.
    r.append(total - command.size() - end.size(), 'X');
    return r + std::string(end);
}

Outcome silent_then_answers(Ctx& c, std::string_view request, const std::string& what, milliseconds wait,
                            milliseconds answer_wait) {
    c.wire.drain();
    c.wire.send(request);
    std::string got = c.wire.quiet(wait);
    if (!got.empty()) return fail(what + " was answered", "", got);
    // Shows that the silence was not simply a dead link.
    return exact(c.wire, "AT+PASSWORDINPUT\r", echoed("AT+PASSWORDINPUT\r", kPasswordReply), answer_wait);
}

Outcome no_truth(const Ctx& c, const std::string& what) { return skip(c.truth.missing(what)); }

void record_time(Ctx& c, const char* kind, std::string what, milliseconds nominal, Clock::time_point start, bool floor,
                 Measure again) {
    for (const Timed& t : c.timings)
        if (t.what == what) return;  // one measurement a request
    // The clock is read here, so call this as soon as the reply is complete.
    c.timings.push_back({kind, std::move(what), nominal, std::chrono::duration_cast<milliseconds>(Clock::now() - start),
                         floor, std::move(again)});
}

std::optional<milliseconds> time_request(Ctx& c, const std::string& request, const TextLength& length,
                                         milliseconds wait) {
    c.wire.drain();
    auto start = Clock::now();
    Wire::Framed f = c.wire.ask_framed(request, wait, length, false);
    if (!f.ok) return std::nullopt;
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

}  // namespace varn_pc::check
