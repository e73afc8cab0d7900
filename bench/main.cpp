// varn-bench: measures the daemon side by side with what could stand in its
// place (socat, a minimal responder) and with the machine's limit (the pumps
// connected directly), and writes the medians as Markdown and JSON.
//
//   varn-bench [--short] [--runs N] [--md FILE] [--json FILE]
//              [--arm-daemon FILE --arm-strip TOOL] [--only relay,requests,pull,footprint,startup,calls,log]
//              [--mib N] [--footprint-requests N]
//              [--log file|pipe|null]   (where the daemon's log lines go; default file)
//              [--pin auto|spread|off|A[,B,C,D]]  (fixed cores: the runner, the middle, the server pump, the log reader)
//
// Run as "lqrduxel" it is the companion server pump; with --responder the
// minimal responder (pumps.cpp).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "varn_cli.h"
#include "bench.h"
#include "benches.h"
#include "log_line.h"
#include "pumps.h"

using bench::CallCounts;

namespace fs = std::filesystem;
using namespace bench;

namespace {

// The defaults describe the full run. main() fills this from the command line, lets --short lower
// the counts that were not given, and then hands it as const to the run_ functions and to both
// reports, so the text quotes the same counts that were asked for. The counts without an option of
// their own (segments, request_blocks, bat_requests, chunk_requests, startup_runs) change only
// through --short.
struct Options {
    bool short_run = false;
    int runs = 5;
    size_t relay_mib = 256;
    // With the defaults, 256 MiB over 16 segments is 16 MiB each.
    int segments = 16;         // relay: segments per path and direction
    int request_blocks = 20;   // requests: blocks per connection
    int bat_requests = 20000, chunk_requests = 7800, footprint_requests = 100000, startup_runs = 21;
    std::string md_path, json_path, arm_daemon, arm_strip = "arm-linux-gnueabihf-strip";
    std::string only;
    std::string pinning;  // what the report says about the cores
    // A plain substring search in the --only list, which works because no part's name is contained
    // in another's. A new part needs a name that keeps this true.
    bool wants(const char* part) const { return only.empty() || only.find(part) != std::string::npos; }
};

// Every figure with its samples; the report shows the median. `rounds`
// holds one entry per turn (NaN when that sample failed), so that figures
// taken side by side can be paired turn by turn.
struct Figure {
    std::string unit;
    // `samples` has the successful measurements only and feeds the median; `rounds` also keeps the
    // failed turns, so its index is the turn number.
    std::vector<double> samples, rounds;
    double value() const { return median(samples); }
};
// The keys are dotted names put together by the run_ functions and spelled again in markdown().
// Both sides must agree, or the table shows "n/a" for a figure that was measured.
std::map<std::string, Figure> g_figures;
std::vector<std::string> g_notes;

// The entry is created on the first attempt, failed or not. A figure whose every sample failed
// therefore still appears in the JSON, with an empty sample list.
void add(const std::string& key, const std::string& unit, std::optional<double> v) {
    Figure& f = g_figures[key];
    f.unit = unit;
    // The NaN holds the place of a failed turn. Without it, later samples would move up one and be
    // paired with another path's sample from a different round.
    f.rounds.push_back(v ? *v : NAN);
    if (v) f.samples.push_back(*v);
}

// `q` (0 to 1) of sorted values, between neighbours.
double quantile(const std::vector<double>& sorted, double q) {
    // NaN travels on as "no value": num() prints it as "n/a" and json() as null.
    if (sorted.empty()) return NAN;
    // The position may fall between two samples. For 1, 2, 3, 4 and q = 0.25, `at` is 0.75 and `i`
    // is 0, so the result is 1 + 0.75 * (2 - 1) = 1.75.
    double at = q * static_cast<double>(sorted.size() - 1);
    size_t i = static_cast<size_t>(at);
    // With q = 1 or a single sample there is no upper neighbour to read, so the last value is the
    // answer.
    if (i + 1 >= sorted.size()) return sorted.back();
    return sorted[i] + (at - static_cast<double>(i)) * (sorted[i + 1] - sorted[i]);
}

// The ratio of two figures taken side by side: one ratio per turn (the two
// samples of the same round, which shared the machine's load), their median,
// and the middle half of them (first to third quartile) as its spread.
struct Ratio {
    std::vector<double> per_round;
    double median = NAN, low = NAN, high = NAN;
};
std::map<std::string, Ratio> g_ratios;  // by "a/b", filled as the report is written

// Computes the ratio and stores it for json(). The reference stays valid while other pairs are
// added, since std::map does not move its elements, but a second call for the same pair overwrites
// what it refers to.
const Ratio& ratio_of(const std::string& a, const std::string& b) {
    Ratio& r = g_ratios[a + "/" + b];
    // Starts from nothing, so that asking twice for one pair does not append its rounds twice.
    r = Ratio{};
    auto ia = g_figures.find(a), ib = g_figures.find(b);
    // When a part was not run its figures are missing. The entry then stays in g_ratios with NaN
    // values and no rounds.
    if (ia == g_figures.end() || ib == g_figures.end()) return r;
    const std::vector<double>&x = ia->second.rounds, &y = ib->second.rounds;
    // Pairs by turn and drops a turn in which either side failed. With a = 100, NaN, 120 and b =
    // 50, 60, 40 the ratios are 2 and 3, which gives a median of 2.5 and a middle half of 2.25 to
    // 2.75.
    for (size_t i = 0; i < std::min(x.size(), y.size()); ++i)
        if (std::isfinite(x[i]) && std::isfinite(y[i]) && y[i] > 0) r.per_round.push_back(x[i] / y[i]);
    // A copy is sorted, so that per_round keeps the order of the turns for the JSON.
    std::vector<double> sorted = r.per_round;
    std::sort(sorted.begin(), sorted.end());
    r.median = quantile(sorted, 0.5);
    r.low = quantile(sorted, 0.25);
    r.high = quantile(sorted, 0.75);
    return r;
}

// Looks up with find() because operator[] would create an empty figure for each key the report
// merely asks about, and json() would then list it.
double fig(const std::string& key) {
    auto it = g_figures.find(key);
    return it == g_figures.end() ? NAN : it->second.value();
}

std::string num(double v, int decimals = 0) {
    if (std::isnan(v)) return "n/a";
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// "2.29× (2.21–2.35)": the median ratio of figures `a` and `b` with its
// middle half, and whether it meets `goal`.
std::string ratio(const std::string& a, const std::string& b, double goal = NAN, bool at_least = true) {
    // Besides formatting, this call is what puts the pair into g_ratios: a ratio that markdown()
    // does not print is not in the JSON either.
    const Ratio& r = ratio_of(a, b);
    if (std::isnan(r.median)) return "n/a";
    std::string s = num(r.median, 2) + "× (" + num(r.low, 2) + "–" + num(r.high, 2) + ")";
    // The goal is compared with the unrounded median, so 1.796 against a goal of 1.8 prints as
    // 1.80× and is still marked as missed. A NaN goal adds no mark.
    if (!std::isnan(goal)) s += (at_least ? r.median >= goal : r.median <= goal) ? " (met)" : " (**missed**)";
    return s;
}

// Callers test for NaN first: a comparison with NaN is false, so a figure that was not measured
// would otherwise read as a missed goal.
std::string goal_mark(bool met) { return met ? " (met)" : " (**missed**)"; }

// The processor's name comes from the first "model name" line of /proc/cpuinfo. Where the kernel
// prints no such line, the name stays "unknown CPU".
std::string machine() {
    struct utsname u {};
    uname(&u);
    std::string cpu = "unknown CPU";
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("model name", 0) == 0) {
            // The + 2 steps over the colon and the space after it.
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    return cpu + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs online, " + u.sysname + " " +
           u.release + " " + u.machine;
}

std::string utc_now() {
    time_t t = time(nullptr);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
    return buf;
}

// These strings become the last part of the figure keys, and markdown() writes the same ones out
// by hand. Changing one here means changing it there too.
const char* via_key(Via v) {
    switch (v) {
    case Via::Direct: return "direct";
    case Via::Socat: return "socat";
    case Via::VarndFiltered: return "varnd_filtered";
    case Via::VarndDebug: return "varnd_debug";
    case Via::VarndPlain: return "varnd_plain";
    case Via::Responder: return "responder";
    }
    // Reached only for a value outside the enumeration; the switch has no default, so a compiler
    // can warn about a new enumerator without a case.
    return "?";
}

// The paths of one direction are all set up at once and take turns, one
// segment each, so that a change in the machine's load falls on all of them.
void run_relay(const Options& o) {
    // Bytes per segment, rounded down to whole chunks: dividing by kChunk and multiplying again
    // drops the remainder, so the order of these operations matters.
    const size_t segment = (o.relay_mib << 20) / static_cast<size_t>(o.segments) / kChunk * kChunk;
    const std::vector<Via> vias = {Via::Direct, Via::Socat, Via::VarndFiltered, Via::VarndDebug, Via::VarndPlain};
    for (Direction d : {Direction::PcToServer, Direction::ServerToPc}) {
        const std::string dir = d == Direction::PcToServer ? "pc_to_server." : "server_to_pc.";
        // A path that could not be set up stays in the vector as a null pointer, so that paths[k]
        // and vias[k] always mean the same path. All of them close when this direction ends,
        // before the next direction's are opened.
        std::vector<RelayPtr> paths;
        for (Via v : vias) paths.push_back(relay_setup(v, d, segment));
        for (int round = 0; round < o.segments; ++round) {
            fprintf(stderr, "bench: relay %s segment %d of %d\n", dir.c_str(), round + 1, o.segments);
            for (size_t i = 0; i < vias.size(); ++i) {
                // The starting path moves on by one each round, so that no path is always first or
                // always after the same pause. In round 1, i = 0 gives k = 1 (socat) and i = 4
                // comes back to k = 0 (direct).
                size_t k = (i + static_cast<size_t>(round)) % vias.size();
                std::string key = "relay." + dir + via_key(vias[k]);
                // A missing path still records a failed turn, which keeps the rounds of all five
                // figures aligned for ratio_of().
                add(key, "MiB/s", paths[k] ? relay_segment(*paths[k]) : std::nullopt);
            }
        }
    }
}

// Serves two parts of --only: the request blocks and the profile pull. main() calls it when either
// is wanted, so each half checks for itself.
void run_requests(const Options& o) {
    const std::vector<std::pair<RequestKind, int>> kinds = {
        {{"batgetlevel", "AT+BATGETLEVEL?\r", false}, o.bat_requests},
        {{"prof_chunk", "AT+PROF=CONTINUE\r", true}, o.chunk_requests}};
    // The responder has to come last: it answers with the bytes that a daemon connection before it
    // left in `reply`.
    const std::vector<Via> vias = {Via::VarndFiltered, Via::VarndDebug, Via::Responder};
    for (const auto& [kind, count] : kinds) {
        // Leaves the loop rather than the function, since the profile pull below may still be
        // wanted.
        if (!o.wants("requests")) break;
        // Fresh for each kind of request, so the responder never answers one kind with the reply
        // of the other.
        std::string reply;
        std::vector<RequestPtr> conns;
        for (Via v : vias) conns.push_back(request_setup(v, kind, reply));
        // Whole division: 7800 requests in 20 blocks are 390 each, and a remainder would not be
        // sent.
        const int blocks = o.request_blocks, per_block = count / blocks;
        // The warm-up is capped at 200 requests, and its result is dropped instead of going
        // through add().
        for (auto& c : conns)  // a warm-up block each, not counted
            if (c) request_block(*c, std::min(per_block, 200));
        fprintf(stderr, "bench: requests %s, %d blocks of %d\n", kind.name.c_str(), blocks, per_block);
        for (int round = 0; round < blocks; ++round)
            for (size_t i = 0; i < vias.size(); ++i) {
                // The same rotation as in run_relay(), here over three connections.
                size_t k = (i + static_cast<size_t>(round)) % vias.size();
                add("requests." + kind.name + "." + via_key(vias[k]), "round trips/s",
                    conns[k] ? request_block(*conns[k], per_block) : std::nullopt);
            }
    }
    if (!o.wants("pull")) return;
    // The two variants alternate within each run, so a slow spell of the machine does not fall on
    // one of them alone.
    for (int run = 0; run < o.runs; ++run)
        for (Via v : {Via::VarndFiltered, Via::VarndDebug}) {
            fprintf(stderr, "bench: profile pull, %s, run %d\n", via_key(v), run + 1);
            add(std::string("profile_pull_1mib.") + via_key(v), "s", profile_pull_once(v, 1 << 20));
        }
}

// System calls (strace) and processor time (perf) of the daemon per relayed
// chunk and per request.
struct CallRow {
    // An empty map means that the measurement failed. The row is kept all the same, and the table
    // shows "n/a" for it.
    std::string label;
    CallCounts calls, cpu;
};
// A vector, so the table lists the rows in the order they were measured, where g_figures sorts by
// key.
std::vector<CallRow> g_calls;

void run_calls(const Options& o) {
    // The two run lengths whose difference cancels the fixed cost. If 1000 chunks took 5,300 calls
    // and 5000 took 25,300, the result would be 20,000 / 4000 = 5 per chunk, and the 300 calls of
    // start-up and end drop out.
    const size_t a = o.short_run ? 200 : 1000, b = o.short_run ? 1200 : 5000;
    // Measures one row. `measure` is called once per counter, so the processor time comes from
    // runs of its own, without the slowdown strace brings.
    auto both = [&](const std::string& label, auto measure) {
        fprintf(stderr, "bench: calls and processor time, %s\n", label.c_str());
        CallRow row{label, measure(Counter::Calls).value_or(CallCounts{}), measure(Counter::Cpu).value_or(CallCounts{})};
        double total = 0;
        for (const auto& [name, n] : row.calls) total += n;
        // A failed count adds no figure at all; a sum of 0 would look like a measured result.
        if (!row.calls.empty()) add("calls." + label, "calls", total);
        // count() comes first because operator[] would insert a zero, which the table would then
        // print as a real processor time.
        if (row.cpu.count("cpu_us")) add("cpu_us." + label, "µs", row.cpu["cpu_us"]);
        g_calls.push_back(row);
    };
    // `via` and `dir` are captured below as copies with names of their own, because C++17 does not
    // let a lambda capture structured bindings directly.
    for (auto [dir, label] : {std::pair{Direction::PcToServer, "relayed chunk, PC → server"},
                              std::pair{Direction::ServerToPc, "relayed chunk, server → PC"}})
        for (auto [via, how] : {std::pair{Via::VarndFiltered, "debug filtered"}, std::pair{Via::VarndDebug, "debug on"},
                                std::pair{Via::VarndPlain, "debug filtered, receive and send"}})
            both(std::string(label) + ", " + how, [&, via = via, dir = dir](Counter c) { return relay_counts(c, via, dir, a, b); });
    const int ra = o.short_run ? 200 : 1000, rb = o.short_run ? 1200 : 5000;
    for (const RequestKind& kind : {RequestKind{"AT+BATGETLEVEL?", "AT+BATGETLEVEL?\r", false},
                                    RequestKind{"AT+PROF=CONTINUE", "AT+PROF=CONTINUE\r", true}})
        for (auto [via, how] : {std::pair{Via::VarndFiltered, "debug filtered"}, std::pair{Via::VarndDebug, "debug on"}})
            both("request " + kind.name + ", " + how, [&, via = via](Counter c) { return request_counts(c, via, kind, ra, rb); });
}

// Yields strictly rising request counts that end with the total. For 20000 it gives 1000, 10000
// and 20000, as the half is again 10000 and is dropped; for 5000 it gives 1000, 2500 and 5000.
// markdown() calls it again to name its rows, so both must see the same options.
std::vector<int> footprint_samples(const Options& o) {
    std::vector<int> at;
    for (int n : {1000, 10000, o.footprint_requests / 2, o.footprint_requests})
        if (n <= o.footprint_requests && (at.empty() || at.back() < n)) at.push_back(n);
    return at;
}

// The run is made once, so each of these figures has a single sample and its median is that
// sample.
void run_footprint(const Options& o) {
    fprintf(stderr, "bench: footprint, %d requests\n", o.footprint_requests);
    auto f = footprint(o.footprint_requests, footprint_samples(o));
    // No figures are added in this case: the table shows "n/a", and the note below it says why.
    if (!f) {
        g_notes.push_back("footprint: the run did not complete");
        return;
    }
    // A negative size stands for a reading that failed and becomes a missing sample.
    auto put = [](const std::string& point, const Smaps& s) {
        add("footprint." + point + ".rss", "KiB", s.rss_kib >= 0 ? std::optional<double>(s.rss_kib) : std::nullopt);
        add("footprint." + point + ".private_dirty", "KiB",
            s.private_dirty_kib >= 0 ? std::optional<double>(s.private_dirty_kib) : std::nullopt);
    };
    put("idle", f->idle);
    put("handshake", f->handshake);
    for (const auto& [n, s] : f->after) put("after_" + std::to_string(n), s);
    g_notes.push_back("handshake: " + f->handshake_notes);
}

void run_startup(const Options& o) {
    for (int run = 0; run < o.startup_runs; ++run) {
        // The daemon and the minimal program take turns, so both see much the same state of the
        // machine.
        add("startup_to_connect", "ms", startup_once(false));
        add("startup_to_connect.minimal_program", "ms", startup_once(true));
    }
    std::string dir = bin_dir();
    // The -1 of a failed strip becomes a missing sample, not a size just below zero.
    auto size_kib = [](long b) { return b >= 0 ? std::optional<double>(b / 1024.0) : std::nullopt; };
    add("stripped.host", "KiB", size_kib(stripped_size(dir + "/varnd", "strip")));
    // Without --arm-daemon the figure does not exist, and the report shows "n/a" with no goal
    // mark.
    if (!o.arm_daemon.empty()) add("stripped.arm", "KiB", size_kib(stripped_size(o.arm_daemon, o.arm_strip)));
}

// ---- the report -------------------------------------------------------------

std::string markdown(const Options& o) {
    std::ostringstream md;
    md << "Machine: " << machine() << ". Run: " << utc_now() << ", " << (o.short_run ? "short" : "full")
       << " run. Each figure is a median: relay, of " << o.segments << " segments of " << o.relay_mib / static_cast<size_t>(o.segments)
       << " MiB per path and direction, the paths taking turns; requests, of " << o.request_blocks
       << " blocks per connection, the connections taking turns; profile pull, of " << o.runs << " runs; start-up, of "
       << o.startup_runs << " runs, alternating with the minimal program. The daemon's log lines go to " << log_sink_name()
       << "; the phone roots are in " << root_location() << ". Each ratio is the median of the per-turn ratios "
          "(the two figures' samples of the same segment or block), with the middle half of them (first to "
          "third quartile) in brackets; a goal is judged on the median.\n\n"
       << o.pinning << "\n\n";
    if (o.wants("relay")) {
        md << "### Relay throughput (MiB/s, " << o.relay_mib << " MiB each way per path, 4096-byte chunks)\n\n"
           << "| Direction | pumps direct (limit) | socat -b 4096 | varnd, debug filtered | varnd, debug on "
              "| varnd, debug filtered, receive and send | filtered / socat (goal ≥ 1.8×) | debug on / socat (goal ≥ 1.0×) "
              "| filtered / direct (goal ≥ 0.4×) | splice / receive and send |\n"
           << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
        for (auto [dir, label] : {std::pair{"pc_to_server", "PC → server"}, std::pair{"server_to_pc", "server → PC"}}) {
            std::string k = std::string("relay.") + dir + ".";
            const std::string direct = k + "direct", socat = k + "socat", filt = k + "varnd_filtered",
                              dbg = k + "varnd_debug", plain = k + "varnd_plain";
            // The last ratio, splice against receive and send, is for information only and has no
            // goal.
            md << "| " << label << " | " << num(fig(direct)) << " | " << num(fig(socat)) << " | " << num(fig(filt))
               << " | " << num(fig(dbg)) << " | " << num(fig(plain)) << " | " << ratio(filt, socat, 1.8) << " | "
               << ratio(dbg, socat, 1.0) << " | " << ratio(filt, direct, 0.4) << " | " << ratio(filt, plain) << " |\n";
        }
        md << "\n";
    }
    if (o.wants("requests")) {
        md << "### Request round trips (sequential, per second)\n\n"
           << "| Request | minimal responder (limit) | varnd, debug filtered | varnd, debug on "
              "| filtered / responder (goal ≥ 0.5×) | debug on / responder (goal ≥ 0.25×) |\n"
           << "|---|---:|---:|---:|---:|---:|\n";
        for (auto [kind, label] : {std::pair{"batgetlevel", "AT+BATGETLEVEL? (" + std::to_string(o.bat_requests) + ")"},
                                   std::pair{"prof_chunk", "AT+PROF=CONTINUE, 128-byte chunks (" +
                                                               std::to_string(o.chunk_requests) + ")"}}) {
            std::string k = std::string("requests.") + kind + ".";
            const std::string resp = k + "responder", filt = k + "varnd_filtered", dbg = k + "varnd_debug";
            md << "| " << label << " | " << num(fig(resp)) << " | " << num(fig(filt)) << " | " << num(fig(dbg)) << " | "
               << ratio(filt, resp, 0.5) << " | " << ratio(dbg, resp, 0.25) << " |\n";
        }
        // Seconds per MiB turn into KiB/s as 1024 / pf, so 0.5 s is 2048 KiB/s. A NaN fails the
        // test pf > 0 and ends up as "n/a".
        double pf = fig("profile_pull_1mib.varnd_filtered"), pd = fig("profile_pull_1mib.varnd_debug");
        md << "\nPulling a 1 MiB profile (size request, 8,192 chunk requests, checked byte for byte): "
           << num(pf, 3) << " s with debug filtered (" << num(pf > 0 ? 1024 / pf : NAN) << " KiB/s), " << num(pd, 3)
           << " s with debug on.\n\n";
    }
    if (o.wants("footprint")) {
        md << "### Footprint (from /proc/<pid>/smaps_rollup, KiB)\n\n"
           << "| Point | RSS | Private dirty (goal < 1024) |\n|---|---:|---:|\n";
        std::vector<std::pair<std::string, std::string>> points = {{"idle", "idle, connected"},
                                                                   {"handshake", "after a full handshake"}};
        // The same key format as in run_footprint(), "after_" and the count.
        for (int n : footprint_samples(o)) points.push_back({"after_" + std::to_string(n), "after " + std::to_string(n) + " requests"});
        for (const auto& [key, label] : points) {
            double pd = fig("footprint." + key + ".private_dirty");
            md << "| " << label << " | " << num(fig("footprint." + key + ".rss")) << " | " << num(pd)
               << (std::isnan(pd) ? "" : goal_mark(pd < 1024)) << " |\n";
        }
        // Below 10000 requests there is no sample at 10000 to start from. At exactly 10000 both
        // keys are the same and the growth is 0.
        if (o.footprint_requests >= 10000) {
            double a = fig("footprint.after_10000.private_dirty"),
                   b = fig("footprint.after_" + std::to_string(o.footprint_requests) + ".private_dirty");
            // a - b is NaN when either reading is missing, so one test covers both.
            md << "\nGrowth of private-dirty memory from 10000 to " << o.footprint_requests
               << " requests (goal 0): " << num(b - a) << " KiB"
               << (std::isnan(a - b) ? "" : goal_mark(b - a <= 0)) << ".\n\n";
        }
    }
    if (o.wants("log")) {
        md << "### One log line (ns per call, in-process, written to /dev/null)\n\n| Line | ns |\n|---|---:|\n"
           << "| filtered out by log.tag.Varn=E | " << num(fig("log_line.filtered"), 1) << " |\n"
           << "| formatted and written | " << num(fig("log_line.written"), 1) << " |\n\n";
    }
    if (o.wants("startup")) {
        double st = fig("startup_to_connect"), host = fig("stripped.host"), arm = fig("stripped.arm");
        md << "### Start-up and size\n\n| Figure | Value | Goal |\n|---|---:|---|\n"
           << "| start-up to first connect | " << num(st, 2) << " ms | < 10 ms" << (std::isnan(st) ? "" : goal_mark(st < 10))
           << " |\n"
           << "| the same for a minimal program that only connects (fork, exec, loading) | "
           << num(fig("startup_to_connect.minimal_program"), 2) << " ms | |\n"
           << "| stripped host daemon (release) | " << num(host, 1) << " KiB | |\n"
           << "| stripped ARM daemon (arm-release) | " << num(arm, 1) << " KiB | < 200 KiB"
           << (std::isnan(arm) ? "" : goal_mark(arm < 200)) << " |\n\n";
    }
    if (o.wants("calls") && !g_calls.empty()) {
        md << "### The daemon's system calls and processor time per relayed chunk and per request\n\n"
           << "Both threads, counted with `strace -f -c` and `perf stat -e task-clock,context-switches`: the "
              "difference of two runs of different lengths divided by the difference in chunks or requests. "
              "Processor time is measured without strace.\n\n"
           << "| Unit | calls | by call | processor µs | context switches |\n|---|---:|---|---:|---:|\n";
        for (const auto& row : g_calls) {
            double total = 0;
            std::string by;
            // The counts are stored negated, so that an ascending sort puts the most frequent call
            // first and orders equal counts by name. The sign is turned back when they are
            // printed.
            std::vector<std::pair<double, std::string>> sorted;
            for (const auto& [name, n] : row.calls) {
                total += n;
                sorted.push_back({-n, name});
            }
            std::sort(sorted.begin(), sorted.end());
            for (const auto& [n, name] : sorted) by += (by.empty() ? "" : ", ") + name + " " + num(-n, 2);
            // A counter that is not in the map gives NaN, which num() prints as "n/a".
            auto get = [&](const char* k) { auto it = row.cpu.find(k); return it == row.cpu.end() ? NAN : it->second; };
            md << "| " << row.label << " | " << (row.calls.empty() ? "n/a" : num(total, 2)) << " | " << by << " | "
               << num(get("cpu_us"), 1) << " | " << num(get("context_switches"), 2) << " |\n";
        }
        md << "\n";
    }
    for (const auto& n : g_notes) md << "- " << n << "\n";
    return md.str();
}

// Escapes quotes and backslashes and drops control characters, so a line break in a note
// disappears instead of making the JSON invalid.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        // The cast matters where char is signed: the bytes of "µ" or "→" would be negative, count
        // as less than 0x20 and be lost from units and keys.
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

// Writes what was collected, including the ratios that markdown() left in g_ratios.
std::string json(const Options& o) {
    std::ostringstream js;
    js << "{\n  \"machine\": " << json_string(machine()) << ",\n  \"date\": " << json_string(utc_now())
       << ",\n  \"mode\": " << json_string(o.short_run ? "short" : "full") << ",\n  \"runs\": " << o.runs
       << ",\n  \"relay_mib\": " << o.relay_mib << ",\n  \"pinning\": " << json_string(o.pinning)
       << ",\n  \"figures\": {";
    bool first = true;
    for (const auto& [key, f] : g_figures) {
        js << (first ? "\n" : ",\n") << "    " << json_string(key) << ": {\"median\": ";
        double v = f.value();
        // JSON has no NaN, so a figure without a median is written as null.
        if (std::isnan(v)) js << "null";
        else js << num(v, 3);
        js << ", \"unit\": " << json_string(f.unit) << ", \"samples\": [";
        for (size_t i = 0; i < f.samples.size(); ++i) js << (i ? ", " : "") << num(f.samples[i], 3);
        js << "]}";
        first = false;
    }
    js << "\n  },\n  \"ratios\": {";
    first = true;
    for (const auto& [key, r] : g_ratios) {
        auto value = [](double v) { return std::isnan(v) ? std::string("null") : num(v, 3); };
        js << (first ? "\n" : ",\n") << "    " << json_string(key) << ": {\"median\": " << value(r.median)
           << ", \"q1\": " << value(r.low) << ", \"q3\": " << value(r.high) << ", \"per_round\": [";
        // Only the turns in which both sides succeeded are here, so the index is not the turn
        // number once a turn has been dropped.
        for (size_t i = 0; i < r.per_round.size(); ++i) js << (i ? ", " : "") << num(r.per_round[i], 3);
        js << "]}";
        first = false;
    }
    js << "\n  },\n  \"notes\": [";
    for (size_t i = 0; i < g_notes.size(); ++i) js << (i ? ", " : "") << json_string(g_notes[i]);
    js << "]\n}\n";
    return js.str();
}

void write_file(const std::string& path, const std::string& text) {
    // The options default to no path, which means that no file was asked for.
    if (path.empty()) return;
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = fs::path(argv[0]).filename().string();
    // Both helper roles are chosen before the options are parsed, because they take arguments of
    // their own that the parser below does not know.
    if (name == "lqrduxel") return server_pump_main(argc, argv);
    // Shifted by one, so responder_main() sees "--responder" in the place of the program name.
    if (argc > 1 && strcmp(argv[1], "--responder") == 0) return responder_main(argc - 1, argv + 1);

    Options o;
    CLI::App app{"The benchmarks: relay throughput through the real daemon, request round trips, memory, start-up\n"
                 "time and sizes. Prints the results as Markdown (and writes --md and --json)."};
    varn_cli::setup(app, "varn-bench");
    // Kept apart from `o` until parsing is done: only then is it known which options were given
    // beside it.
    bool short_run = false;
    std::string log_sink;
    app.add_flag("--short", short_run, "the quick version CI runs");
    app.add_option("--runs", o.runs, "runs per figure (the median is kept)")->type_name("N")->check(CLI::Range(1, 1000));
    app.add_option("--mib", o.relay_mib, "MiB relayed per run")->type_name("N")->check(CLI::Range(size_t{1}, size_t{1} << 20));
    app.add_option("--md", o.md_path, "write the Markdown results to FILE")->type_name("FILE");
    app.add_option("--json", o.json_path, "write the JSON results to FILE")->type_name("FILE");
    app.add_option("--arm-daemon", o.arm_daemon, "an ARM build of the daemon, for its stripped size")->type_name("FILE");
    app.add_option("--arm-strip", o.arm_strip, "the ARM strip program")->type_name("TOOL");
    app.add_option("--only", o.only, "run only these: relay,requests,pull,footprint,startup,calls,log")->type_name("LIST");
    // The lower limit makes sure that the first sampling point, 1000, is reached.
    app.add_option("--footprint-requests", o.footprint_requests, "requests of the memory run (at least 1000)")
        ->type_name("N")
        ->check(CLI::Range(1000, 100000000));
    std::string pin = "auto";
    app.add_option("--pin", pin,
                   "fixed cores: auto (all on the idlest CPU), spread (a physical core each), off, or CPUs A[,B,C,D] "
                   "for the runner, the middle, the server pump, the log reader")
        ->type_name("auto|spread|off|LIST")
        ->check(
            [](const std::string& v) -> std::string {
                if (v == "auto" || v == "spread" || v == "off") return "";
                // Counts the parts: one to four, each of one to four digits. "0,2" passes, "0,,2"
                // fails on the empty part and "1,2,3,4,5" on the fifth. Whether the machine has
                // such a CPU is not tested here.
                int n = 0;
                std::istringstream parts(v);
                for (std::string part; std::getline(parts, part, ',');)
                    if (++n > 4 || part.empty() || part.size() > 4 || part.find_first_not_of("0123456789") != std::string::npos)
                        return "'" + v + "' is not auto, spread, off or one to four CPU numbers";
                return n ? "" : "'" + v + "' is not auto, spread, off or one to four CPU numbers";
            },
            "PIN");
    app.add_option("--log", log_sink, "where the daemon logs: file, pipe or null")->check(CLI::IsMember({"file", "pipe", "null"}));
    // A result of 0 or more is the exit code of a run that ends here; a negative one means to go
    // on.
    if (int rc = varn_cli::parse(app, argc, argv); rc >= 0) return rc;
    if (short_run) {
        // The quick version; options given beside it still hold.
        if (app.count("--runs") == 0) o.runs = 3;
        // This and the other counts without an option are set outright. For the rest, count()
        // tells a given value from a default: --short --mib 64 keeps the 64 MiB and cuts them into
        // 8 segments of 8 MiB.
        o.segments = 8;
        o.request_blocks = 10;
        if (app.count("--mib") == 0) o.relay_mib = 32;
        o.bat_requests = 3000;
        o.chunk_requests = 3000;
        if (app.count("--footprint-requests") == 0) o.footprint_requests = 20000;
        o.startup_runs = 9;
        o.short_run = true;
    }
    // Without --log, g_log_sink keeps the value it already has.
    if (!log_sink.empty()) g_log_sink = log_sink == "pipe" ? LogSink::Drain : log_sink == "null" ? LogSink::Null : LogSink::File;
    // Writing to a pipe or socket whose other end has gone now fails with EPIPE; by default the
    // signal would end the whole benchmark.
    signal(SIGPIPE, SIG_IGN);
    // An exception in any part ends the program with status 1 before a report is written, so the
    // figures gathered until then are not output.
    try {
        // The cores are fixed before the first measurement, and the description goes into both
        // reports.
        o.pinning = pin_setup(pin);
        fprintf(stderr, "bench: %s\n", o.pinning.c_str());
        if (o.wants("relay")) run_relay(o);
        sleep_ms(3000);  // what the relay runs leave behind (ending processes, freed logs) settles first
        if (o.wants("requests") || o.wants("pull")) run_requests(o);
        if (o.wants("footprint")) run_footprint(o);
        if (o.wants("startup")) run_startup(o);
        if (o.wants("calls")) run_calls(o);
        if (o.wants("log")) {
            // log_line_ns() already returns the median of its blocks (15 with the default 5 runs),
            // so each of these figures gets one sample. It runs in this process and points stderr
            // at /dev/null while it measures.
            int lines = o.short_run ? 20000 : 200000;
            add("log_line.filtered", "ns", log_line_ns(true, lines, o.runs * 3));
            add("log_line.written", "ns", log_line_ns(false, lines, o.runs * 3));
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "varn-bench: %s\n", e.what());
        return 1;
    }
    // markdown() must come before json(): it computes the ratios as it prints them, and in the
    // other order the "ratios" object would be empty.
    std::string md = markdown(o);
    write_file(o.md_path, md);
    write_file(o.json_path, json(o));
    // Only the report goes to stdout. Progress lines go to stderr, so the output can be redirected
    // to a file as it is.
    fputs(md.c_str(), stdout);
    return 0;
}
