// The timing group: the time bounds the protocol states, held to what the
// other checks measured (each request that asks the companion apps, the
// device report, the relay's wake-up and return), or measured here when they
// did not run. A bound fails only when it is clearly exceeded, and only when
// a second measurement exceeds it too: a loaded machine is slow now and then,
// a phone that waits twice too long is slow every time.
#include <string.h>

#include "check/context.h"

namespace varn_pc::check {

namespace {

// How far past its nominal time a request may end.
milliseconds upper(milliseconds nominal) { return nominal + 750ms + nominal * 15 / 100; }
// A broadcast wait is not cut short: two seconds each, a little less for the clocks' grain.
milliseconds lower(milliseconds nominal) { return nominal - 100ms; }

std::string secs(milliseconds d) {
    char text[32];
    snprintf(text, sizeof text, "%.2f s", static_cast<double>(d.count()) / 1000.0);
    return text;
}

// Empty when `took` keeps the bounds of `t`, else how it does not.
std::string outside(const Ctx& c, const Timed& t, milliseconds took) {
    if (took > upper(t.nominal))
        return t.what + " took " + secs(took) + ", beyond its bound of " + secs(upper(t.nominal)) + " (" +
               secs(t.nominal) + " and the margin)";
    if (t.floor && c.truth.broadcasts_run_full() && took < lower(t.nominal))
        return t.what + " took " + secs(took) + ", less than the " + secs(t.nominal) +
               " its broadcasts hold the link (a wait cut short)";
    return "";
}

Outcome hold(Ctx& c, const char* kind) {
    std::string held;
    for (const Timed& t : c.timings) {
        if (strcmp(t.kind, kind) != 0) continue;
        std::string why = outside(c, t, t.took);
        if (!why.empty()) {
            std::optional<milliseconds> again = t.again ? t.again(c) : std::nullopt;
            if (!again) return fail(why + "; measuring it again failed");
            if (std::string second = outside(c, t, *again); !second.empty())
                return fail(why + "; again " + secs(*again), "at most " + secs(upper(t.nominal)), secs(t.took));
        }
        held += (held.empty() ? "" : ", ") + t.what + " " + secs(t.took);
    }
    if (held.empty()) return skip("nothing was timed");
    return pass(held);
}

bool timed(const Ctx& c, const char* kind) {
    return std::any_of(c.timings.begin(), c.timings.end(), [&](const Timed& t) { return !strcmp(t.kind, kind); });
}

// The catalogue starts the companion apps first: two broadcasts.
std::optional<milliseconds> time_catalogue(Ctx& c) { return time_request(c, "AT+PROF=?\r", catalogue_length); }

// `measure` with the simulated phone's companion apps slow to end their
// command (six seconds): only the phone's own wait then ends each broadcast,
// so a wait longer than two seconds shows in full. Put back after.
std::optional<milliseconds> with_slow_app(Ctx& c, const Measure& measure) {
    const std::string was = c.truth.prop_or("sim.app.run_ms", "");
    if (!c.truth.control("setprop sim.app.run_ms 6000").empty()) return std::nullopt;
    std::optional<milliseconds> took = measure(c);
    c.truth.control("setprop sim.app.run_ms " + was);
    return took;
}

std::optional<milliseconds> slow_catalogue(Ctx& c) { return with_slow_app(c, time_catalogue); }
std::optional<milliseconds> slow_report(Ctx& c) { return with_slow_app(c, again_report()); }

Outcome timing_broadcast(Ctx& c) {
    if (c.truth.sim()) {
        if (std::optional<milliseconds> took = slow_catalogue(c))
            c.timings.push_back({"broadcast", "AT+PROF=? with a slow app (two broadcasts)", 4000ms, *took, true,
                                 slow_catalogue});
    } else if (!timed(c, "broadcast")) {
        auto start = Clock::now();
        if (!time_catalogue(c)) return skip("AT+PROF=? was not answered (profile.catalogue says why)");
        record_time(c, "broadcast", "AT+PROF=? (two broadcasts)", 4000ms, start, true, time_catalogue);
    }
    return hold(c, "broadcast");
}

Outcome timing_report(Ctx& c) {
    std::optional<double> nominal = c.truth.report_seconds();
    if (nominal) {
        if (std::optional<milliseconds> took = slow_report(c))
            c.timings.push_back({"report", "AT+DEVCONINFO with a slow app",
                                 milliseconds(static_cast<long>(*nominal * 1000)), *took, true, slow_report});
    } else if (!timed(c, "report")) {
        Report& r = device_report(c);
        if (r.state != Report::Full) return skip("no full device report to time (report.busy says why)");
    }
    return hold(c, "report");
}

Outcome timing_relay(Ctx& c) {
    if (!timed(c, "relay")) relay_timings(c);
    return hold(c, "relay");
}

}  // namespace

Measure again_report() {
    return [](Ctx& c) { return time_request(c, "AT+DEVCONINFO\r", up_to_ok, 25s); };
}

std::vector<Entry> timing_checks() {
    return {
        {{"timing.broadcast", "timing", "time-bounds",
          "a request that asks the companion apps holds the link two seconds per broadcast, no more", false, 40},
         timing_broadcast},
        {{"timing.report", "timing", "time-bounds",
          "the device report takes its broadcasts and at most six polls of 300 ms per question", false, 60},
         timing_report},
        {{"timing.relay", "timing", "time-bounds",
          "the OBEX server takes the link within a second, and AT requests are served a second after its end", false,
          40},
         timing_relay},
    };
}

}  // namespace varn_pc::check
