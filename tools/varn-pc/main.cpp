// varn-pc: the PC-side client of the phone agent, over a serial device or TCP.
//
//   varn-pc [--device PATH | --tcp [HOST]:PORT | --sim ROOT | -s SERIAL] [--json] [--timeout S] [-v] COMMAND [ARGS]
//
// Options of the program may come before or after the sub-command.
// Exit codes: 0 done, 1 other failure, 2 usage, 3 no device, 4 time-out,
// 5 "NA" (unknown request), 6 ERROR, 7 FAIL (the phone refused).
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>

#include "pc.h"
#include "recovery.h"
#include "varn_version.h"

namespace varn_pc {

// The word returned here becomes the "code" of the JSON error object, so scripts may depend on it.
// A status outside the named ones still gets a word.
const char* exit_name(int code) {
    switch (code) {
        case kExitOk: return "ok";
        case kExitOther: return "failed";
        case kExitUsage: return "usage";
        case kExitNoDevice: return "no_device";
        case kExitTimeout: return "timeout";
        case kExitNA: return "not_supported";
        case kExitError: return "error_reply";
        case kExitFail: return "refused";
    }
    // By shell convention 128 plus a signal number means ended by that signal: 130 is SIGINT and
    // gives "interrupted". 128 itself falls through to "failed".
    if (code > 128) return "interrupted";
    return "failed";
}

// Sets the one deadline that left(), ask() and the link's writes all share, so it must run before
// any of them. The default is kept in clock_s even when --timeout overrides it, because
// which_bound() quotes it. With a default of 120 and --timeout 2.5 the deadline lies 2500 ms
// ahead.
void Session::start_clock(double default_s) {
    clock_s = default_s;
    double s = opt.timeout_s > 0 ? opt.timeout_s : default_s;
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(s * 1000));
    link.set_deadline(deadline);  // every write on the link too
}

// Clamped at zero, so a wait computed from it is not negative once the deadline has passed.
Millis Session::left() const {
    auto d = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    return d.count() > 0 ? d : Millis(0);
}

namespace {

std::string seconds_text(double s) {
    char text[32];
    snprintf(text, sizeof text, s == floor(s) ? "%.0f s" : "%.1f s", s);
    return text;
}

}  // namespace

// Tells the command's deadline from the request's own wait by looking at the clock now, so call it
// right after the time-out. If a 10 s wait ends with 30 s of the command left, the message blames
// the 10 s.
std::string Session::which_bound(Millis wait) const {
    // A wait bounded by what was left of the command's bound (counted in
    // whole milliseconds) may end a millisecond before it.
    if (left() <= Millis(1))
        return opt.timeout_s > 0 ? "the command's time-out of " + seconds_text(opt.timeout_s) + " (--timeout) ran out"
                                 : "the command's time-out of " + seconds_text(clock_s) + " ran out (--timeout S allows more)";
    return "the phone took longer than the " + seconds_text(static_cast<double>(wait.count()) / 1000) +
           " this request is given";
}

