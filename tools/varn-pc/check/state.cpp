// The state group: the phone put in each state the protocol tells apart and
// checked there. A simulated phone is set through its control socket (the
// charge, a missing charge file, booting, the wireless link, a locked screen,
// a policy limit, a silent or slow companion app) and put back as it was
// after every check, whatever its outcome; a handset is asked for with
// --interactive (the tester locks its screen); without either the checks skip.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>

#include "check/context.h"
#include "platform/unique_fd.h"
#include "platform/paths.h"

namespace varn_pc::check {

namespace {

const std::string kAppFolder = "/data/data/com.qel.android.Varn/";
const std::string kLockFile = kAppFolder + varn_paths::file_name(varn_paths::kLockStatusFile), kLimitFile = kAppFolder + varn_paths::file_name(varn_paths::kLimitStatusFile);
const std::string kCharge = varn_paths::kBatteryCapacityFile;
const std::string kMarker = varn_paths::kWifiStatusFile;
const std::vector<std::string> kKeys{varn_paths::kGestureKeyFile, varn_paths::kPasswordKeyFile};

// What a state check changed on a simulated phone, put back when it ends.
class Changes {
public:
    explicit Changes(Ctx& c) : c_(c) {}
    ~Changes() { undo(); }
    void file(const std::string& path) {
        if (!files_.count(path)) files_[path] = c_.truth.file(path);
    }
    // A folder that a command may create: removed again when it was not there.
    void folder(const std::string& path) {
        struct stat st {};
        if (!folders_.count(path)) folders_[path] = stat((c_.truth.root() + path).c_str(), &st) == 0;
    }
    void prop(const std::string& name) {
        if (!props_.count(name)) props_[name] = c_.truth.prop_or(name, "");
    }
    // One control command; empty on success, else why not.
    std::string set(const std::string& line) { return c_.truth.control(line); }
    // Empty when everything is as it was, else what is not.
    std::string undo() {
        std::string why;
        for (auto& [name, value] : props_)
            if (std::string w = c_.truth.control("setprop " + name + " " + value); !w.empty()) why = w;
        for (auto& [path, content] : files_)
            if (std::string w = c_.truth.put_back(path, content); !w.empty()) why = w;
        for (auto& [path, was] : folders_)
            if (!was) rmdir((c_.truth.root() + path).c_str());
        props_.clear();
        files_.clear();
        folders_.clear();
        return why;
    }

private:
    Ctx& c_;
    std::map<std::string, std::optional<std::string>> files_;
    std::map<std::string, std::string> props_;
    std::map<std::string, bool> folders_;
};

// `o` with the state it was seen in.
Outcome in_state(Outcome o, const std::string& when) {
    o.detail = when + ": " + o.detail;
    return o;
}

Outcome sim_only(const Ctx&) { return skip("needs a simulated phone to set the state (--sim, or check --sim-root)"); }

// The tester puts the handset in a state: true once they press Enter.
bool ask_tester(const Ctx& c, const std::string& what) {
    if (!c.settings.interactive) return false;
    UniqueFd tty(open("/dev/tty", O_RDWR | O_CLOEXEC));
    if (!tty) return false;
    std::string prompt = "varn-pc check: " + what + ", then press Enter (s and Enter skips this check) ";
    if (write(tty.get(), prompt.data(), prompt.size()) < 0) return false;
    std::string line;
    auto until = Clock::now() + std::chrono::minutes(5);
    while (line.find('\n') == std::string::npos && !interruption()) {
        pollfd p{tty.get(), POLLIN, 0};
        auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        if (left <= 0 || poll(&p, 1, static_cast<int>(std::min<long long>(left, 200))) < 0) return false;
        if (!(p.revents & POLLIN)) continue;
        char buf[64];
        ssize_t n = read(tty.get(), buf, sizeof buf);
        if (n <= 0) return false;
        line.append(buf, static_cast<size_t>(n));
    }
    return !interruption() && line.find('\n') != std::string::npos && line[0] != 's' && line[0] != 'S';
}

// A framed text and nothing else, compared whole.
Outcome text_is(Ctx& c, const std::string& request, const std::string& text, milliseconds wait,
                const std::string& when) {
    Outcome o = exact(c.wire, request, echoed(request, text), wait);
    return o.status == Status::Pass ? o : in_state(o, when);
}

Outcome report_element(Ctx& c, const std::string& name, const std::string& value, const std::string& when,
                       milliseconds* took = nullptr) {
    auto start = Clock::now();
    Wire::Framed f = c.wire.ask_framed("AT+DEVCONINFO\r", 25s, up_to_ok, false);
    if (took) *took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (!f.ok) return in_state(f.failure, when);
    bool ok = false;
    std::string got = "(none)";
    for (auto& [k, v] : parse_elements(f.text.substr(std::min<size_t>(13, f.text.size())), ok))
        if (k == name) got = v;
    if (got != value)
        return fail_shape(when + ": " + name + " is not " + value, name + "(" + value + ")", name + "(" + got + ")");
    if (std::optional<std::string> want = c.truth.report(); want && f.text != "+DEVCONINFO: " + *want)
        return fail(when + ": the report is not the phone's own", "+DEVCONINFO: " + *want, f.text);
    return pass();
}

Outcome state_battery(Ctx& c) {
    if (!c.truth.sim()) return sim_only(c);
    Changes ch(c);
    ch.file(kCharge);
    for (int pct : {0, 4, 5, 9, 10, 19, 20, 29, 30, 49, 50, 69, 70, 89, 90, 99, 100, -1}) {
        std::string when = pct < 0 ? "no charge file" : "charge " + std::to_string(pct) + " %";
        if (std::string why = ch.set(pct < 0 ? "battery missing" : "battery " + std::to_string(pct)); !why.empty())
            return skip("cannot set the state: " + why);
        std::string want = c.truth.battery();
        Wire::Framed f = c.wire.ask_framed("AT+BATGETLEVEL?\r", 5s, battery_length, false);
        if (!f.ok) return in_state(f.failure, when);
        if (f.text != want) return fail(when + ": the level or voltage is not the charge's", want, f.text);
    }
    if (std::string why = ch.undo(); !why.empty()) return fail("the phone could not be put back: " + why);
    return pass("17 charges and a missing charge file");
}

Outcome state_booting(Ctx& c) {
    if (!c.truth.sim()) return sim_only(c);
    Changes ch(c);
    ch.prop("sys.boot_completed");
    if (std::string why = ch.set("setprop sys.boot_completed 0"); !why.empty())
        return skip("cannot set the state: " + why);
    const std::string request = "AT+DEVCONINFO\r";
    for (int attempt = 0;; ++attempt) {
        auto start = Clock::now();
        Outcome o = text_is(c, request, "+DEVCONINFO: BUSY", 10s, "still booting");
        if (o.status != Status::Pass) return o;
        auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start) - kSettle;
        // Not booted: BUSY before any broadcast is sent.
        if (took <= 750ms) break;
        if (attempt == 1)
            return fail("still booting: BUSY took " + seconds_text(took) + ": a broadcast was sent first", "", "");
    }
    if (std::string why = ch.undo(); !why.empty()) return fail("the phone could not be put back: " + why);
    return pass();
}

Outcome state_wireless(Ctx& c) {
    if (!c.truth.sim()) return sim_only(c);
    Changes ch(c);
    ch.file(kMarker);
    ch.folder(kMarker.substr(0, kMarker.rfind('/')));
    if (std::string why = ch.set("wireless up"); !why.empty()) return skip("cannot set the state: " + why);
    const std::string request = "ATZ\r", error = request + std::string(kError);
    c.wire.drain();
    c.wire.send(request);
    std::string got =
        c.wire.read_until([&](std::string_view g) { return g.size() >= error.size() || !starts_with(error, g); }, 5s);
    got += c.wire.quiet(500ms);  // nothing may follow, an OK after the ERROR least of all
    if (got != error) return fail("the wireless link up: ATZ " + how_differs(error, got, 5s), error, got);
    if (std::string why = ch.set("wireless down"); !why.empty()) return skip("cannot set the state: " + why);
    // Without the link ATZ is OK alone (and the next lock check asks the app again).
    if (Outcome o = exact(c.wire, request, std::string(kOk), 5s); o.status != Status::Pass)
        return in_state(o, "the wireless link down");
    if (std::string why = ch.undo(); !why.empty()) return fail("the phone could not be put back: " + why);
    return pass();
}

// Locked: AT+DEVAUTH answers WAIT, AT+CERTKEY refuses, the report says LOCK(DEVICE).
Outcome locked_answers(Ctx& c) {
    if (Outcome o = text_is(c, "AT+DEVAUTH\r", "+DEVAUTH:WAIT\r\n", 10s, "locked"); o.status != Status::Pass) return o;
    if (Outcome o = text_is(c, "AT+CERTKEY\r", "+CERTKEY:FAIL\r\n", 5s, "locked, after WAIT"); o.status != Status::Pass)
        return o;
    c.pairing.devauth = c.pairing.certkey = Pairing::Unknown;  // the pairing checks ask again
    return report_element(c, "LOCK", "DEVICE", "locked");
}

Outcome state_locked(Ctx& c) {
    if (!c.truth.sim()) {
        if (!c.settings.interactive) return skip("needs a simulated phone, or --interactive for a handset");
        if (!ask_tester(c, "lock the phone's screen")) return skip("the tester did not lock the screen");
        Outcome o = locked_answers(c);
        ask_tester(c, "unlock the phone's screen");
        return o;
    }
    Changes ch(c);
    for (const std::string& f : kKeys) ch.file(f);
    ch.file(kLockFile);
    ch.prop("sim.app.lock");
    if (std::string why = ch.set("lock locked"); !why.empty()) return skip("cannot set the state: " + why);
    Outcome o = locked_answers(c);
    if (o.status != Status::Pass) return o;
    if (std::string why = ch.undo(); !why.empty()) return fail("the phone could not be put back: " + why);
    return pass();
}

Outcome state_limit(Ctx& c) {
    if (!c.truth.sim()) return sim_only(c);
    Changes ch(c);
    ch.file(kLimitFile);
    ch.prop("sim.app.limit");
    if (std::string why = ch.set("limit on"); !why.empty()) return skip("cannot set the state: " + why);
    if (Outcome o = report_element(c, "LIMIT", "TRUE", "a policy limit"); o.status != Status::Pass) return o;
    if (std::string why = ch.undo(); !why.empty()) return fail("the phone could not be put back: " + why);
    return pass();
}

Outcome state_silent_app(Ctx& c) {
    if (!c.truth.sim()) return sim_only(c);
    Changes ch(c);
    for (const std::string& f : kKeys) ch.file(f);
    ch.file(kLimitFile);
    ch.file(kLockFile);
    ch.prop("sim.app.limit");
    ch.prop("sim.app.lock");
    // No policy answer: LIMIT(FALSE) after six polls.
    if (std::string why = ch.set("limit silent"); !why.empty()) return skip("cannot set the state: " + why);
    auto start = Clock::now();
    if (Outcome o = report_element(c, "LIMIT", "FALSE", "no policy answer"); o.status != Status::Pass) return o;
    record_time(c, "report", "AT+DEVCONINFO without a policy answer", 3800ms, start, true, again_report());
    // No lock answer: WAIT, and the next AT+DEVAUTH only looks for the answer again.
    if (std::string why = ch.set("lock silent"); !why.empty()) return skip("cannot set the state: " + why);
    if (Outcome o = text_is(c, "AT+DEVAUTH\r", "+DEVAUTH:WAIT\r\n", 10s, "no lock answer"); o.status != Status::Pass)
        return o;
    for (int attempt = 0;; ++attempt) {
        auto again = Clock::now();
        if (Outcome o = text_is(c, "AT+DEVAUTH\r", "+DEVAUTH:WAIT\r\n", 10s, "no lock answer, asked again");
            o.status != Status::Pass)
            return o;
        auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - again) - kSettle;
        if (took <= 750ms) break;
        if (attempt == 1)
            return fail("no lock answer: a second AT+DEVAUTH took " + seconds_text(took) +
                        ": it asked the app again though the question was outstanding");
    }
    std::string why = ch.undo();
    // The question outstanding is answered by the answer put back.
    c.pairing.devauth = c.pairing.certkey = Pairing::Unknown;
    exact(c.wire, "AT+DEVAUTH\r", echoed("AT+DEVAUTH\r", "+DEVAUTH:SUCCESS\r\n"), 10s);
    if (!why.empty()) return fail("the phone could not be put back: " + why);
    return pass();
}

