// The check sub-command: lists the catalogue, or runs it over the link and
// prints one line per check (or one JSON object), optionally a JUnit file.
#include <stdio.h>
#include <string.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>

#include "check/check.h"
#include "pc.h"

namespace varn_pc {

namespace {

struct CheckArgs {
    check::Settings settings;
    bool list = false;
    std::string junit;
};

int run_check(Session& s, CheckArgs& a) {
    std::string error;
    std::vector<check::Info> checks = check::select(a.settings.only, error);
    if (!error.empty()) return s.fail(kExitUsage, error);
    if (a.junit == "-") return s.fail(kExitUsage, "--junit -: standard output carries the results");
    if (std::string why = a.junit.empty() ? "" : check_output_path(a.junit); !why.empty())
        return s.fail(kExitOther, "cannot write " + why);
    if (a.list) {
        printf("%s", s.opt.json ? (check::list_json(checks) + "\n").c_str() : check::list_text(checks).c_str());
        s.emitted = true;
        return kExitOk;
    }
    // Opening the link closes a sync that an earlier client left open. A
    // phone that then serves no AT request fails every check at once.
    int opened = s.open();
    if (opened == kExitNoDevice || opened == kExitUsage) return opened;
    check::Settings cs = a.settings;
    cs.target = s.opt.device;
    cs.tcp = s.opt.tcp;
    cs.verbose = s.opt.verbose;
    if (std::any_of(checks.begin(), checks.end(), [](const check::Info& i) { return !strcmp(i.group, "pairing"); }))
        s.progress("the pairing checks pair the phone again with a key kept in memory for this run only; "
                   "pair this PC again afterwards (varn-pc pair)");
    std::vector<check::Result> results;
    auto show = [&](const check::Result& r) {
        results.push_back(r);
        if (!s.opt.json) printf("%s\n", terminal_safe(check::text_line(r)).c_str());
    };
    if (opened == kExitOk) {
        check::run(cs, s.link, checks, show);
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
    std::string message = sum.failed ? std::to_string(sum.failed) + " of " + std::to_string(sum.total) + " checks failed" : "";
    if (!a.junit.empty())
        if (std::string why = write_output(a.junit, check::junit_document(results, cs.target)); !why.empty()) {
            rc = kExitOther;
            message = "cannot write " + why;
            fprintf(stderr, "varn-pc: %s\n", message.c_str());
        }
    if (s.opt.json) {
        printf("%s\n", check::json_document(results, cs.target, rc, exit_name(rc), message).c_str());
        s.emitted = true;
    } else {
        printf("%s\n", check::text_summary(sum).c_str());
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
    sub->add_option("--wait", a->settings.wait_s, "how long a busy or locked phone is waited out (default 20)")
        ->type_name("S")
        ->check(CLI::Range(1, 3600));
    sub->add_option("--junit", a->junit, "also write the results as JUnit XML to FILE")->type_name("FILE");
}

}  // namespace varn_pc