// Sends one request and returns the reply whatever its status; callers pass a bad one to failure()
// for the message and exit code. An explicit --timeout lets a request use all the time left: with
// --timeout 60 and wait_s 5 it may wait up to 60 s. With `cap`, or without --timeout, the wait is
// the smaller of the time left and wait_s.
Reply Session::ask(const std::string& request, const PayloadEnd& end, double wait_s, bool cap) {
    Millis own(static_cast<long long>(wait_s * 1000));
    Millis wait = opt.timeout_s > 0 && !cap ? left() : std::min(left(), own);
    Skipped skipped = [this](const std::string& late) { verbose("varn-pc: skipped a late reply: " + escape_short(late)); };
    verbose("PC -> " + escape(request));
    note_request(request);
    // failure() reads this to say which bound ran out, so report a reply before asking anything
    // else.
    last_wait = wait;
    Reply r = transact(link, request, end, wait, skipped, false);
    verbose("PC <- " + escape_short(r.raw, kMaxReply));
    // Not noted as idle after a time-out, since the answer may still arrive, nor while the phone
    // relays the link elsewhere.
    if (r.status != Reply::Timeout && r.status != Reply::Relay) note_idle();
    if (r.status == Reply::Relay) {
        // A sync left open since the link was checked: closed, and the request asked again.
        Millis budget = opt.timeout_s > 0 ? left() : std::max(left(), Millis(30000));
        // Without --timeout, recovery gets at least 30 s even if the command has only 5 s left. If
        // it fails, the first Relay reply goes back to the caller.
        if (recover_link(*this, budget, false, nullptr) != kExitOk) return r;
        // Computed afresh because recovery has used up part of the time. The request is repeated
        // just once: a second Relay reply is returned as it is.
        wait = opt.timeout_s > 0 && !cap ? left() : std::min(left(), own);
        last_wait = wait;
        verbose("PC -> " + escape(request));
        note_request(request);
        r = transact(link, request, end, wait, skipped, false);
        verbose("PC <- " + escape_short(r.raw, kMaxReply));
        if (r.status != Reply::Timeout && r.status != Reply::Relay) note_idle();
    }
    return r;
}

// Turns a reply's status into an exit code, printing a message that starts with `what` unless the
// status is Ok. Callers can therefore return its result directly.
int Session::failure(const Reply& r, const std::string& what) {
    switch (r.status) {
        case Reply::Ok: return kExitOk;
        case Reply::NA: return fail(kExitNA, what + ": the phone does not know the request (NA)");
        case Reply::Error: return fail(kExitError, what + ": the phone answered ERROR");
        case Reply::Timeout:
            return fail(kExitTimeout, what + ": no complete answer in time (" + which_bound(last_wait) + ")" +
                                          (r.raw.empty() ? "" : "; got " + escape_short(r.raw)));
        case Reply::Gone: return fail(kExitNoDevice, what + ": the device went away");
        case Reply::Garbled: return fail(kExitOther, what + ": reply out of frame: " + escape_short(r.raw));
        case Reply::Relay: return fail(kExitOther, what + ": the phone relays the link to its OBEX server");
        case Reply::TooLong:
            return fail(kExitOther, what + ": the reply runs past " + std::to_string(kMaxReply) +
                                        " bytes, more than any reply holds: " + escape_short(r.raw));
    }
    return kExitOther;
}

// Messages carry the phone's bytes escaped; whatever came through unescaped
// still reaches the terminal as text only.
int Session::fail(int code, const std::string& message) {
    ProgressBar::end_line();
    // Kept so that main can put the same text into the JSON error object when the command fails.
    last_error = terminal_safe(message);
    fprintf(stderr, "varn-pc: %s\n", last_error.c_str());
    return code;
}

// Goes to standard error, leaving standard output to results and JSON. Unlike fail(), it does not
// touch last_error.
void Session::progress(const std::string& text) {
    ProgressBar::end_line();
    fprintf(stderr, "varn-pc: %s\n", terminal_safe(text).c_str());
}

void Session::verbose(const std::string& text) {
    if (opt.verbose) fprintf(stderr, "%s\n", terminal_safe(text).c_str());
}

void Session::emit(const Json& j) {
    // An indent of -1 puts the object on one line, and bytes that are not valid UTF-8 are
    // replaced; the library's default handler would throw on them.
    printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    // Stops main from printing a second object if the command fails after this one.
    emitted = true;
}

CLI::App* Commands::add(const std::string& name, const std::string& description, Action action) {
    CLI::App* sub = app_.add_subcommand(name, description);
    // Lets the program's own options follow the sub-command, as in "varn-pc auth --json".
    sub->fallthrough();
    actions_.emplace_back(sub, std::move(action));
    return sub;
}

// The pointer leads into actions_, so take it only after every command has been added. It is null
// when no sub-command was parsed.
const Action* Commands::chosen() const {
    for (const auto& [sub, action] : actions_)
        if (sub->parsed()) return &action;
    return nullptr;
}

