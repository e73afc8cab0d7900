// The catalogue of checks: every group's table in the order the groups run,
// the choice of checks by --only, and the run itself, each check within its
// own time and only where the run may act on the phone.
#include <string.h>

#include "check/context.h"

namespace varn_pc::check {

namespace {

// Joins the groups' tables into one static list, built on first use, which everything else here
// reads. select() copies Info records out of it in list order, and run() finds each one again by
// id to get its function. So ids must be unique, and the records given to run() must come from
// this list. The checks of a run share one Ctx, so what an earlier check learns is there for the
// later ones.
const std::vector<Entry>& entries() {
    static const std::vector<Entry> table = [] {
        std::vector<Entry> all;
        for (auto group : {framing_checks, input_checks, battery_checks, storage_checks, identity_checks,
                           service_checks, report_checks, profile_checks, pairing_checks, control_checks,
                           relay_checks, state_checks, timing_checks})
            for (Entry& e : group()) all.push_back(e);
        // The restart goes last: the phone is gone for a while after it.
        std::stable_partition(all.begin(), all.end(), [](const Entry& e) { return strcmp(e.info.id, "control.restart"); });
        return all;
    }();
    return table;
}

}  // namespace

std::vector<Info> catalogue() {
    std::vector<Info> out;
    for (const Entry& e : entries()) out.push_back(e.info);
    return out;
}

// Every word is tested before anything is chosen, so one unknown word gives an empty list. A check
// named by both its id and its group comes out once, and the order is the table's, not that of the
// words.
std::vector<Info> select(const std::vector<std::string>& only, std::string& error) {
    std::vector<Info> out;
    for (const std::string& word : only) {
        bool known = std::any_of(entries().begin(), entries().end(),
                                 [&](const Entry& e) { return word == e.info.id || word == e.info.group; });
        if (!known) {
            error = "no check or group is called '" + word + "' (see --list)";
            return {};
        }
    }
    for (const Entry& e : entries())
        if (only.empty() || std::any_of(only.begin(), only.end(),
                                        [&](const std::string& w) { return w == e.info.id || w == e.info.group; }))
            out.push_back(e.info);
    return out;
}

bool run(const Settings& s, Link& link, const std::vector<Info>& checks,
         const std::function<void(const Result&)>& on_result) {
    auto ctx = std::make_unique<Ctx>(s, link);
    if (!s.sim_root.empty()) ctx->truth.use_sim(s.sim_root);
    else if (!s.facts.empty()) ctx->truth.use_facts(s.facts);
    for (const Info& info : checks) {
        const Entry* e = nullptr;
        for (const Entry& x : entries())
            if (!strcmp(x.info.id, info.id)) e = &x;
        Result r;
        // Points into the static table, so the result stays valid after the caller's list and ctx
        // are gone.
        r.info = &e->info;
        auto start = Clock::now();
        Outcome o;
        if (interruption()) {
            o = skip(std::string("not run: the run was interrupted (") + strsignal(interruption()) + ")");
        } else if (info.changes && !s.allow_changes) {
            o = skip("acts on the phone: runs only with --allow-changes");
        } else {
            ctx->wire.set_deadline(start + std::chrono::seconds(info.bound_s));
            // Bytes left from the check before could otherwise be taken for this one's reply.
            ctx->wire.drain();
            o = e->fn(*ctx);
            // Whatever the check returned is replaced, since an interruption can make a sound
            // phone look as if it failed.
            if (interruption()) o = skip(std::string("interrupted (") + strsignal(interruption()) + ")");
        }
        r.status = o.status;
        r.detail = o.detail;
        r.expected = o.expected;
        r.received = o.received;
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        on_result(r);
    }
    return ctx->relaying || ctx->obex_open;
}

}  // namespace varn_pc::check