Outcome state_slow_app(Ctx& c) {
    if (!c.truth.sim()) return sim_only(c);
    for (int attempt = 0;; ++attempt) {
        Changes ch(c);
        for (const std::string& f : kKeys) ch.file(f);
        ch.file(kLockFile);
        ch.prop("sim.app.lock");
        ch.prop("sim.app.delay_ms");
        // The answer comes 0.8 s after the question, within the daemon's two seconds.
        for (const char* line : {"lock silent", "lock unlocked", "setprop sim.app.delay_ms 800"})
            if (std::string why = ch.set(line); !why.empty()) return skip("cannot set the state: " + why);
        c.pairing.devauth = c.pairing.certkey = Pairing::Unknown;
        Outcome o = text_is(c, "AT+DEVAUTH\r", "+DEVAUTH:SUCCESS\r\n", 10s, "the app answering after 0.8 s");
        if (o.status != Status::Pass) c.wire.pause(1500ms);  // a late answer is written before the phone is put back
        if (std::string why = ch.undo(); !why.empty()) return fail("the phone could not be put back: " + why);
        if (o.status == Status::Pass || attempt == 1) return o;
        // A loaded machine may have held the app back: once more, then the answer stands.
        exact(c.wire, "AT+DEVAUTH\r", echoed("AT+DEVAUTH\r", "+DEVAUTH:SUCCESS\r\n"), 10s);
    }
}

}  // namespace

std::vector<Entry> state_checks() {
    return {
        {{"state.battery", "state", "values",
          "each charge gives its level and voltage; without a charge file the reply is level 3, 3800 mV", false, 30},
         state_battery},
        {{"state.booting", "state", "values", "a phone still booting answers BUSY at once, asking no app", false, 20},
         state_booting},
        {{"state.wireless", "state", "values",
          "with the wireless link up ATZ is the echo and \\r\\nERROR\\r\\n, nothing after it; without, OK alone", false,
          20},
         state_wireless},
        {{"state.locked", "state", "values",
          "a locked phone answers AT+DEVAUTH WAIT, refuses AT+CERTKEY and reports LOCK(DEVICE)", false, 60},
         state_locked},
        {{"state.limit", "state", "values", "an IT policy limit is reported LIMIT(TRUE)", false, 30}, state_limit},
        {{"state.silent-app", "state", "values",
          "a silent app gives LIMIT(FALSE) after six polls, and WAIT without asking it again", false, 60},
         state_silent_app},
        {{"state.slow-app", "state", "values",
          "an app answering within the two seconds of its broadcast is heard (AT+DEVAUTH SUCCESS)", false, 40},
         state_slow_app},
    };
}

}  // namespace varn_pc::check