// Escapes and measures all the names first, then prints, because the column width depends on the
// widest. Padding goes by displayed width, which printf's own field width, counting bytes, would
// get wrong for non-ASCII names. With "MN" and "IMEI" the width is 4, so "MN" gets two extra
// spaces.
void print_fields(const std::string& title, const Fields& f) {
    std::vector<std::pair<std::string, std::string>> shown;
    size_t width = 0;
    for (auto& [k, v] : f) {
        shown.emplace_back(escape_text(k), escape_text(v));
        width = std::max(width, text_width(shown.back().first));
    }
    printf("%s\n", terminal_safe(title).c_str());
    for (auto& [k, v] : shown) printf("  %s%s  %s\n", k.c_str(), std::string(width - text_width(k), ' ').c_str(), v.c_str());
}

}  // namespace varn_pc

namespace {

using namespace varn_pc;

constexpr char kProgram[] = "varn-pc";

// A usage error: the message names the offending word; exit status 2.
int usage_error(bool json, const std::string& message) {
    fprintf(stderr, "%s: %s\n(try '%s --help')\n", kProgram, message.c_str(), kProgram);
    if (json) {
        Json j;
        j["error"] = {{"code", exit_name(kExitUsage)}, {"message", message}, {"exit_status", kExitUsage}};
        printf("%s\n", j.dump().c_str());
    }
    return kExitUsage;
}

// CLI11's messages, in this program's words.
// The word the user typed for the option CLI11 calls `name` (its long name):
// the last of its names on the command line, else `name`.
std::string typed_name(const CLI::App& app, const std::string& name, const std::vector<std::string>& args) {
    std::vector<const CLI::App*> apps{&app};
    // An empty filter returns every sub-command, parsed or not, so options of the commands are
    // found too.
    for (const CLI::App* sub : app.get_subcommands({})) apps.push_back(sub);
    for (const CLI::App* a : apps) {
        for (const CLI::Option* opt : a->get_options()) {
            if (opt->get_name() != name) continue;
            std::vector<std::string> names;
            for (const std::string& n : opt->get_snames()) names.push_back("-" + n);
            for (const std::string& n : opt->get_lnames()) names.push_back("--" + n);
            // Searched from the end so that the last spelling typed wins. Only whole words match:
            // "--device=" is not found and yields the name CLI11 uses.
            for (auto w = args.rbegin(); w != args.rend(); ++w)
                if (std::find(names.begin(), names.end(), *w) != names.end()) return *w;
        }
    }
    return name;
}

std::string usage_message(const CLI::ParseError& e, bool in_subcommand, const CLI::App& app,
                          const std::vector<std::string>& args) {
    std::string what = e.what();
    const std::string name = e.get_name();
    if (name == "ExtrasError") {
        // The words follow the colon, in reverse order.
        std::string words = what.substr(what.find(": ") + 2);
        // The last word in the list is the first one typed: from "c b a" this takes "a". A single
        // word has no space and is taken whole.
        std::string first = words.substr(words.rfind(' ') == std::string::npos ? 0 : words.rfind(' ') + 1);
        // The value is cut off, so "--colour=red" is reported as "--colour". A lone "-" counts as
        // an argument, not an option.
        if (first.size() > 1 && first[0] == '-') return "unknown option " + first.substr(0, first.find('='));
        return in_subcommand ? "unexpected argument '" + first + "'" : "unknown command '" + first + "'";
    }
    if (name == "RequiredError" && what.find("subcommand") != std::string::npos) return "no command given";
    if (name == "ArgumentMismatch") {
        size_t colon = what.find(':');
        if (what.find("required") != std::string::npos && colon != std::string::npos)
            return typed_name(app, what.substr(0, colon), args) + " needs a value";
        return what;
    }
    return what;
}

// Checks of option values, each naming the value it refuses.
// Seconds as people write them: digits, with a decimal fraction perhaps
// (not hexadecimal, exponents, "inf" or "nan", which strtod would take).
std::string check_seconds(std::string& text) {
    // Accepts "2.5", ".5" and "5."; refuses "1e3", "-1" and "0x10" before strtod sees them.
    bool decimal = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
                   std::count(text.begin(), text.end(), '.') <= 1 && text != ".";
    double v = decimal ? strtod(text.c_str(), nullptr) : 0;
    // Zero must be refused: the rest of the program reads a timeout_s above 0 as "--timeout was
    // given". 86400 itself passes.
    if (!decimal || v <= 0 || v > 86400) return "'" + text + "' is not a number of seconds (greater than 0, at most 86400)";
    return "";
}

std::string check_tcp(std::string& text) {
    // Split at the last colon, so "[::1]:5000" gives host "[::1]" and port "5000". A bare "5000"
    // is a port with an empty host.
    size_t colon = text.rfind(':');
    std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
    // At most five digits keeps strtol far from overflow; 99999 gets through here and is refused
    // by the range check.
    bool digits = !port.empty() && port.size() <= 5 &&
                  port.find_first_not_of("0123456789") == std::string::npos;
    long n = digits ? strtol(port.c_str(), nullptr, 10) : 0;
    // An IPv6 address is written in brackets: [::1]:PORT.
    bool brackets_ok = host.find_first_of("[]") == std::string::npos ||
                       (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
                        host.find_first_of("[]", 1) == host.size() - 1);
    if (!digits || n < 1 || n > 65535 || !brackets_ok)
        return "'" + text + "' is not [HOST]:PORT with a port from 1 to 65535 (an IPv6 HOST in brackets: [::1]:PORT)";
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);  // results and progress lines keep their order
    Options o;
    if (const char* env = getenv("VARN_PC_DEVICE"); env && *env) o.device = env;
    const char* env_serial = getenv("VARN_SERIAL");

