/*
 * Carries a check's conversation with the phone over the link and turns what came back into an
 * Outcome. An exchange drains leftover bytes, sends the request, reads until a predicate accepts
 * the bytes so far, then usually listens briefly for anything extra before judging. Waits are
 * capped by the deadline held in the Wire, so set_deadline has to come before an exchange: a new
 * Wire's deadline is the moment it was built. A signal handler stores its number in one flag,
 * which the read and pause loops poll to end early.
 */
#include "check/wire.h"

#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <thread>

namespace varn_pc::check {

namespace {
// A signal handler may portably write a volatile sig_atomic_t, so interrupt() does nothing beyond
// this one store.
volatile sig_atomic_t g_interruption = 0;
}  // namespace

int interruption() { return g_interruption; }
void interrupt(int signo) { g_interruption = signo; }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test comes first because s.size() - p.size() would wrap around for a shorter s.
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Whole seconds print without a fraction: 3000 ms gives "3 s", 1500 ms gives "1.5 s".
std::string seconds_text(milliseconds d) {
    char text[32];
    if (d.count() % 1000 == 0) snprintf(text, sizeof text, "%lld s", static_cast<long long>(d.count() / 1000));
    else snprintf(text, sizeof text, "%.1f s", static_cast<double>(d.count()) / 1000.0);
    return text;
}

Outcome pass(std::string note) { return {Status::Pass, std::move(note), "", ""}; }
Outcome skip(std::string why) { return {Status::Skip, std::move(why), "", ""}; }
// The bytes of a failure, cut where a line would grow past reading.
constexpr size_t kShown = 512;

Outcome fail(std::string why, std::string_view expected, std::string_view received) {
    return {Status::Fail, std::move(why), escape_short(expected, kShown), escape_short(received, kShown)};
}
Outcome fail_shape(std::string why, std::string shape, std::string_view received) {
    return {Status::Fail, std::move(why), std::move(shape), escape_short(received, kShown)};
}

std::optional<size_t> up_to_ok(std::string_view rest) {
    // The first OK line ends the text, so a handler whose text holds an OK line of its own needs
    // another TextLength.
    size_t pos = rest.find(kOk);
    if (pos == std::string_view::npos) return std::nullopt;
    return pos;
}

std::string Wire::reopen() { return link_.open(s_.target, s_.tcp); }

void Wire::pause(milliseconds d) const {
    auto until = std::min(Clock::now() + d, deadline_);
    // Sleeping in slices of at most 50 ms lets an interruption end the pause soon, since sleep_for
    // itself does not return early for a signal.
    while (!interruption() && Clock::now() < until)
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), milliseconds(50)));
}

void Wire::trace(const char* dir, std::string_view bytes) const {
    if (s_.verbose && !bytes.empty()) fprintf(stderr, "PC %s %s\n", dir, escape_short(bytes, kMaxRead).c_str());
}

void Wire::drain() {
    if (link_.fd() < 0) return;
    trace("<- (left over)", link_.drain(kMaxRead));
}

bool Wire::send(std::string_view bytes) {
    trace("->", bytes);
    return link_.fd() >= 0 && link_.send(bytes, deadline_);
}

// `done` is asked before the first read, with an empty string, so a predicate that accepts nothing
// at all returns without reading.
std::string Wire::read_until(const std::function<bool(std::string_view)>& done, milliseconds wait) {
    std::string got;
    auto until = std::min(Clock::now() + wait, deadline_);
    // No reply or OBEX answer a check waits for is longer than kMaxRead.
    while (!done(got) && link_.fd() >= 0 && got.size() <= kMaxRead && !interruption()) {
        auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        std::string more = link_.receive(left);
        // An empty read alone is no end: only together with a lost link does it stop the loop,
        // otherwise the time left decides.
        if (more.empty() && link_.gone()) break;
        got += more;
    }
    trace("<-", got);
    return got;
}

std::string Wire::quiet(milliseconds wait) {
    return read_until([](std::string_view) { return false; }, wait);
}

