// The check sub-command: lists the catalogue, or waits for the phone on its
// link, runs the catalogue over it and prints one line per check (or one
// JSON object), optionally a JUnit file. A run that cannot start still writes
// its JUnit file, with an error test case; an interrupted run (Ctrl-C,
// SIGTERM, SIGHUP) reports the checks done, puts the phone back as it was,
// closes the OBEX session it opened and exits 128 + the signal.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <thread>

#include "check/check.h"
#include "check/truth.h"
#include "check/wire.h"
#include "pc.h"
#include "recovery.h"

namespace varn_pc {

namespace {

struct CheckArgs {
    check::Settings settings;
    bool list = false;
    std::string junit;
};

void on_signal(int signo) { check::interrupt(signo); }

// The signals end the run between checks rather than the program.
void catch_interruptions() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &sa, nullptr);
}

std::string absolute(std::string path) {
    if (!path.empty() && path[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The simulated phone behind the link: named, reached by --sim, or offering
// the TCP port the link goes to.
std::string sim_root_of(const Session& s, const check::Settings& cs) {
    if (!cs.sim_root.empty()) return absolute(cs.sim_root);
    if (!s.opt.sim.empty()) return absolute(s.opt.sim);
    if (!s.opt.tcp) return "";
    std::string target = s.opt.device, why;
    if (target[0] == ':') target = "127.0.0.1" + target;
    if (target.rfind("localhost:", 0) == 0) target = "127.0.0.1" + target.substr(9);
    for (const SimPhone& p : running_sims(why))
        if (p.tcp == target) return p.root;
    return "";
}

// Waits up to `wait_s` for the phone to appear on its link (a simulated phone
// still starting, a handset's USB device coming back), then opens it.
int open_when_there(Session& s, int wait_s) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    bool told = false;
    for (;;) {
        bool there = false;
        if (!s.opt.sim.empty()) {
            std::string why;
            there = !sim_device(absolute(s.opt.sim), why).empty();
        } else if (!s.opt.device.empty()) {
            Link probe;
            there = probe.open(s.opt.device, s.opt.tcp).empty();
        } else {
            there = true;  // open() says what is missing
        }
        if (there || check::interruption() || std::chrono::steady_clock::now() >= give_up) break;
        if (!told)
            s.progress("waiting up to " + std::to_string(wait_s) + " s for the phone on " +
                       (s.opt.sim.empty() ? s.opt.device : s.opt.sim) + " (--wait)");
        told = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return s.open();
}

// The JUnit file of a run that could not start, and the code it ends with.
int cannot_run(Session& s, const CheckArgs& a, int code, const std::string& target) {
    if (!a.junit.empty()) {
        std::string message = s.last_error.empty() ? std::string(exit_name(code)) : s.last_error;
        if (std::string why = write_output(a.junit, check::junit_document({}, target, "cannot run: " + message));
            !why.empty())
            fprintf(stderr, "varn-pc: cannot write %s\n", why.c_str());
    }
    return code;
}

int run_check(Session& s, CheckArgs& a) {
    check::Settings cs = a.settings;
    if (a.junit == "-") return s.fail(kExitUsage, "--junit -: standard output carries the results");
    if (std::string why = a.junit.empty() ? "" : check_output_path(a.junit); !why.empty())
        return s.fail(kExitOther, "cannot write " + why);
    std::string error;
    std::vector<check::Info> checks = check::select(cs.only, error);
    if (!error.empty()) return cannot_run(s, a, s.fail(kExitUsage, error), s.opt.device);
    if (a.list) {
        printf("%s", s.opt.json ? (check::list_json(checks) + "\n").c_str() : check::list_text(checks).c_str());
        s.emitted = true;
        return kExitOk;
    }
    if (!cs.facts.empty())
        if (std::string why = check::Truth().use_facts(cs.facts); !why.empty())
            return cannot_run(s, a, s.fail(kExitUsage, "--facts " + why), s.opt.device);
    catch_interruptions();
    // Opening the link closes a sync that an earlier client left open. A
    // phone that then serves no AT request fails every check at once.
    int opened = open_when_there(s, cs.wait_s);
    if (check::interruption()) return cannot_run(s, a, 128 + check::interruption(), s.opt.device);
    if (opened == kExitNoDevice || opened == kExitUsage) return cannot_run(s, a, opened, s.opt.device);
    cs.target = s.opt.device;
    cs.tcp = s.opt.tcp;
    cs.verbose = s.opt.verbose;
    cs.sim_root = sim_root_of(s, cs);
    if (!cs.sim_root.empty())
        if (std::string why = check::Truth().use_sim(cs.sim_root); !why.empty())
            return cannot_run(s, a, s.fail(kExitUsage, "--sim-root " + why), cs.target);
    if (std::any_of(checks.begin(), checks.end(), [](const check::Info& i) { return !strcmp(i.group, "pairing"); }))
        s.progress(
            "the pairing checks pair the phone again with a key kept in memory for this run only; "
            "pair this PC again afterwards (varn-pc pair)");
    std::vector<check::Result> results;
    auto show = [&](const check::Result& r) {
        results.push_back(r);
        if (!s.opt.json) printf("%s\n", terminal_safe(check::text_line(r)).c_str());
    };
    bool relaying = false;
    if (opened == kExitOk) {
        relaying = check::run(cs, s.link, checks, show);
    } else {
        for (const check::Info& i : checks) {
            check::Result r;
            r.info = &i;
            r.status = check::Status::Fail;
            r.detail = "the phone serves no AT request on this link: " + s.last_error;
            show(r);
        }
    }
    check::Summary sum = check::summarise(results);
    int rc = sum.failed ? kExitOther : kExitOk;
    std::string message =
        sum.failed ? std::to_string(sum.failed) + " of " + std::to_string(sum.total) + " checks failed" : "";
    std::string run_error;
    if (int signo = check::interruption()) {
        rc = 128 + signo;
        size_t ran = std::count_if(results.begin(), results.end(),
                                   [](const check::Result& r) { return r.detail.rfind("not run:", 0) != 0; });
        run_error = std::string("interrupted (") + strsignal(signo) + ") after " + std::to_string(ran) + " of " +
                    std::to_string(checks.size()) + " checks";
        message = run_error;
        s.progress(run_error);
    }
    if (relaying) {
        // The link is left as the run found it: serving AT requests.
        s.progress("closing the OBEX session the run opened");
        // Recorded first: a server silent in a packet begun is then filled
        // at once, and a program after this one knows what it finds.
        s.note_relay();
        s.start_clock(10);
        recover_link(s, Millis(10000), false, nullptr);
    }
    if (!a.junit.empty())
        if (std::string why = write_output(a.junit, check::junit_document(results, cs.target, run_error));
            !why.empty()) {
            rc = rc == kExitOk ? kExitOther : rc;
            message = "cannot write " + why;
            fprintf(stderr, "varn-pc: %s\n", message.c_str());
        }
    if (s.opt.json) {
        printf("%s\n", check::json_document(results, cs.target, rc, exit_name(rc), message).c_str());
        s.emitted = true;
    } else {
        printf("%s%s\n", check::text_summary(sum).c_str(), run_error.empty() ? "" : (" (" + run_error + ")").c_str());
    }
    return rc;
}

}  // namespace

void register_check_command(Commands& c) {
    auto a = std::make_shared<CheckArgs>();
    // Each check has its own time limit; the link's opening (and the close
    // of a sync left open) has the command's.
    CLI::App* sub = c.add("check",
                          "the protocol conformance checks: one line per check, PASS, FAIL or SKIP "
                          "(exit 1 when one fails)",
                          {[a](Session& s) { return run_check(s, *a); }, false, 30});
    sub->add_flag("--list", a->list, "list the checks (id, group, section of docs/PROTOCOL.md) and exit");
    sub->add_option("--only", a->settings.only, "run only these groups or checks")
        ->type_name("GROUP|ID,...")
        ->delimiter(',');
    sub->add_flag("--allow-changes", a->settings.allow_changes,
                  "also run the checks that act on the phone (ATZ, the UMS commands, the restart)");
    sub->add_option("--wait", a->settings.wait_s,
                    "how long a phone that is not ready is waited for: not yet on its link, busy, or locked "
                    "(default 20)")
        ->type_name("S")
        ->check(CLI::Range(1, 3600));
    sub->add_option("--sim-root", a->settings.sim_root,
                    "the simulated phone behind the link, for its facts and states (found by itself with --sim or "
                    "its TCP port)")
        ->type_name("ROOT");
    sub->add_option("--facts", a->settings.facts,
                    "a handset's facts (JSON: model, serial, sales_code, imei, esn, phone_number, catalogue, charge)")
        ->type_name("FILE");
    sub->add_flag("--interactive", a->settings.interactive,
                  "ask the tester to put a handset in each state checked (lock the screen, ...)");
    sub->add_option("--junit", a->junit, "also write the results as JUnit XML to FILE")->type_name("FILE");
}

}  // namespace varn_pc