    CLI::App app{"The PC-side client of the phone agent: asks the phone over a serial device, "
                 "a TCP port or a simulated phone's link.",
                 kProgram};
    app.set_version_flag("--version", std::string(kProgram) + " " + VARN_VERSION, "print the version and exit");
    app.set_help_flag("-h,--help", "print this help and exit");
    app.set_help_all_flag("--help-all", "print this help and every command's options, and exit");
    app.require_subcommand(1);
    // Unknown words are collected in remaining() for the checks below, which word their own
    // messages.
    app.allow_extras();
    app.footer(
        "Exit codes: 0 done, 1 other failure, 2 usage, 3 no device (or it went away), 4 time-out,\n"
        "5 NA (the phone does not know the request), 6 ERROR, 7 FAIL (the phone refused).\n"
        "Without a device option, VARN_SERIAL names the phone by its serial number, else VARN_PC_DEVICE\n"
        "gives the device. The JSON output: see JSON.md in the installed\n"
        "documentation (share/doc/varn).");

    std::string device, tcp, timeout, serial;
    auto* o_device = app.add_option("--device", device, "the serial device (a USB serial port, a pseudo-terminal)")
                         ->type_name("PATH");
    auto* o_tcp = app.add_option("--tcp", tcp, "a TCP port offering the link ([HOST]:PORT, HOST 127.0.0.1 by default)")
                      ->type_name("[HOST]:PORT")
                      ->check(CLI::Validator(check_tcp, "", "tcp"));
    auto* o_sim = app.add_option("--sim", o.sim, "a simulated phone running on this machine, by its root folder")
                      ->type_name("ROOT");
    auto* o_serial = app.add_option("-s,--serial", serial, "the phone with this serial number, among those 'devices' lists")
                         ->type_name("SERIAL");
    // An exclusion works in both directions, so each of the six pairs of device options is named
    // once across these three statements.
    o_device->excludes(o_tcp)->excludes(o_sim)->excludes(o_serial);
    o_tcp->excludes(o_sim)->excludes(o_serial);
    o_sim->excludes(o_serial);
    app.add_flag("--json", o.json, "print one JSON object (the result, or the error)");
    app.add_option("--timeout", timeout, "bound the whole command to S seconds (default: the command's own)")
        ->type_name("S")
        ->check(CLI::Validator(check_seconds, "", "seconds"));
    app.add_flag("-v,--verbose", o.verbose, "show every exchange on standard error");
    app.add_flag("--no-wait", o.no_wait,
                 "refuse at once (exit 3, naming its pid) a phone another program is using, instead of waiting "
                 "for it within the time-out");

