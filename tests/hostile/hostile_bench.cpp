// varn-hostile-bench: varn-pc against every hostile mode of the fault phone
// (and a simulated phone whose data-router peer is stopped), every
// sub-command that the mode reaches, each in a fresh simulated phone. For
// every run: the exit status, the wall time, the peak resident memory of the
// varn-pc process (getrusage of the child), the longest line on standard
// error and whether anything printed could act on a terminal; then whether
// the run met the goals:
//
//   ends within --timeout (plus the seconds a sync may take to close its
//   OBEX session), peak RSS under 32 MiB, no stderr line over 400 bytes,
//   nothing a terminal acts on.
//
//   varn-hostile-bench [--mode M,...] [--command C,...] [--md FILE] [--json FILE] [--show]
//
// Exits 0 when every run met the goals, 1 otherwise. bench/hostile.sh
// builds it in the release preset and runs it.
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pc_hostile.h"
#include "varn_cli.h"

using namespace pc_hostile;

namespace {

constexpr double kMaxRssMib = 32;
constexpr size_t kMaxLine = 400;
// How long a run may take, by its command: the time-out, and for a sync the
// closing of its session.
double allowed_s(const Command& c) { return kTimeoutS + (std::string(c.name).rfind("sync", 0) == 0 ? kClosingS : 1); }

struct Row {
    std::string mode, command;
    bool json = false;
    PcRun run;
    size_t line = 0;
    std::string hazard;
    bool ok = false;
};

bool wanted(const std::vector<std::string>& only, const std::string& v) {
    return only.empty() || std::find(only.begin(), only.end(), v) != only.end();
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"varn-pc against every hostile mode: wall time, peak memory, stderr lines, terminal safety"};
    varn_cli::setup(app, "varn-hostile-bench");
    std::vector<std::string> modes, names;
    std::string md, json_out;
    bool show = false;
    app.add_option("--mode", modes, "only these modes (stalled-pty: the simulated phone's peer stopped)")->delimiter(',');
    app.add_option("--command", names, "only these commands")->delimiter(',');
    app.add_option("--md", md, "write the table as Markdown to FILE");
    app.add_option("--json", json_out, "write the figures as JSON to FILE");
    app.add_flag("--show", show, "print each run's standard output and error");
    CLI11_PARSE(app, argc, argv);

    std::vector<Case> all = cases();
    // The stalled pty: every command through --sim with the peer stopped.
    for (const Command& c : commands()) all.push_back({"stalled-pty", &c, false});

    std::vector<Row> rows;
    for (const Case& c : all) {
        if (!wanted(modes, c.mode) || !wanted(names, c.command->name)) continue;
        Row row{c.mode, c.command->name, c.json, {}, 0, "", false};
        try {
            SimPhone phone;
            prepare(phone);
            std::chrono::seconds bound(static_cast<int>(allowed_s(*c.command)) + 60);
            if (c.mode == "stalled-pty") {
                StoppedPeer stopped(phone);
                std::vector<std::string> args{"--sim", phone.root(), "--timeout", std::to_string(kTimeoutS)};
                args.insert(args.end(), c.command->args.begin(), c.command->args.end());
                row.run = run_pc(phone, args, bound);
            } else {
                FaultPhone hostile(c.mode, std::stoi(phone.tcp().substr(1)));
                row.run = run_pc(phone, case_args(c, hostile.port()), bound);
            }
        } catch (const std::exception& e) {
            fprintf(stderr, "varn-hostile-bench: %s %s: %s\n", c.mode.c_str(), c.command->name, e.what());
            return 1;
        }
        row.line = longest_line(row.run.err);
        row.hazard = terminal_hazard(row.run.err);
        if (row.hazard.empty() && !c.json) row.hazard = terminal_hazard(row.run.out);
        row.ok = !row.run.killed && row.run.seconds <= allowed_s(*c.command) &&
                 row.run.max_rss_kib / 1024.0 < kMaxRssMib && row.line <= kMaxLine && row.hazard.empty();
        printf("%-16s %-10s %-5s rc %3d  %6.2f s  %6.1f MiB  line %5zu  %s%s\n", row.mode.c_str(), row.command.c_str(),
               c.json ? "json" : "", row.run.rc, row.run.seconds, row.run.max_rss_kib / 1024.0, row.line,
               row.ok ? "ok" : "MISSED", row.hazard.empty() ? "" : (" (" + row.hazard + ")").c_str());
        if (show) printf("--- stdout\n%s--- stderr\n%s---\n", row.run.out.substr(0, 4000).c_str(), row.run.err.substr(0, 4000).c_str());
        fflush(stdout);
        rows.push_back(row);
    }

    int missed = 0;
    double worst_s = 0, worst_mib = 0;
    size_t worst_line = 0;
    for (const Row& r : rows) {
        missed += !r.ok;
        worst_mib = std::max(worst_mib, r.run.max_rss_kib / 1024.0);
        worst_line = std::max(worst_line, r.line);
        worst_s = std::max(worst_s, r.run.seconds);
    }
    printf("%zu runs, %d missed a goal; longest %.2f s (time-out %d s), peak RSS %.1f MiB, longest stderr line %zu bytes\n",
           rows.size(), missed, worst_s, kTimeoutS, worst_mib, worst_line);
    if (!md.empty()) {
        std::ofstream f(md);
        f << "| Mode | Command | Exit | Wall (s) | Peak RSS (MiB) | Longest stderr line | Goals |\n"
          << "|---|---|---|---|---|---|---|\n";
        char buf[512];
        for (const Row& r : rows) {
            snprintf(buf, sizeof buf, "| %s | %s%s | %d | %.2f | %.1f | %zu | %s |\n", r.mode.c_str(), r.command.c_str(),
                     r.json ? " --json" : "", r.run.rc, r.run.seconds, r.run.max_rss_kib / 1024.0, r.line,
                     r.ok ? "met" : "missed");
            f << buf;
        }
    }
    if (!json_out.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const Row& r : rows)
            list.push_back({{"mode", r.mode}, {"command", r.command}, {"json", r.json}, {"exit_status", r.run.rc},
                            {"seconds", r.run.seconds}, {"max_rss_kib", r.run.max_rss_kib},
                            {"longest_stderr_line", r.line}, {"terminal_hazard", r.hazard}, {"goals_met", r.ok}});
        std::ofstream(json_out) << nlohmann::json{{"timeout_s", kTimeoutS}, {"runs", list}}.dump(1) << "\n";
    }
    return missed ? 1 : 0;
}
