// The battery group: the battery reply's template and its level and voltage,
// held to the phone's charge where it is known.
#include <stdio.h>
#include <string.h>

#include <map>

#include "check/context.h"

namespace varn_pc::check {

// Checks the battery reply in three steps of growing strictness: its shape, then the level and
// voltage as a pair, then both against the phone's charge. Each check sends the request, returns
// the framing failure if there is one, and judges the text that came back. parse_battery is the
// shared reader, and its ok flag must be tested before level or mv means anything. The charge
// check compares the exact text for a simulated phone and otherwise accepts a range of levels.
std::optional<size_t> battery_length(std::string_view) { return 29; }

Battery parse_battery(std::string_view t) {
    Battery b;
    // The size test comes first because the fixed offsets after it rely on 29 bytes. In
    // "\r\nBATGETLEVEL=4 VOLT=3900mV\r\n" the level is at 14 and the voltage at 21 to 24. Levels 7
    // to 9 still pass here; battery_range rejects them.
    if (t.size() != 29 || !starts_with(t, "\r\nBATGETLEVEL=") || t.substr(15, 6) != " VOLT=" ||
        t.substr(25) != "mV\r\n" || !isdigit(static_cast<unsigned char>(t[14])) || !all_of(t.substr(21, 4), isdigit))
        return b;
    b.ok = true;
    b.level = t[14] - '0';
    // Four checked digits, so stoi can neither throw nor overflow.
    b.mv = std::stoi(std::string(t.substr(21, 4)));
    return b;
}

namespace {

Outcome battery_format(Ctx& c) {
    // Lower case, trailing text and a CR LF ending must all yield the same template.
    for (const char* request : {"AT+BATGETLEVEL?\r", "at+batgetlevel?NOW\r\n"}) {
        Wire::Framed f = c.wire.ask_framed(request, 5s, [](std::string_view) { return std::optional<size_t>(29); });
        if (!f.ok) return f.failure;
        if (!parse_battery(f.text).ok)
            return fail_shape(std::string("request \"") + escape(request) + "\": not the battery template",
                              kBatteryShape, f.text);
    }
    return pass();
}

Outcome battery_range(Ctx& c) {
    Wire::Framed f = c.wire.ask_framed("AT+BATGETLEVEL?\r", 5s, [](std::string_view) { return std::optional<size_t>(29); });
    if (!f.ok) return f.failure;
    Battery b = parse_battery(f.text);
    if (!b.ok) return fail_shape("not the battery template", kBatteryShape, f.text);
    // Level 6 alone has two accepted voltages.
    static const std::map<int, std::vector<int>> volts{{0, {3600}}, {1, {3640}}, {2, {3700}}, {3, {3800}},
                                                       {4, {3900}}, {5, {4020}}, {6, {4150, 4210}}};
    auto it = volts.find(b.level);
    if (it == volts.end())
        return fail_shape("level " + std::to_string(b.level) + " is outside 0 to 6", "BATGETLEVEL=0 to 6", f.text);
    if (std::find(it->second.begin(), it->second.end(), b.mv) == it->second.end()) {
        std::string want;
        for (int v : it->second) want += (want.empty() ? "" : " or ") + std::to_string(v) + "mV";
        return fail_shape("level " + std::to_string(b.level) + " goes with " + want, "VOLT=" + want, f.text);
    }
    return pass("level " + std::to_string(b.level) + ", " + std::to_string(b.mv) + " mV");
}

// The levels a charge of `low` to `high` percent may show.
std::pair<int, int> levels(int low, int high) {
    // Each bound belongs to the higher level: 19 gives 1, 20 gives 2.
    auto level = [](int pct) { return pct < 5 ? 0 : pct < 20 ? 1 : pct < 30 ? 2 : pct < 50 ? 3 : pct < 70 ? 4 : pct < 90 ? 5 : 6; };
    return {level(low), level(high)};
}

Outcome battery_truth(Ctx& c) {
    // Leaves before anything is sent, and guarantees the charge dereferenced below is present.
    if (!c.truth.sim() && !c.truth.facts().charge) return no_truth(c, "the charge");
    Wire::Framed f = c.wire.ask_framed("AT+BATGETLEVEL?\r", 5s, battery_length);
    if (!f.ok) return f.failure;
    if (c.truth.sim()) {
        std::string want = c.truth.battery();
        if (f.text != want) return fail("the level or voltage is not that of the phone's charge", want, f.text);
        return pass();
    }
    auto [low, high] = *c.truth.facts().charge;
    // A charge of 45 to 55 percent spans a bound, so levels 3 and 4 are both accepted.
    auto [lo, hi] = levels(low, high);
    Battery b = parse_battery(f.text);
    if (!b.ok || b.level < lo || b.level > hi)
        return fail_shape("the level is not that of a charge of " + std::to_string(low) + " to " + std::to_string(high) +
                              " %",
                          "BATGETLEVEL=" + std::to_string(lo) + " to " + std::to_string(hi), f.text);
    return pass();
}

}  // namespace

std::vector<Entry> battery_checks() {
    return {
        {{"battery.format", "battery", "battery", "the battery reply is the fixed 29-byte template", false, 15},
         battery_format},
        {{"battery.range", "battery", "battery", "the battery level is 0 to 6 with its fixed voltage", false, 10},
         battery_range},
        {{"battery.truth", "battery", "values", "the battery level and voltage are those of the phone's charge", false,
          10},
         battery_truth},
    };
}

}  // namespace varn_pc::check