std::string Wire::ask_exact(std::string_view request, std::string_view expected, milliseconds wait) {
    drain();
    if (!send(request)) return "";
    // Reading stops at the first byte that rules `expected` out: with "AB" expected, "A" reads on
    // and "AX" stops.
    std::string got = read_until(
        [&](std::string_view g) { return g.size() >= expected.size() || !starts_with(expected, g); }, wait);
    got += quiet(kSettle);  // anything after the reply, or the rest of a wrong one
    return got;
}

Wire::Framed Wire::ask_framed(std::string_view request, milliseconds wait, const TextLength& length, bool settle) {
    Framed f;
    drain();
    if (!send(request)) {
        f.failure = fail("the link went away before the request was sent");
        return f;
    }
    auto complete = [&](std::string_view g) {
        // Fewer bytes than the request may still be a growing echo. Once they differ from its
        // beginning, as "NA" does from "AT", waiting longer cannot help.
        if (g.size() < request.size()) return g != request.substr(0, g.size());  // true: not the echo
        if (!starts_with(g, request)) return true;
        std::string_view rest = g.substr(request.size());
        std::optional<size_t> n = length(rest);
        return n && rest.size() >= *n + kOk.size();
    };
    f.raw = read_until(complete, wait);
    // Without `settle` a complete reply returns at once. An incomplete one is still given kSettle,
    // so that the failure shows more of what came.
    if (settle || !complete(f.raw)) f.raw += quiet(kSettle);
    // From here on `raw`, `rest` and `after` are views into f.raw, which must not change any more.
    std::string_view raw = f.raw;
    if (raw.empty()) {
        f.failure = fail("no reply within " + seconds_text(wait), std::string(request) + "...", raw);
        return f;
    }
    if (raw == "NA") {
        f.failure = fail("answered NA: the request was not recognised", std::string(request) + "...", raw);
        return f;
    }
    if (!starts_with(raw, request)) {
        f.failure = fail("the reply does not begin with the request echoed", std::string(request) + "...", raw);
        return f;
    }
    std::string_view rest = raw.substr(request.size());
    if (rest == kError) {
        f.failure = fail("answered ERROR", std::string(request) + "...", raw);
        return f;
    }
    std::optional<size_t> n = length(rest);
    if (!n || rest.size() < *n + kOk.size()) {
        f.failure = fail(Clock::now() >= deadline_ ? "the reply was not complete within the check's time"
                                                   : "the reply is not complete within " + seconds_text(wait),
                         std::string(request) + "..." + std::string(kOk), raw);
        return f;
    }
    f.text = std::string(rest.substr(0, *n));
    std::string_view after = rest.substr(*n);
    // With up_to_ok the text ends where an OK line begins, so only extra bytes can fail here; the
    // other wording serves a TextLength that works out the length by itself.
    if (after != kOk) {
        f.failure = fail(starts_with(after, kOk) ? "bytes after the final OK"
                                                 : "the handler's text is not followed by the final OK",
                         std::string(request) + f.text + std::string(kOk), raw);
        return f;
    }
    f.ok = true;
    return f;
}

// The order matters: an empty reply is also a prefix of `expected`, so it is told first. After
// both prefix tests the strings differ at a byte they both have, counted from 0: "AT+X" against
// "AT-X" gives byte 2.
std::string how_differs(std::string_view expected, std::string_view got, milliseconds wait) {
    if (got.empty()) return "no reply within " + seconds_text(wait);
    if (got == "NA" && expected != "NA") return "answered NA: the request was not recognised";
    if (starts_with(expected, got)) return "the reply stops short";
    if (starts_with(got, expected)) return "bytes after the reply";
    size_t i = 0;
    while (i < got.size() && i < expected.size() && got[i] == expected[i]) ++i;
    return "the reply differs from byte " + std::to_string(i);
}

Outcome exact(Wire& w, std::string_view request, std::string_view expected, milliseconds wait) {
    std::string got = w.ask_exact(request, expected, wait);
    if (got == expected) return pass();
    return fail("request \"" + escape(request) + "\": " + how_differs(expected, got, wait), expected, got);
}

}  // namespace varn_pc::check