    Commands commands(app, o);
    // One registration function per source file of sub-commands.
    for (void (*reg)(Commands&) :
         {register_query_commands, register_pairing_commands, register_sync_command, register_link_commands,
          register_devices_command, register_check_command})
        reg(commands);

    // Looked up in the raw arguments because a parse that throws may not have set o.json yet, and
    // its error must still come out as JSON.
    bool json_asked = false;
    for (int i = 1; i < argc; ++i)
        if (!strcmp(argv[i], "--json")) json_asked = true;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version: on standard output
        bool in_sub = !app.get_subcommands([](CLI::App* a) { return a->parsed(); }).empty();
        // A mistyped command leaves its word in remaining(), and naming it helps more than "no
        // command given": "varn-pc pear" reports "unknown command 'pear'". With nothing left over,
        // usage_message() answers instead.
        if (!in_sub && e.get_name() == "RequiredError") {
            for (const std::string& w : app.remaining()) {
                if (w.size() > 1 && w[0] == '-') return usage_error(json_asked, "unknown option " + w.substr(0, w.find('=')));
                return usage_error(json_asked, "unknown command '" + w + "'");
            }
        }
        return usage_error(json_asked, usage_message(e, in_sub, app, std::vector<std::string>(argv + 1, argv + argc)));
    }
    std::vector<std::string> rest = app.remaining();
    if (!rest.empty()) {
        const std::string& w = rest.front();
        if (w.size() > 1 && w[0] == '-') return usage_error(o.json, "unknown option " + w.substr(0, w.find('=')));
        return usage_error(o.json, "unexpected argument '" + w + "'");
    }
    const std::vector<std::string> words(argv + 1, argv + argc);
    // count() tells an option given with an empty value from one not given. --tcp needs no entry,
    // since check_tcp already refuses an empty word.
    for (const auto& [opt, value] : {std::pair{o_device, &device}, {o_sim, &o.sim}, {o_serial, &serial}})
        if (opt->count() && value->empty())
            return usage_error(o.json, typed_name(app, opt->get_name(), words) + ": an empty word names no phone");
    if (o_device->count()) o.device = device;
    if (!tcp.empty()) {
        // A bare port gets its colon here: "5000" becomes ":5000".
        o.device = tcp.find(':') == std::string::npos ? ":" + tcp : tcp;
        o.tcp = true;
    }
    // The command line first, then VARN_SERIAL, then VARN_PC_DEVICE.
    if (o_serial->count()) o.serial = serial;
    else if (!o_device->count() && !o_tcp->count() && !o_sim->count() && env_serial && *env_serial) o.serial = env_serial;
    // A serial number outranks a device taken from VARN_PC_DEVICE, which was stored before
    // parsing.
    if (!o.serial.empty()) o.device.clear();
    if (!timeout.empty()) o.timeout_s = strtod(timeout.c_str(), nullptr);

    const Action* action = commands.chosen();
    if (!action) return usage_error(o.json, "no command given");
    Session s(o);
    // Started before open(), so the time spent opening the link counts against the command's
    // bound.
    s.start_clock(action->default_timeout_s);
    int rc = kExitOk;
    if (action->needs_link) rc = s.open();
    if (rc == kExitOk) rc = action->run(s);
    if (rc != kExitOk && o.json && !s.emitted) {
        // Results gathered before the failure are kept, with the error added beside them.
        Json j = s.partial.is_object() ? s.partial : Json::object();
        j["error"] = {{"code", exit_name(rc)},
                      {"message", s.last_error.empty() ? std::string(exit_name(rc)) : s.last_error},
                      {"exit_status", rc}};
        s.emit(j);
    }
    return rc;
}
